// The link layer's own contract between its parts (channels, dispatch,
// transmission, receive thread) and the layers above that use the device
// handle and the critical section.
#pragma once

#include <cstddef>
#include <cstdint>

// Packets and checksums are pure code: link/codec.h.
#include "link/codec.h"
#include "orbex32.h"
#include "platform/nyst.h"
#include "platform/sync.h"

// Verifies a received packet against its checksum (see LorqCallBack); stores the
// computed value through computed; on a match keeps the received checksum as the
// channel's running checksum. 1 on a match, else 0.
int LorqVerifyChecksum(int channel, int command, int parameter, int rxChecksum, int16_t* computed,
                       LorqChannel* table);

// Transmission internals: 1 when the host command on channel was attempted, 0
// when refused; LorqRawWrite hands one block to the driver with retries, 1 written.
// Every transmission primitive runs inside the library's critical section, so a
// packet it sends is whole on the wire. An extended reply is two calls
// (LorqWriteExtended, then LorqWriteRecord) and three driver writes: callers
// hold lorq::CriticalSectionGuard around the pair so that nothing from another
// thread falls between them (the receive thread already holds it in handlers).
int LorqTransmit(int channel);
int LorqRawWrite(const unsigned char* bytes, uint16_t count);

namespace lorq {
// The link has gone with a command outstanding: the outstanding mark is
// cleared and channel 2 no longer points at the command's buffer (when a
// table is still installed). Caller holds the critical section.
void ForgetOutstandingCommand();
}  // namespace lorq

namespace lorq {

// ---- Processing flag and End-of-Command event (dispatch) ----
void SetProcessing(int value);
// The event the receive thread waits on. Created by the receive thread (tests
// may create it themselves); null until then. SetEndOfCommand is false when
// there is no event to set.
void CreateEndOfCommandEvent();
void DestroyEndOfCommandEvent();
plat::ManualResetEvent* EndOfCommandEvent();

// Sets the End-of-Command event, if there is one, without the processing
// flag or a log line: removal wakes a receive thread waiting on it.
void WakeReceiveThread();

// ---- Installation state (receive thread) ----
// The installed channel table, or null.
LorqChannel* ChannelTable();
// The device handle at this moment, or null: for checks only. A call on the
// handle takes a DeviceUse, which keeps it open until the call is done.
plat::NystHandle* Device();
// True from the moment removal begins until the next installation: retries
// give up and waits end.
bool Removing();
// Set by a start from before it installs the link until the boot file is
// down: the board takes every byte written after its reset as boot image, so
// nothing else may be sent meanwhile (the console's characters are refused).
void SetBooting(bool booting);
bool Booting();

// Holds the device handle of the installed link for the calls made through
// it: removal ends what is blocked on the handle (NystInterrupt) and closes
// it only once every DeviceUse has ended. Empty when no link is installed.
// Any thread, any lock; hold it for device calls only, never across a wait
// for the user or for another thread.
class DeviceUse {
public:
    DeviceUse();
    ~DeviceUse();
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;
    plat::NystHandle* get() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }
    // Which installation the handle belongs to (0 when empty), so that an
    // unlock is issued on the handle its lock went to and no other.
    uint64_t generation() const { return generation_; }

private:
    plat::NystHandle* device_;
    uint64_t generation_;
};
// True while the receive thread of the installed link is running its loop.
bool ReceiveThreadRunning();
// The library's critical section (recursive).
plat::CriticalSection& CriticalSection();
// The size of the buffer that channel 2's responses are read into (the one
// given to LorqSendCmd), data and checksum byte together; the command layer
// sets it before it sends and it holds until set again. Default and ceiling
// 32768. An extended packet that does not fit is drained from the driver,
// logged and treated as a checksum failure; a null buffer takes no data.
void SetCommandReceiveCapacity(size_t bytes);

// Holds the critical section for a scope.
class CriticalSectionGuard {
public:
    CriticalSectionGuard() { CriticalSection().Enter(); }
    ~CriticalSectionGuard() { CriticalSection().Leave(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;
};

// ---- Test support (not exported) ----
// Keeps the table of upward calls installed at load (upper.h), for
// ResetForTests to put back. Called once, before the first test.
void KeepLoadStateForTests();
// Removes an installed link (its receive thread joined, through the table of
// upward calls as any removal), then puts the link's state back as at load:
// no command in flight, no AI request being handled, no End-of-Command event,
// the counters and the write time-out as at load, and the table kept by
// KeepLoadStateForTests installed (none if none was kept). Call from a
// thread that holds no lock of the library, with the parts above the link
// reset or about to be.
void ResetForTests();
// Its pieces, each defined beside the state it resets.
void ResetReceiveForTests();          // receive.cpp; the link removed
void ResetDispatchForTests();         // dispatch.cpp
void ResetTransmitForTests();         // transmit.cpp
void KeepUpperHooksAtLoadForTests();  // upper.cpp
void ResetUpperHooksForTests();       // upper.cpp

}  // namespace lorq
