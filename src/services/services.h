// The AI-side services inside the library: the filer's file table and
// handlers, the kernel service and the engineering console's ring buffer.
// Everything here runs on the receive thread inside the library's critical
// section, except where a comment says otherwise.
#pragma once

#include <cstdint>

#include "diag/log_guard.h"
#include "orbex32.h"
#include "platform/files.h"

// Both logs, trace first, with the same line: the filer logs most of its
// failures so.
#define FILER_LOG_BOTH(beep, ...)            \
    do {                                     \
        AiTraceMessage((beep), __VA_ARGS__); \
        AiErrorMessage((beep), __VA_ARGS__); \
    } while (0)

constexpr int FilerSlotCount = 100;
constexpr int FilerNameSize = static_cast<int>(plat::MaxDosName);

// One slot per filer channel (channel c is slot c - 4).
struct FilerFile {
    int32_t open;                 // 1 while a file is open on the slot
    plat::HFILE handle;           // last handle; kept (invalid) after close
    int32_t mode;                 // open mode 0..7
    int32_t temporary;            // 1 for a temporary-file open
    int32_t lastStatus;           // status of the last open/close/read/write/seek/tell
    char name[FilerNameSize];     // as given to the open
    int64_t savedPosition;        // position after the last read, write or seek
    plat::OfStruct openRecord;    // filled by the open and each re-open
    int32_t handleOpen;           // 1 while handle is an open host handle
};

// The slot table (module state of the filer); for the handlers and for tests.
FilerFile* FilerSlot(int slot);

// Whether a close flushes a file it keeps to stable storage before its answer
// (AI.INI's SyncOnClose, set at each start; on until then).
void FilerSetSyncOnClose(int on);

void FilerOpen(int channel, LorqChannel* table, int slot, int temporary, int holdOpen);
void FilerClose(int channel, LorqChannel* table, int slot, int deleteFile, int holdOpen);
void FilerCloseAll(int channel, LorqChannel* table);
int FilerEnsureOpen(int slot, int holdOpen);
int FilerReOpen(int slot);

void FilerReadBlock(int channel, LorqChannel* table, int slot, int holdOpen);
int FilerWriteBlock(int channel, LorqChannel* table, int slot, int holdOpen);
void FilerSeek(int channel, LorqChannel* table, int slot, int holdOpen);
void FilerTell(int channel, LorqChannel* table, int slot);
void FilerReportStatus(int channel, LorqChannel* table, int slot);
int FilerCreateDirectory(int channel, LorqChannel* table);

// The entries start-up puts in the link's table (link/upper.h says when
// each is called and under which lock).
// Channel 1 requests.
void KernelDispatch(HWND window, int channel, int command, LorqChannel* table);
// Channels 4..103 requests.
void FilerDispatch(HWND window, int channel, int command, LorqChannel* table, int holdOpen);
// Channel 3 characters from the AI; does not signal End-of-Command.
void EngConAppendChar(unsigned char character);
// Installation: ring indexes back to their installed values.
void EngConResetRing();
// Installation, before the receive thread starts: closes every filer file the
// board left open under the previous link (temporary files kept), one
// error-log line each; sends nothing. Takes the critical section itself.
void FilerCloseAllForNewLink();

void KernelSendDateTime(int channel, LorqChannel* table);
void KernelMessage(int channel, LorqChannel* table);

namespace services {
// ---- Test support (not exported) ----
// The services' state back to its value at load: every filer slot empty
// (a host file still open on one is closed, without a log line), no filer
// activity, sync on close on, the console's ring empty at its installed
// indexes. Call with no link installed.
void ResetForTests();
// Its pieces, each defined beside the state it resets.
void ResetFilerForTests();   // filer_table.cpp
void ResetConsoleForTests(); // engcon.cpp
}  // namespace services
