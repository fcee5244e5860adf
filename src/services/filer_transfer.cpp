// The filer's block transfer and positioning: read a block or a line, write a
// block (retrying once after a re-open), seek, tell, report the last status and
// create a directory. Block data move between the shared communications
// buffer and the file with no other copy.
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "services/services.h"

namespace {

constexpr int NewLine = 10;
// The largest block that, with its checksum byte, fits the shared buffer.
constexpr int MaxBlock = LorqCommBufferSize - 1;

int RequestLength(const LorqChannel* record) { return record->rxLength > 0 ? record->rxLength : 0; }

// Platform calls through the slot's handle. A handle that is not open (a
// re-open that failed) is never used: the call fails as on a dead handle.
long SlotRead(FilerFile* file, void* buffer, unsigned count) {
    return file->handleOpen ? plat::Lread(file->handle, buffer, count) : -1;
}
long SlotWrite(FilerFile* file, const void* buffer, unsigned count) {
    return file->handleOpen ? plat::Lwrite(file->handle, buffer, count) : -1;
}
int64_t SlotSeek(FilerFile* file, int64_t offset, int origin) {
    return file->handleOpen ? plat::Llseek(file->handle, offset, origin) : -1;
}
int64_t SlotSize(FilerFile* file) { return file->handleOpen ? plat::Lsize(file->handle) : -1; }
void SlotClose(FilerFile* file) {
    if (!file->handleOpen) return;
    file->handleOpen = 0;
    plat::Lclose(file->handle);
}

// After a read, write or seek: the position is recorded, and without
// hold-open the file is closed again.
void RecordPosition(FilerFile* file, int holdOpen) {
    file->savedPosition = SlotSeek(file, 0, plat::SeekCur);
    if (!holdOpen) SlotClose(file);
}

void SendExtended(LorqChannel* record, int channel, int status, int count, const unsigned char* data) {
    LorqWriteExtended(record, channel, status, count);
    LorqWriteRecord(record, static_cast<uint16_t>(count), data, 1);
}

// The block size of a read: bytes 0 and 1, signed 16-bit, low byte first.
// A request that does not carry both bytes has no size.
int ReadBlockSize(const LorqChannel* record) {
    if (RequestLength(record) < 2) return 0;
    const unsigned char* data = record->rxBuffer;
    return static_cast<int16_t>(static_cast<uint16_t>(data[0] | data[1] << 8));
}

// One line into buffer, at most size bytes; the newline is consumed and not
// stored, as is the byte read once size bytes are stored. The count stored.
int ReadLine(FilerFile* file, unsigned char* buffer, int size) {
    int i = 0;
    for (;;) {
        unsigned char byte;
        if (SlotRead(file, &byte, 1) != 1) break;
        if (byte == NewLine) break;
        if (i >= size) break;
        buffer[i++] = byte;
    }
    buffer[i] = 0;
    return i;
}

int32_t LittleEndian32(const unsigned char* data) {
    return static_cast<int32_t>(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
}

// One attempt at writing the whole block; true when every byte went.
bool WriteWhole(FilerFile* file, const unsigned char* data, int length) {
    return SlotWrite(file, data, static_cast<unsigned>(length)) == length;
}

// After an attempt that failed: what it put past the file's old end is cut
// off again. Bytes it overwrote before that end stay as it left them.
void CutFragment(FilerFile* file, int64_t oldSize) {
    if (oldSize >= 0 && SlotSize(file) > oldSize) plat::Ltruncate(file->handle, oldSize);
}

// Writes the block, retrying once from the saved position after a re-open.
// A block that fails for good leaves the file as long as it was and the slot
// where the write began, so that the board's own retry lands in place.
int WriteOnSlot(int slot, FilerFile* file, const unsigned char* data, int length, int holdOpen) {
    if (!FilerEnsureOpen(slot, holdOpen)) return StatusIoError;
    const int64_t start = file->savedPosition;
    int64_t oldSize = SlotSize(file);
    bool written = WriteWhole(file, data, length);
    if (!written) {
        CutFragment(file, oldSize);
        if (FilerEnsureOpen(slot, 0)) {
            if (oldSize < 0) oldSize = SlotSize(file);  // the slot had lost its handle
            written = WriteWhole(file, data, length);
        }
    }
    if (written) {
        RecordPosition(file, holdOpen);
        return StatusOk;
    }
    CutFragment(file, oldSize);
    file->savedPosition = start;
    SlotSeek(file, start, plat::SeekSet);
    if (!holdOpen) SlotClose(file);
    return StatusIoError;
}

}  // namespace

void FilerReadBlock(int channel, LorqChannel* table, int slot, int holdOpen) {
    LorqChannel* record = &table[channel];
    FilerFile* file = FilerSlot(slot);
    unsigned char* buffer = record->rxBuffer;
    int size = ReadBlockSize(record);
    if (size <= 0) {
        FILER_LOG_BOTH(1, "FILER - Null read block size");
        SendExtended(record, channel, StatusNoData, 0, buffer);
        return;
    }
    AiTraceMessage(0, "FILER %-2i - Read Block %1i bytes", channel, size);

    int status = StatusOk;
    int count = 0;
    if (!file->open) {
        status = StatusNotOpen;
    } else if (!FilerEnsureOpen(slot, holdOpen)) {
        status = StatusIoError;
    } else {
        if (file->mode & 1)
            count = static_cast<int16_t>(SlotRead(file, buffer, static_cast<unsigned>(size)));
        else
            count = ReadLine(file, buffer, size);
        if (count < 0) status = StatusIoError;
        RecordPosition(file, holdOpen);
    }
    // A failed read sends two bytes from the buffer as they stand.
    if (count < 0) count = 2;
    if (count > MaxBlock) count = MaxBlock;
    SendExtended(record, channel, status, count, buffer);
    file->lastStatus = status;
    if (status != StatusOk)
        FILER_LOG_BOTH(1, "FILER - Read failed: %s, %1i", diag::BoardText(file->name).c_str(), status);
}

int FilerWriteBlock(int channel, LorqChannel* table, int slot, int holdOpen) {
    LorqChannel* record = &table[channel];
    FilerFile* file = FilerSlot(slot);
    int length = RequestLength(record);
    if (length == 0) {
        FILER_LOG_BOTH(1, "FILER - Null write block size");
        if (!LorqWriteResult(record, channel, StatusNoData))
            AiErrorMessage(1, "FILER - Write result failed on Write Block timeout ");
        return 0;
    }
    AiTraceMessage(0, "FILER %-2i - Write Block %1i bytes", channel, length);

    // A slot that is not open takes nothing: the AI is told and the
    // acquisition is alerted to corrupt communications.
    int status = file->open ? WriteOnSlot(slot, file, record->rxBuffer, length, holdOpen) : StatusNotOpen;
    if (!LorqWriteResult(record, channel, status))
        AiErrorMessage(1, "FILER - Write result failed on timeout: %s, ", diag::BoardText(file->name).c_str());
    file->lastStatus = status;
    if (status != StatusOk)
        FILER_LOG_BOTH(1, "FILER - Write failed: %s, %1i", diag::BoardText(file->name).c_str(), status);
    return status;
}

void FilerSeek(int channel, LorqChannel* table, int slot, int holdOpen) {
    LorqChannel* record = &table[channel];
    FilerFile* file = FilerSlot(slot);
    if (record->rxLength != 4) {
        FILER_LOG_BOTH(1, "FILER - Seek parameter error");
        if (!LorqWriteResult(record, channel, StatusNoData))
            AiErrorMessage(1, "FILER - Write result failed on directory timeout ");
        return;
    }
    int32_t offset = LittleEndian32(record->rxBuffer);
    AiTraceMessage(0, "FILER %-2i - Seek %1li bytes", channel, static_cast<long>(offset));

    int status = StatusNotOpen;
    if (file->open) {
        // -1: the end of the file; -2: where it is; else from the start.
        int origin = offset == -1 ? plat::SeekEnd : offset == -2 ? plat::SeekCur : plat::SeekSet;
        int64_t move = origin == plat::SeekSet ? offset : 0;
        if (!FilerEnsureOpen(slot, holdOpen)) {
            status = StatusIoError;
        } else {
            file->savedPosition = SlotSeek(file, move, origin);
            status = file->savedPosition < 0 ? StatusIoError : StatusOk;
            if (!holdOpen) SlotClose(file);
        }
    }
    if (!LorqWriteResult(record, channel, status))
        AiErrorMessage(1, "FILER - Seek result failed on timeout: %s, ", diag::BoardText(file->name).c_str());
    file->lastStatus = status;
    if (status != StatusOk)
        FILER_LOG_BOTH(1, "FILER - Seek failed: %s, %1i", diag::BoardText(file->name).c_str(), status);
}

void FilerTell(int channel, LorqChannel* table, int slot) {
    LorqChannel* record = &table[channel];
    FilerFile* file = FilerSlot(slot);
    int status = file->open ? StatusOk : StatusNotOpen;
    // The wire carries 32 bits; a slot that is not open reports -1.
    int32_t value = file->open ? static_cast<int32_t>(file->savedPosition) : -1;
    AiTraceMessage(0, "FILER %-2i - Tell %1li bytes", channel, static_cast<long>(value));

    uint32_t bits = static_cast<uint32_t>(value);
    unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                              static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    SendExtended(record, channel, status, 4, bytes);
    if (status != StatusOk)
        FILER_LOG_BOTH(1, "FILER %-2i - Tell Failed %1li bytes , %1i", channel, static_cast<long>(value), status);
    file->lastStatus = status;
}

void FilerReportStatus(int channel, LorqChannel* table, int slot) {
    FilerFile* file = FilerSlot(slot);
    AiTraceMessage(0, "FILER %-2i - Status", channel);
    int status = file->open ? file->lastStatus : StatusNotOpen;
    if (!LorqWriteResult(&table[channel], channel, status))
        AiErrorMessage(1, "FILER - Status result failed on timeout: %s, ", diag::BoardText(file->name).c_str());
}

int FilerCreateDirectory(int channel, LorqChannel* table) {
    LorqChannel* record = &table[channel];
    int length = RequestLength(record);
    if (length == 0) {
        FILER_LOG_BOTH(1, "FILER - Null directory name length");
        if (!LorqWriteResult(record, channel, StatusNoData))
            AiErrorMessage(1, "FILER - Write result failed on directory timeout ");
        return 0;
    }
    record->rxBuffer[length] = 0;
    const char* given = reinterpret_cast<const char*>(record->rxBuffer);
    bool fits = std::strlen(given) < static_cast<size_t>(FilerNameSize);
    char name[FilerNameSize];
    std::strncpy(name, given, FilerNameSize - 1);
    name[FilerNameSize - 1] = '\0';
    AiTraceMessage(0, "FILER %-2i - Create Directory %s", channel, diag::BoardText(name).c_str());

    // A name too long for the buffer is refused, never created cut short.
    const bool toLog = fits && diag::LeadsToLog(name);
    int status = fits && !toLog && plat::CreateDirectory(name) ? StatusOk : StatusIoError;
    int error = fits && !toLog && status != StatusOk ? errno : 0;
    if (!LorqWriteResult(record, channel, status))
        AiErrorMessage(1, "FILER - CreateDir result failed on timeout: %s, ", diag::BoardText(name).c_str());
    // A component longer than the host allows is named as the reason.
    if (error == ENAMETOOLONG)
        FILER_LOG_BOTH(1, "FILER - Failed to create directory: %s, %1i, %s", diag::BoardText(name).c_str(), status,
                       plat::ErrorText(error).c_str());
    else if (status != StatusOk)
        FILER_LOG_BOTH(1, "FILER - Failed to create directory: %s, %1i", diag::BoardText(name).c_str(), status);
    return status;
}
