// The contract between the Nyst driver layer and a device backend. One table of
// functions per backend, registered under a name prefix ("sim", "unix", "tcp",
// and the test backends). A backend may be called from several threads at once:
// the receive thread reads on its own connection while the application's
// thread writes and sends control codes on another.
//
// Locks: the driver layer holds none of its own locks while it calls a hook,
// except around interrupt (below). The link may hold its critical section
// around a call (every write: the transmitting thread holds it until the
// block is taken or given up), so a hook must not call back into the link
// or the driver layer, and a write must wait on nothing but the device (the
// receive thread needs that section to hand on what it has read).
#pragma once

#include <cstdint>

namespace plat {

struct NystBackendOps {
    // Opens one connection to the device at address (the device name after
    // "prefix:", or "" when the name has no ':'). Returns the connection, or
    // null with *error set (NystErrorFailure when nothing more is known).
    // Must accept a second open while the first connection is open.
    // Thread: the one calling NystOpen: the installing thread for the device
    // connection, the receive thread for its own. May block (a connect).
    void* (*open)(const char* address, uint32_t* error);
    // Closes a connection; a read blocked on it must not be left hanging.
    // Thread: any, once per connection; another thread may still be inside
    // a read on it, which must then end (55) and must not touch the
    // connection after it returns. No lock of the driver layer held.
    void (*close)(void* connection);
    // Blocks until exactly count bytes are in buffer; returns 1, or 0 with
    // *error: 21 not ready, 55 device gone (also after a release), other codes
    // for failures such as a broken connection. *error comes in as 0; a
    // failure left at 0 counts as 31 (NystErrorFailure).
    // Thread: the receive thread on its own connection (tests: any), outside
    // the link's critical section; no lock of the driver layer held. Blocks
    // as long as the device sends nothing.
    int (*read)(void* connection, void* buffer, uint32_t count, uint32_t* error);
    // One control code (nyst.h): in/inLength are its input (the bytes to write
    // for NystCodeWrite), out/outLength its output buffer; *returned receives the
    // output size. Returns 1 for success, 0 with *error (in as 0, as for
    // read). Release must complete the pending read of every other connection
    // to the same device with 55.
    // Thread: writes come from whichever thread transmits, with the link's
    // critical section held; resync from the receive thread on its own
    // connection; the other codes from the application's threads as they call
    // the library (reset and identify at a start, lock and unlock around a
    // command or a console character, release at removal or exit). No lock
    // of the driver layer held. May block while the device answers; an
    // interrupt (below) ends the wait.
    int (*control)(void* connection, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, uint32_t* returned, uint32_t* error);
    // Ends at once a read or control call blocked on connection, and makes
    // every later call on it fail without waiting (a read with 55, device
    // gone, as a read ended by a close does); the connection is then
    // good only for close. Called from any thread, also while another thread
    // is inside a call on the connection; must not block on the device.
    // Optional: a backend without it is woken only by its release and close.
    // Lock: called with the driver layer's table of open handles locked (a
    // leaf lock, so that the connection cannot close meanwhile): must not
    // block, nor call into the driver layer.
    void (*interrupt)(void* connection);
};

// A backend's table with one of its connections: what a handle calls.
struct NystConnection {
    const NystBackendOps* ops = nullptr;
    void* connection = nullptr;
};

// ---- Wrapping backends ----
//
// Link capture and driver faults are backends of their own, each wrapping the
// connection of any other backend: the driver layer (NystOpen) opens the
// device's backend and stacks them on the connection, innermost first:
//
//   1. the fault backend, when the fault seams count (FaultsWatched() in
//      fault_seam.h: a test has used a fault hook): it fails the reads and
//      the writes that FaultSeam::DriverRead and DriverWrite hit, with the
//      seam's error (31 by default), without passing them on; every other
//      call goes through unchanged;
//   2. the capturing backend, outermost, when a link capture is running at
//      the open (capture.h; ORBEX_CAPTURE starts one at the first open): it
//      passes every call on and records it with the result it returned.
//
// The capture is outermost so that it records what the host saw: a read or
// write failed by the fault backend is recorded as that call with its failed
// result and the seam's error, as a failure of the device itself would be.
// With neither, the handle holds the device backend's own table and
// connection, and the driver calls the backend directly.
//
// A wrapper's connection is a NystLayer; closing it closes the connection it
// wraps and frees the layer. A wrapper's open is null: it is stacked, never
// opened by name. Each wrapper hook is called as the hook it wraps is (same
// thread, same locks held) and calls that hook on the same thread.
struct NystLayer {
    NystConnection inner;
};

// The fault backend. It takes no lock: the seams are atomic counters. A read
// or write it fails returns at once, without the device and without a
// record but the one the capturing backend above it makes.
const NystBackendOps* NystFaultBackend();
NystConnection NystWrapWithFaults(NystConnection inner);

// The capturing backend. Around each call it takes the capture's own mutex
// (a leaf lock, never held while the wrapped hook runs) to append the
// record: a read or control record when the call returns, a write record
// when the call starts, its result filled in when it returns (capture.h).
// Its close also flushes the capture when the last captured connection
// closes. A capture that stops leaves the layer in place, recording nothing.
const NystBackendOps* NystCapturingBackend();
NystConnection NystWrapWithCapture(NystConnection inner);
// The capture's number of a connection the capturing backend wraps (0 for
// any other connection).
uint16_t NystCaptureNumber(NystConnection captured);

// A backend's open may call this before it returns null, on the same thread,
// to say why in words (with the device name and the system's reason); the
// driver layer keeps it as the device error (OrbexDeviceError). Without it the
// error says only that the device could not be opened.
void NystOpenFailed(const char* text);

// Registers (or replaces) the backend for prefix. ops must outlive its use.
void NystRegisterBackend(const char* prefix, const NystBackendOps* ops);
void NystUnregisterBackend(const char* prefix);

// The unix: and tcp: backends give up a write or control request, as a broken
// connection, when the server has not answered it within this time (30 s by
// default). Reads wait as long as the board says nothing.
void SetSocketReplyTimeout(int milliseconds);
// A release waits this long for its turn on the connection and its answer
// (50 ms by default): the driver layer has already ended the reads it
// concerns, so a server that does not answer it costs no more than that.
void SetSocketReleaseTimeout(int milliseconds);

}  // namespace plat
