// Link capture: a record of every call the core makes on the Nyst driver
// (reads, writes and the other control codes), with a time stamp in
// microseconds, written to a file for orbex-decode. ORBEX_CAPTURE=FILE turns
// it on at the first NystOpen; tests start and stop it directly. The file
// format is in docs/capture.md.
//
// The records are made by the capturing backend (nyst_backend.h), which the
// driver layer stacks on every connection it opens while a capture is
// running: the calls on a connection opened before the capture started are
// not recorded. The record calls may come from any thread (the receive
// thread reads while the application's thread writes); they append to one
// buffer under a mutex (a leaf lock) and cost one relaxed atomic load while
// no capture is running. The buffer goes to the file when it fills, at most a
// second after the last flush, when the last captured connection closes, at
// CaptureStop and at exit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// ---- The file format ----
constexpr char CaptureMagic[8] = {'O', 'R', 'B', 'E', 'X', 'C', 'A', 'P'};
constexpr uint16_t CaptureVersion = 1;
constexpr size_t CaptureFileHeaderSize = 24;
constexpr size_t CaptureRecordHeaderSize = 24;

// Byte 0 of a record.
enum class CaptureKind : uint8_t {
    Read = 'R',     // bytes read from the device
    Write = 'W',    // bytes handed to the device (NystWrite)
    Control = 'C',  // any other control code; the data are its output bytes
};

// ---- Starting and stopping ----

// Starts capturing to path, replacing the file. Stops a capture already
// running first. false (with a line on standard error) when the file cannot
// be created.
bool CaptureStart(const char* path);
// Flushes and closes the capture file; nothing when none is running.
void CaptureStop();
bool CaptureActive();
// Starts the capture named by ORBEX_CAPTURE, once per process.
void CaptureStartFromEnvironment();

// ---- Records, made by the capturing backend ----

void CaptureRead(const void* bytes, uint32_t count, bool ok, uint32_t error);
// A control call; for NystCodeWrite the data are the bytes given, for the
// other codes the output bytes returned.
void CaptureControl(uint32_t code, const void* in, uint32_t inLength, const void* out,
                    uint32_t outLength, bool ok, uint32_t error);
// A write is recorded when it is handed to the driver, so that an answer the
// board sends before the call returns still follows it in the file; its
// result is filled in when the call returns. Begin returns the token for End.
uint64_t CaptureWriteBegin(const void* bytes, uint32_t count);
void CaptureWriteEnd(uint64_t record, bool ok, uint32_t error);
// Captured connections: the buffer is flushed when the last one closes, so
// that a capture is complete on disk once the link has been removed.
void CaptureConnectionOpened();
void CaptureConnectionClosed();

}  // namespace plat
