// The filer's file table: one slot per filer channel, the dispatch of the
// filer commands, open and close, close-all for the kernel service and for a
// new installation of the link, and the re-open that puts a slot's file back
// at its saved position.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "link/link.h"
#include "platform/files.h"
#include "services/services.h"

namespace {

FilerFile fileTable[FilerSlotCount];
std::atomic<int32_t> filerActivity{0};
constexpr int SyncOnCloseAtLoad = 1;
std::atomic<int> syncOnClose{SyncOnCloseAtLoad};

constexpr int OpenStyle[8] = {
    plat::OF_READ, plat::OF_READ,
    plat::OF_CREATE | plat::OF_WRITE, plat::OF_CREATE | plat::OF_WRITE,
    plat::OF_READWRITE, plat::OF_READWRITE,
    plat::OF_CREATE | plat::OF_READWRITE, plat::OF_CREATE | plat::OF_READWRITE,
};
// A re-open never creates or truncates.
constexpr int ReOpenStyle[8] = {
    plat::OF_READ, plat::OF_READ, plat::OF_WRITE, plat::OF_WRITE,
    plat::OF_READWRITE, plat::OF_READWRITE, plat::OF_READWRITE, plat::OF_READWRITE,
};

// Where a temporary file is made when C:\TEMP cannot take one: C:'s root.
constexpr const char* TempNameFallback = "mrXXXXXX";

// The data length of the request; a length that does not fit the shared
// buffer as a signed 16-bit number counts as no data.
int RequestLength(const LorqChannel* record) { return record->rxLength > 0 ? record->rxLength : 0; }

// Closes the slot's host handle if it is open; a handle already closed is
// left alone. False when the platform reported a failure.
bool CloseSlotHandle(FilerFile* file) {
    if (!file->handleOpen) return true;
    file->handleOpen = 0;
    return plat::Lclose(file->handle) == 0;
}

// Before a close that keeps the file: what the slot wrote goes to stable
// storage, so that a file the board was told is closed survives a power cut.
// Modes 0 and 1 only read. False, with the failure line, when it failed.
bool SyncKeptFile(FilerFile* file) {
    if (!syncOnClose.load(std::memory_order_relaxed) || !file->handleOpen || (file->mode & 7) < 2) return true;
    if (plat::Lsync(file->handle) == 0) return true;
    int error = errno;
    FILER_LOG_BOTH(1, "FILER - Sync failed: %s, %s", diag::BoardText(file->name).c_str(), plat::ErrorText(error).c_str());
    return false;
}

// An open that may write, truncate or create is refused (HFILE_ERROR, EACCES)
// when its name leads to one of the library's logs: the name is checked
// before the open, which may truncate, and the file after it, in case a link
// led the open to a log it created.
plat::HFILE OpenUnlessLog(const char* name, plat::OfStruct* record, unsigned style) {
    if ((style & 3u) == plat::OF_READ && !(style & plat::OF_CREATE)) return plat::OpenFile(name, record, style);
    diag::LogFilesHeld held;
    if (!diag::LeadsToLog(name)) {
        plat::HFILE handle = plat::OpenFile(name, record, style);
        if (handle < 0 || !diag::IsLogFile(handle)) return handle;
        plat::Lclose(handle);
    }
    record->lastError = errno = EACCES;
    return plat::HFILE_ERROR;
}

// Deletes the slot's file unless its name leads to one of the library's logs
// (false: refused). A delete that fails otherwise is still answered as done,
// but the operator is told the file was left (after the logs are let go).
bool DeleteUnlessLog(FilerFile* file) {
    bool failed;
    {
        diag::LogFilesHeld held;
        if (diag::LeadsToLog(file->name)) return false;
        failed = plat::OpenFile(file->name, &file->openRecord, plat::OF_DELETE) == plat::HFILE_ERROR;
    }
    if (failed)
        FILER_LOG_BOTH(1, "FILER - Delete failed: %s, %s", diag::BoardText(file->name).c_str(),
                       plat::ErrorText(file->openRecord.lastError).c_str());
    return true;
}

// Copies name into out (FilerNameSize bytes) cut to fit, for log lines.
void CutName(const char* name, char* out) {
    size_t length = strnlen(name, FilerNameSize - 1);
    std::memcpy(out, name, length);
    out[length] = '\0';
}

void AnswerBadCommand(int channel, LorqChannel* table, int command) {
    FILER_LOG_BOTH(1, "FILER - Bad command: %1i", command);
    LorqWriteResult(&table[channel], channel, StatusBadCommand);
}

// Takes the name and mode of a named open from the request: the first data
// byte is the mode as a signed byte, the rest up to the checksum byte (now a
// terminator) the name. False when the request has no data.
bool TakeNamedRequest(LorqChannel* record, const char** name, int* mode) {
    int length = RequestLength(record);
    if (length == 0) return false;
    unsigned char* data = record->rxBuffer;
    data[length] = 0;
    *mode = static_cast<signed char>(data[0]);
    *name = reinterpret_cast<const char*>(data + 1);
    return true;
}

// Opens name on the slot with the style for mode; the status of the open.
int OpenOnSlot(FilerFile* file, const char* name, int mode, int temporary, int holdOpen) {
    if (std::strlen(name) >= static_cast<size_t>(FilerNameSize)) {
        char shown[FilerNameSize];
        CutName(name, shown);
        FILER_LOG_BOTH(0, "FILER - Failed to open file: %s", diag::BoardText(shown).c_str());
        return StatusIoError;
    }
    std::strcpy(file->name, name);
    file->handle = OpenUnlessLog(file->name, &file->openRecord, OpenStyle[mode]);
    if (file->handle < 0) {
        file->handleOpen = 0;
        // A component longer than the host allows is named as the reason.
        if (file->openRecord.lastError == ENAMETOOLONG)
            FILER_LOG_BOTH(0, "FILER - Failed to open file: %s, %s", diag::BoardText(file->name).c_str(),
                           plat::ErrorText(ENAMETOOLONG).c_str());
        else
            FILER_LOG_BOTH(0, "FILER - Failed to open file: %s", diag::BoardText(file->name).c_str());
        return StatusIoError;
    }
    file->handleOpen = 1;
    file->open = 1;
    file->mode = mode;
    file->lastStatus = StatusOk;
    file->temporary = temporary;
    file->savedPosition = 0;
    if (!holdOpen) CloseSlotHandle(file);
    return StatusOk;
}

}  // namespace

