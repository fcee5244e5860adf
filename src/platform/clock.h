// The clock of the core: whole seconds of local time, the _strdate/_strtime/
// ctime strings, and sleeping. Tests replace the real clock with one of their
// own so that time-outs, deadlines and log stamps run without real waits.
#pragma once

#include <cstdint>
#include <ctime>

namespace plat {

// Seconds since the epoch: the real clock, or the test clock when set.
time_t Now();
// "MM/DD/YY" (8 characters and a terminator) of local time at Now().
void StrDate(char out[9]);
// "HH:MM:SS" of local time at Now().
void StrTime(char out[9]);
// The 26 bytes ctime gives for t: 24 characters, '\n', '\0'.
void CTime(time_t t, char out[26]);

// Advances the test clock by ms milliseconds (whole seconds once enough
// milliseconds have gathered) and yields: what a pause does under the test
// clock (plat::PauseUnlessSet).
void AdvanceTestClockMs(int ms);
// Milliseconds of a monotonic clock (real time always; timers use it).
uint64_t MonotonicMs();

// Test clock: from now on Now() returns t until advanced or released.
void UseTestClock(time_t t);
void AdvanceTestClock(time_t seconds);
void UseRealClock();
bool TestClockActive();

}  // namespace plat
