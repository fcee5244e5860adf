// The state every test starts from: the library's as it was when the test
// program had loaded. The test main (test_main.cpp) keeps what the load set
// up and resets everything before and after each test, so that a test program
// passes run whole, in any order, as each of its tests passes alone.
#pragma once

namespace orbex {

// Keeps what the program's load-time initialisers installed: the link's table
// of upward calls, the registered device backends and the chosen device.
// Called once, before the first test.
void KeepLoadStateForTests();

// Stops what runs, then puts the state of every part the program links back
// as it was at load, the parts above first: an installed link is removed (its
// receive thread joined), start-up's tables freed, the event timer stopped,
// the simulated board's firmware ended; then each part's own reset (the
// ResetForTests of startup, commands, services, lorq, orbexsim, diag, plat)
// and the test support's recording table. Call on the test's thread with no
// lock of the library held and no thread of the test still in the library.
void ResetAllForTests();

}  // namespace orbex
