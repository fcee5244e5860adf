// Test support: the platform layer's module state put back as it was when the
// program had loaded, so that the tests of one program do not see what the
// tests before them left. Not part of the library's interface (nothing here is
// exported from liborbex32); tests/support/reset_all.h calls these for every
// part a test program links, the parts above first.
#pragma once

namespace plat {

// Keeps what the program's load-time initialisers set up in the driver layer
// (the registered backends and the chosen device), for ResetForTests to put
// back. Called once, before the first test.
void KeepLoadStateForTests();

// Back to the state at load: no test clock, no faults armed, no hooks or
// presenter installed, the drive map and the device as at load, no capture
// running, and the calling thread's message queue new (its windows gone
// without a destroy message, as when a thread ends; its timers and messages
// dropped). Call with nothing of the library running: no link installed, no
// other thread inside the library. Counters that hand out unique values
// (window handles, temporary names) go on counting, so that a value kept from
// an earlier test never names something of a later one.
void ResetForTests();

// The pieces of ResetForTests, each defined beside the state it resets.
void ResetApplicationInfoForTests();  // appinfo.cpp
void ResetBeepForTests();             // beep.cpp
void ResetCaptureForTests();          // capture.cpp
void ResetDriveMapForTests();         // drives.cpp
void ResetFaultSeamsForTests();       // fault_seam.cpp
void ResetThreadMessagesForTests();   // messages.cpp
void KeepNystLoadStateForTests();     // nyst.cpp
void ResetNystForTests();             // nyst.cpp
void ResetSocketBackendsForTests();   // nyst_socket.cpp

}  // namespace plat
