// The clock of the core: whole seconds of local time, the _strdate/_strtime/
// ctime strings, the monotonic clock of timers and deadlines, and the timed
// waits that run on it. Tests replace the real clock with one of their own,
// so that time-outs, deadlines, timers, pauses and log stamps run without
// real waits: under the test clock a timed wait ends when the test advances
// the clock past its deadline (or when what it waits for happens), never on
// real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace plat {

// ---- Time of day ----

// Seconds since the epoch: the real clock, or the test clock when set.
time_t Now();
// "MM/DD/YY" (8 characters and a terminator) of local time at Now().
void StrDate(char out[9]);
// "HH:MM:SS" of local time at Now().
void StrTime(char out[9]);
// The 26 bytes ctime gives for t: 24 characters, '\n', '\0'.
void CTime(time_t t, char out[26]);

// ---- The monotonic clock ----

// Timers, time-outs and pauses measure time on this clock: the system's
// steady clock, or the test clock's. It never goes backwards, also when a
// test changes between the real and the test clock.
using MonotonicTime = std::chrono::steady_clock::time_point;
MonotonicTime MonotonicNow();
// MonotonicNow in milliseconds (message time stamps, the event timer's beat).
uint64_t MonotonicMs();

// ---- Timed waits ----

// One thread's wait on its own condition variable, for a condition guarded
// by mutex, that may end at a deadline of the monotonic clock. On the real
// clock it is the condition variable's own wait, no more. Under the test
// clock the wait is registered with the clock for its whole length: an
// advance of the clock wakes it (it then finds its deadline passed, or waits
// again), and tests can see that it is blocked (AwaitClockWaiters).
//
// Made before the caller takes mutex and ended after it has let go of it:
// the clock takes mutex to wake the wait, so mutex must not be held across a
// call that advances or changes the clock. The clock's own lock is taken
// inside mutex; nothing else is.
class ClockWait {
public:
    // what names the wait for tests ("pause", "message", ...); a literal.
    ClockWait(std::mutex& mutex, std::condition_variable& changed, const char* what);
    ~ClockWait();
    ClockWait(const ClockWait&) = delete;
    ClockWait& operator=(const ClockWait&) = delete;

    // Blocks, with lock holding mutex, until changed is notified or the
    // clock reaches deadline (none: no limit). May return early as a
    // condition variable may: callers test their condition again.
    void Wait(std::unique_lock<std::mutex>& lock, std::optional<MonotonicTime> deadline);

    // Waits until ready() (tested with mutex held) or the deadline; true when
    // ready() held.
    template <typename Ready>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::optional<MonotonicTime> deadline, Ready ready) {
        for (;;) {
            if (ready()) return true;
            if (deadline && MonotonicNow() >= *deadline) return false;
            Wait(lock, deadline);
        }
    }

private:
    friend struct ClockWaits;
    void Register();
    void SetBlocked(bool blocked, std::optional<MonotonicTime> deadline);

    std::mutex& mutex_;
    std::condition_variable& changed_;
    const char* what_;
    // Registration with the test clock, under the clock's lock.
    bool registered_ = false;
    bool blocked_ = false;
    uint64_t blockSerial_ = 0;
    std::optional<MonotonicTime> deadline_;
    std::thread::id thread_;
};

// ---- The test clock ----

// What the test clock does between a test's advances.
enum class TestTime {
    // Nothing moves: timers and timed waits wait for the test to advance it.
    Stopped,
    // The monotonic clock (timers, timed waits) runs on in real time from
    // where it was; the date and time stay where the test puts them. For
    // long runs that need timers to tick but time-outs measured in seconds
    // of the date to pass only when told.
    TimersRunning,
};

// From now on Now() gives t until advanced, and the monotonic clock is the
// test clock's, going on from its present value. Called again, it sets the
// date and time to t and the pace to time, and leaves the monotonic clock
// where it is.
void UseTestClock(time_t t, TestTime time = TestTime::Stopped);
// Lets time pass on the test clock: Now() and the monotonic clock move on
// together (Now() by whole seconds, once enough milliseconds have gathered),
// and every timed wait whose deadline this passes ends. On the real clock it
// changes nothing, but what waits in AwaitClockWaiters looks again.
void AdvanceTestClock(time_t seconds);
void AdvanceTestClockMs(int64_t ms);
void UseRealClock();
bool TestClockActive();

// A timed wait under way on the test clock, as tests see it.
struct ClockWaiter {
    const char* what;
    std::thread::id thread;
    bool blocked;          // in its condition variable's wait now
    uint64_t blockSerial;  // when it last blocked, counted by ClockBlockSerial
    std::optional<MonotonicTime> deadline;  // of its present block
};
// Waits, in real time up to patience, until ready holds for the timed waits
// under way on the test clock; it is tested again at each change of any of
// them and at each advance, under the clock's lock (so it must not call the
// clock). True when it held. A wait begun on the real clock shows here from
// its first wake-up after the change to the test clock.
bool AwaitClockWaiters(const std::function<bool(const std::vector<ClockWaiter>&)>& ready,
                       std::chrono::milliseconds patience);
// The number of times a wait has blocked on the test clock so far: a waiter
// whose blockSerial is above a value read before an advance has blocked again
// since.
uint64_t ClockBlockSerial();

}  // namespace plat
