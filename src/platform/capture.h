// Link capture: a record of every call the core makes on the Nyst driver
// (reads, writes and the other control codes), with a time stamp in
// microseconds, written to a file for orbex-decode, or as pcapng for
// Wireshark and tshark (platform/pcapng.h). ORBEX_CAPTURE=FILE turns it on at
// the first NystOpen; tests start and stop it directly. The file formats are
// in docs/capture.md.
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
//
// The format part of this header is the one description of the file that the
// writer here and orbex-decode share; it is constants only, so the decoder
// includes it without linking the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nyst.h"

namespace plat {

// ---- The file format ----
// Every integer is little-endian. A file is the file header, then records
// one after another to the end of the file.
constexpr char CaptureMagic[8] = {'O', 'R', 'B', 'E', 'X', 'C', 'A', 'P'};
constexpr uint16_t CaptureVersion = 1;
constexpr size_t CaptureFileHeaderSize = 24;
constexpr size_t CaptureRecordHeaderSize = 24;

// Where the fields of the file header lie, and their widths.
struct CaptureFileField {
    static constexpr size_t Magic = 0;        // 8: CaptureMagic
    static constexpr size_t Version = 8;      // 2: CaptureVersion
    static constexpr size_t HeaderSize = 10;  // 2: where the records start; a later version may make it larger
    static constexpr size_t Zero = 12;        // 4: 0
    static constexpr size_t StartMicros = 16;  // 8: wall-clock time of the start, microseconds since 1970 UTC
};

// Where the fields of a record header lie, and their widths; the record's
// data follow the header.
struct CaptureRecordField {
    static constexpr size_t Kind = 0;     // 1: CaptureKind
    static constexpr size_t Result = 1;   // 1: 1 the call succeeded, 0 it failed
    static constexpr size_t Connection = 2;  // 2: the driver connection, numbered from 1 in the order the process opens them (0: not known)
    static constexpr size_t Code = 4;     // 4: 0 for a read, NystCodeWrite for a write, the control code (NystCode*)
    static constexpr size_t Error = 8;    // 4: the error code of a failed call (NystError*, others), else 0
    static constexpr size_t Micros = 12;  // 8: when the call returned (a write: when it began), microseconds since the capture started
    static constexpr size_t Length = 20;  // 4: data bytes after the header
};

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

// ---- Records, made by the capturing backend ----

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
