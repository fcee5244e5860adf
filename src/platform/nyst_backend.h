// The contract between the Nyst driver layer and a device backend. One table of
// functions per backend, registered under a name prefix ("sim", "unix", "tcp",
// and the test backends). A backend may be called from several threads at once:
// the receive thread reads on its own connection while the application's
// thread writes and sends control codes on another.
#pragma once

#include <cstdint>

namespace plat {

struct NystBackendOps {
    // Opens one connection to the device at address (the device name after
    // "prefix:", or "" when the name has no ':'). Returns the connection, or
    // null with *error set (NystErrorFailure when nothing more is known).
    // Must accept a second open while the first connection is open.
    void* (*open)(const char* address, uint32_t* error);
    // Closes a connection; a read blocked on it must not be left hanging.
    void (*close)(void* connection);
    // Blocks until exactly count bytes are in buffer; returns 1, or 0 with
    // *error: 21 not ready, 55 device gone (also after a release), other codes
    // for failures such as a broken connection.
    int (*read)(void* connection, void* buffer, uint32_t count, uint32_t* error);
    // One control code (nyst.h): in/inLength are its input (the bytes to write
    // for NystCodeWrite), out/outLength its output buffer; *returned receives the
    // output size. Returns 1 for success, 0 with *error. Release must complete
    // the pending read of every other connection to the same device with 55.
    int (*control)(void* connection, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, uint32_t* returned, uint32_t* error);
    // Ends at once a read or control call blocked on connection, and makes
    // every later call on it fail without waiting (a read with 55, device
    // gone, as a read ended by a close does); the connection is then
    // good only for close. Called from any thread, also while another thread
    // is inside a call on the connection; must not block on the device.
    // Optional: a backend without it is woken only by its release and close.
    void (*interrupt)(void* connection);
};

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
