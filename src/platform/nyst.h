// The Nyst driver as the core sees it: open a connection to the device, read
// bytes, and the control codes. The device is chosen by name (OrbexSetDevice,
// else ORBEX_DEVICE, else "sim"); the part of the name before the first ':'
// (or the whole name) picks a registered backend (nyst_backend.h).
//
// Error codes (NystLastError, like GetLastError): 21 not ready, 55 device no
// longer there, anything else a failure the core logs and alerts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

constexpr uint32_t NystErrorNotReady = 21;
constexpr uint32_t NystErrorDevNotExist = 55;
constexpr uint32_t NystErrorFailure = 31;     // ERROR_GEN_FAILURE: broken connection and the like
constexpr uint32_t NystErrorNoBackend = 2;    // ERROR_FILE_NOT_FOUND: no such device

// Control codes: device type 0x9C40, buffered, any access.
constexpr uint32_t NystCodeResync = 0x9C402000;
constexpr uint32_t NystCodeIdentify = 0x9C402004;
constexpr uint32_t NystCodeReset = 0x9C402008;
constexpr uint32_t NystCodeWrite = 0x9C402010;
constexpr uint32_t NystCodeRelease = 0x9C402018;
constexpr uint32_t NystCodeLock = 0x9C40201C;
constexpr uint32_t NystCodeUnlock = 0x9C402020;

struct NystHandle;
struct NystBackendOps;

// Opens one connection (CreateFileA on the device). Null on failure, with
// NystLastError set. A second open while the first is open must succeed.
NystHandle* NystOpen();
void NystClose(NystHandle* handle);
// Blocks until count bytes have arrived; 1, or 0 with NystLastError set.
int NystRead(NystHandle* handle, void* buffer, uint32_t count);
// 1 once the driver has taken the bytes, 0 when it refused them.
int NystWrite(NystHandle* handle, const void* bytes, uint16_t count);
int NystResync(NystHandle* handle);
// Writes the 2-byte identify answer (zeroed first); the result is not relied on.
int NystIdentify(NystHandle* handle, uint8_t answer[2]);
int NystReset(NystHandle* handle);
// Completes the pending read of every other connection to the device with 55,
// and makes every later read on them fail with 55 at once. The driver layer
// does this itself, before it tells the device, so that it holds for every
// backend and whether or not the device answers; a read issued after the
// release never reaches the device.
int NystRelease(NystHandle* handle);
// Ends every call blocked on this handle and makes later calls on it fail
// with 55 at once: the handle is then good only for NystClose. Removal uses
// it on the device handle once its release has gone out, so that no thread
// stays blocked on a device that has stopped answering.
void NystInterrupt(NystHandle* handle);
int NystLock(NystHandle* handle);
int NystUnlock(NystHandle* handle);
// The generic control call behind the named ones; *returned gets the output size.
int NystControl(NystHandle* handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                uint32_t outLength, uint32_t* returned);
// Error code of the calling thread's last failed Nyst call.
uint32_t NystLastError();
// Why the process's latest NystOpen failed, in words; "" after a success.
std::string NystDeviceError();
// What is wrong with the form of a device name ("" when nothing is): an
// empty name, an unknown type, a unix: without a path, a tcp: without a port.
std::string NystDeviceNameProblem(const std::string& name);

// The backend tables a handle's calls go through, outermost first: the
// wrappers stacked at its open (capture, faults: nyst_backend.h), then the
// device's own backend.
std::vector<const NystBackendOps*> NystCallPath(const NystHandle* handle);

// Fault seams (fault_seam.h): FaultSeam::DriverRead and DriverWrite make a
// NystRead or NystWrite fail with the seam's error (31 unless armed with
// another) without reaching the device, through the fault backend. A failed
// read then reads as the device's own failure would (21 is retried, 55 ends
// the receive thread quietly, anything else is an error); a failed write is
// a refused one. Only the handles opened once the seams count have the fault
// backend; a call on a released or interrupted handle fails in the driver
// layer before it, and is not counted.

}  // namespace plat