void services::ResetFilerForTests() {
    lorq::CriticalSectionGuard guard;
    for (FilerFile& file : fileTable) {
        CloseSlotHandle(&file);
        file = FilerFile{};
    }
    filerActivity.store(0, std::memory_order_relaxed);
    syncOnClose.store(SyncOnCloseAtLoad, std::memory_order_relaxed);
}

void FilerSetSyncOnClose(int on) { syncOnClose.store(on ? 1 : 0, std::memory_order_relaxed); }

FilerFile* FilerSlot(int slot) {
    if (slot < 0 || slot >= FilerSlotCount) return nullptr;
    return &fileTable[slot];
}

void FilerOpen(int channel, LorqChannel* table, int slot, int temporary, int holdOpen) {
    LorqChannel* record = &table[channel];
    FilerFile* file = FilerSlot(slot);
    char tempName[FilerNameSize];
    const char* name = tempName;
    int mode = 0;
    if (temporary) {
        std::strcpy(tempName, TempNameFallback);
        mode = static_cast<uint8_t>(record->parameter);
    } else if (!TakeNamedRequest(record, &name, &mode)) {
        FILER_LOG_BOTH(1, "FILER - Null file name length");
        if (!LorqWriteResult(record, channel, StatusNoData))
            AiErrorMessage(1, "FILER - Write result failed on File Open timeout");
        return;
    }

    int status = StatusOk;
    bool made = true;
    if (mode < 0 || mode > 7) {
        status = StatusBadMode;
    } else if (file->open) {
        status = StatusAlreadyOpen;
    } else if (temporary) {
        // Made only for an open that goes ahead, so a refusal leaves no file;
        // always a file of its own, never a name another slot may hold.
        made = plat::GetTempFileName(nullptr, "AI", 0, tempName, sizeof tempName) != 0 ||
               plat::MakeTempFile(TempNameFallback, tempName, sizeof tempName);
    }

    char shown[FilerNameSize];
    CutName(name, shown);
    AiTraceMessage(0, "FILER %-2i - Open File %s, mode: %1i", channel, diag::BoardText(shown).c_str(), mode);

    if (status == StatusOk && !made) {
        FILER_LOG_BOTH(0, "FILER - Failed to open file: %s", name);
        status = StatusIoError;
    }
    if (status == StatusOk) status = OpenOnSlot(file, name, mode, temporary, holdOpen);
    LorqWriteResult(record, channel, status);
    file->lastStatus = status;
}

void FilerClose(int channel, LorqChannel* table, int slot, int deleteFile, int holdOpen) {
    (void)holdOpen;  // the handle's own state says whether there is one to close
    FilerFile* file = FilerSlot(slot);
    AiTraceMessage(0, "FILER %-2i - Close File", channel);

    int status = StatusOk;
    if (file->open) {
        // A file about to be deleted needs no flush.
        if (!deleteFile && !file->temporary && !SyncKeptFile(file)) status = StatusIoError;
        if (!CloseSlotHandle(file)) status = StatusIoError;
        // A file that stays where it was is still answered as closed (the
        // operator is told it was left); one that is a log is refused.
        if ((deleteFile || file->temporary) && !DeleteUnlessLog(file)) status = StatusIoError;
        file->open = 0;
    } else {
        status = StatusNotOpen;
    }
    if (status != StatusOk) AiTraceMessage(1, "FILER %-2i - Error Closing File , %1i", channel, status);
    LorqWriteResult(&table[channel], channel, status);
    file->lastStatus = status;
}

