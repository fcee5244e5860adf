// Link capture: a record of every call the core makes on the Nyst driver
// (reads, writes and the other control codes), with a time stamp in
// microseconds, written to a file for orbex-decode, or as pcapng for
// Wireshark and tshark (platform/pcapng.h). ORBEX_CAPTURE=FILE turns it on at
// the first NystOpen; tests start and stop it directly. The file formats are
// in docs/capture.md.
//
// The record calls may come from any thread (the receive thread reads while
// the application's thread writes); they append to one buffer under a mutex
// and cost one relaxed atomic load while no capture is running. The buffer
// goes to the file when it fills, at most a second after the last flush, when
// the last driver connection closes, at CaptureStop and at exit.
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

// The form of the file: this format (the records above), or pcapng. ByName
// takes pcapng for a name ending in ".pcapng" and this format for any other.
enum class CaptureFormat { ByName, Orbex, Pcapng };

// ---- Starting and stopping ----

// Starts capturing to path, replacing the file. Stops a capture already
// running first. false (with a line on standard error) when the file cannot
// be created.
bool CaptureStart(const char* path, CaptureFormat format = CaptureFormat::ByName);
// Flushes and closes the capture file; nothing when none is running.
void CaptureStop();
bool CaptureActive();
// Starts the capture named by ORBEX_CAPTURE, once per process, in the format
// ORBEX_CAPTURE_FORMAT names ("cap" or "pcapng"; by the name when unset).
void CaptureStartFromEnvironment();

// ---- Records, called by the driver layer ----

// Each record names the driver connection it was made on by the number
// CaptureConnectionOpened gave it (0: not known).
void CaptureRead(const void* bytes, uint32_t count, bool ok, uint32_t error, uint16_t connection = 0);
// A control call; for NystCodeWrite the data are the bytes given, for the
// other codes the output bytes returned.
void CaptureControl(uint32_t code, const void* in, uint32_t inLength, const void* out,
                    uint32_t outLength, bool ok, uint32_t error, uint16_t connection = 0);
// A write is recorded when it is handed to the driver, so that an answer the
// board sends before the call returns still follows it in the file; its
// result is filled in when the call returns. Begin returns the token for End.
uint64_t CaptureWriteBegin(const void* bytes, uint32_t count, uint16_t connection = 0);
void CaptureWriteEnd(uint64_t record, bool ok, uint32_t error);
// Connections of the driver: the buffer is flushed when the last one closes,
// so that a capture is complete on disk once the link has been removed.
// Opened returns the connection's number: 1 for the first connection the
// process opens, counting up (modulo 65536, skipping 0).
uint16_t CaptureConnectionOpened();
void CaptureConnectionClosed();

}  // namespace plat