void FilerCloseAll(int channel, LorqChannel* table) {
    int status = StatusOk;
    for (FilerFile& file : fileTable) {
        if (file.open) {
            bool synced = SyncKeptFile(&file);  // every file stays, temporary ones too
            if (!CloseSlotHandle(&file) || !synced) status = StatusBadCommand;
        }
        file.open = 0;
    }
    LorqWriteResult(&table[channel], KernelChannel, status);
}

void FilerCloseAllForNewLink() {
    lorq::CriticalSectionGuard guard;
    for (FilerFile& file : fileTable) {
        if (!file.open) continue;
        // As close-all: the temporary file stays, its data goes to stable
        // storage as at any close that keeps a file, the handle goes once.
        bool synced = SyncKeptFile(&file);
        bool closed = CloseSlotHandle(&file) && synced;
        file.open = 0;
        if (closed)
            AiErrorMessage(0, "FILER - Left open by the previous link, now closed: %s",
                           diag::BoardText(file.name).c_str());
        else
            AiErrorMessage(0, "FILER - Left open by the previous link, close failed: %s",
                           diag::BoardText(file.name).c_str());
    }
}

int FilerEnsureOpen(int slot, int holdOpen) {
    if (holdOpen) return 1;
    return FilerReOpen(slot);
}

int FilerReOpen(int slot) {
    FilerFile* file = FilerSlot(slot);
    if (!CloseSlotHandle(file)) {
        FILER_LOG_BOTH(1, "FILER - Re-Open close failed: %s", diag::BoardText(file->name).c_str());
        return 0;
    }
    int mode = file->mode & 7;
    file->handle = OpenUnlessLog(file->name, &file->openRecord, ReOpenStyle[mode]);
    if (file->handle < 0) {
        FILER_LOG_BOTH(1, "FILER - Re-Open failed: %s", diag::BoardText(file->name).c_str());
        return 0;
    }
    file->handleOpen = 1;
    if (plat::Llseek(file->handle, file->savedPosition, plat::SeekSet) < 0) {
        FILER_LOG_BOTH(1, "FILER - Re-Seek failed: %s, %1li", diag::BoardText(file->name).c_str(),
                       static_cast<long>(file->savedPosition));
        return 0;
    }
    return 1;
}

void FilerDispatch(HWND window, int channel, int command, LorqChannel* table, int holdOpen) {
    int slot = channel - FirstFilerChannel;
    FilerFile* file = FilerSlot(slot);
    if (file == nullptr) {  // not a filer channel: nothing to act on
        LorqEndOfCommand();
        return;
    }
    int kept = 0;
    switch (command) {
    case 1: FilerOpen(channel, table, slot, 0, holdOpen); break;
    case 2: FilerOpen(channel, table, slot, 1, holdOpen); break;
    case 3: FilerClose(channel, table, slot, file->temporary, holdOpen); break;
    case 4: FilerClose(channel, table, slot, 1, holdOpen); break;
    case 5: FilerReadBlock(channel, table, slot, holdOpen); break;
    case 6: kept = FilerWriteBlock(channel, table, slot, holdOpen); break;
    case 7: FilerSeek(channel, table, slot, holdOpen); break;
    case 8: FilerTell(channel, table, slot); break;
    case 9: FilerReportStatus(channel, table, slot); break;
    case 10: kept = FilerCreateDirectory(channel, table); break;
    case 11:
        // The request's data serve twice: the block written, then the mode
        // and name of the file opened after the close.
        kept = FilerWriteBlock(channel, table, slot, holdOpen);
        FilerClose(channel, table, slot, file->temporary, holdOpen);
        FilerOpen(channel, table, slot, 0, holdOpen);
        break;
    default: AnswerBadCommand(channel, table, command); break;
    }

    LorqChannel* record = &table[channel];
    record->checksum = 0;
    record->rxLength = 0;
    record->ready = 1;
    LorqEndOfCommand();

    if (kept == StatusIoError) AiErrorMessageBox(window, AlertDiskWrite);
    if (kept == StatusNotOpen) AiErrorMessageBox(window, AlertCorruptComms);
}

extern "C" int AiGetFilerStatus(void) { return filerActivity.load(std::memory_order_relaxed); }

extern "C" int AiSetFilerStatus(int status) {
    filerActivity.store(status, std::memory_order_relaxed);
    return status;
}
