// The link capture writer: records built in a memory buffer under one mutex,
// written to the file in large pieces, in either format: the same records,
// the same buffer and flushes, only the bytes of each record differ.
#include "platform/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "orbex_host.h"
#include "platform/nyst.h"
#include "platform/reset.h"
#include "platform/pcapng.h"

namespace plat {
namespace {

// Capture stamps are real time whatever clock the library runs on: they say
// when the bytes really crossed the link, which is what a capture is read
// for, and a stopped test clock would stamp a whole run with one instant.
// The flush interval is real time for the same reason: it bounds how much of
// a real run a crash could lose.
using Clock = std::chrono::steady_clock;

constexpr size_t FlushThreshold = 64 * 1024;
constexpr uint64_t NoRecord = ~uint64_t{0};
constexpr auto FlushInterval = std::chrono::seconds(1);

struct CaptureState {
    std::mutex mutex;
    int fd = -1;
    std::string path;
    bool pcapng = false;
    // Where a record's result and error code lie from the offset its
    // pendingWrites entry holds: the record header starts the ORBEXCAP
    // record, and follows the enhanced packet block's fixed part in pcapng.
    size_t resultFieldsAt = 0;
    std::vector<uint8_t> buffer;
    Clock::time_point start;
    uint64_t startWallMicros = 0;
    Clock::time_point lastFlush;
    int connections = 0;
    uint64_t flushedBytes = 0;             // written to the file so far
    std::vector<uint64_t> pendingWrites;   // file offsets of writes not yet returned
};

// Never destroyed: a thread may still record while the process exits.
CaptureState& State() {
    static CaptureState* state = new CaptureState;
    return *state;
}

std::atomic<bool> active{false};
// Whether ORBEX_CAPTURE has been looked at: once per process, or since the
// last reset for tests.
std::mutex environmentMutex;
bool environmentChecked = false;
std::atomic<uint16_t> lastConnection{0};
std::once_flag atExitOnce;

void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void Put64(std::vector<uint8_t>& out, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// With the mutex held. A failing file ends the capture with one message,
// rather than a message per record.
void CloseLocked(CaptureState& state) {
    if (state.fd >= 0) close(state.fd);
    state.fd = -1;
    state.buffer.clear();
    active.store(false, std::memory_order_relaxed);
}

void FlushLocked(CaptureState& state, bool whole = false) {
    if (state.fd < 0) return;
    // A write still under way keeps its record, and everything after it, in
    // the buffer until its result is known.
    size_t count = state.buffer.size();
    if (!whole) {
        for (uint64_t offset : state.pendingWrites) {
            count = std::min(count, static_cast<size_t>(offset - state.flushedBytes));
        }
    }
    if (count > 0 && !WriteAll(state.fd, state.buffer.data(), count)) {
        fprintf(stderr, "orbex32: link capture to %s stopped: %s\n", state.path.c_str(), strerror(errno));
        CloseLocked(state);
        return;
    }
    state.buffer.erase(state.buffer.begin(), state.buffer.begin() + static_cast<std::ptrdiff_t>(count));
    state.flushedBytes += count;
    state.lastFlush = Clock::now();
}

// Appends one record; returns its offset in the file, or NoRecord.
uint64_t AppendRecord(CaptureKind kind, bool ok, uint32_t code, uint32_t error, const void* data,
                      uint32_t length, uint16_t connection, bool pending = false) {
    if (!active.load(std::memory_order_relaxed)) return NoRecord;
    CaptureState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.fd < 0) return NoRecord;
    const uint64_t offset = state.flushedBytes + state.buffer.size();
    if (pending) state.pendingWrites.push_back(offset);
    Clock::time_point now = Clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - state.start).count();
    std::vector<uint8_t>& out = state.buffer;
    if (data == nullptr) length = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (state.pcapng) {
        pcapng::LinkRecord record{static_cast<char>(kind), ok, connection, code, ok ? 0 : error};
        pcapng::AppendLinkRecord(out, record, state.startWallMicros + static_cast<uint64_t>(micros), bytes, length);
    } else {
        out.push_back(static_cast<uint8_t>(kind));
        out.push_back(ok ? 1 : 0);
        Put16(out, connection);
        Put32(out, code);
        Put32(out, ok ? 0 : error);
        Put64(out, static_cast<uint64_t>(micros));
        Put32(out, length);
        if (length > 0) out.insert(out.end(), bytes, bytes + length);
    }
    if (out.size() >= FlushThreshold || now - state.lastFlush >= FlushInterval) FlushLocked(state);
    return offset;
}

bool NameIsPcapng(const char* path) {
    const char suffix[] = ".pcapng";
    size_t length = strlen(path);
    return length >= sizeof suffix - 1 && strcmp(path + length - (sizeof suffix - 1), suffix) == 0;
}

}  // namespace

bool CaptureStart(const char* path, CaptureFormat format) {
    if (path == nullptr || *path == '\0') return false;
    CaptureStop();
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "orbex32: cannot write link capture %s: %s\n", path, strerror(errno));
        return false;
    }
    CaptureState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.fd = fd;
    state.path = path;
    state.pcapng = format == CaptureFormat::Pcapng || (format == CaptureFormat::ByName && NameIsPcapng(path));
    state.resultFieldsAt = state.pcapng ? pcapng::EnhancedPacketDataOffset : 0;
    state.start = Clock::now();
    state.lastFlush = state.start;
    state.buffer.clear();
    state.flushedBytes = 0;
    state.pendingWrites.clear();
    // Room for a full buffer and one more record of the largest block.
    state.buffer.reserve(FlushThreshold + 2 * 65536);
    auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    state.startWallMicros = static_cast<uint64_t>(wall.count());
    if (state.pcapng) {
        pcapng::AppendLinkHeader(state.buffer, std::string("liborbex32 ") + OrbexVersion(), state.startWallMicros);
    } else {
        for (char c : CaptureMagic) state.buffer.push_back(static_cast<uint8_t>(c));
        Put16(state.buffer, CaptureVersion);
        Put16(state.buffer, static_cast<uint16_t>(CaptureFileHeaderSize));
        Put32(state.buffer, 0);
        Put64(state.buffer, state.startWallMicros);
    }
    active.store(true, std::memory_order_relaxed);
    std::call_once(atExitOnce, [] { atexit(CaptureStop); });
    return true;
}

void CaptureStop() {
    CaptureState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    FlushLocked(state, true);
    CloseLocked(state);
}

bool CaptureActive() { return active.load(std::memory_order_relaxed); }

void CaptureStartFromEnvironment() {
    std::lock_guard<std::mutex> lock(environmentMutex);
    if (environmentChecked) return;
    environmentChecked = true;
    const char* path = std::getenv("ORBEX_CAPTURE");
    if (path == nullptr || *path == '\0') return;
    const char* name = std::getenv("ORBEX_CAPTURE_FORMAT");
    CaptureFormat format = CaptureFormat::ByName;
    if (name != nullptr && strcmp(name, "pcapng") == 0) {
        format = CaptureFormat::Pcapng;
    } else if (name != nullptr && strcmp(name, "cap") == 0) {
        format = CaptureFormat::Orbex;
    } else if (name != nullptr && *name != '\0') {
        fprintf(stderr, "orbex32: ORBEX_CAPTURE_FORMAT=%s is neither cap nor pcapng: the format of %s "
                "goes by its name\n", name, path);
    }
    CaptureStart(path, format);
}

void ResetCaptureForTests() {
    CaptureStop();
    std::lock_guard<std::mutex> lock(environmentMutex);
    environmentChecked = false;
    lastConnection.store(0);
}

void CaptureRead(const void* bytes, uint32_t count, bool ok, uint32_t error, uint16_t connection) {
    AppendRecord(CaptureKind::Read, ok, 0, error, ok ? bytes : nullptr, ok ? count : 0, connection);
}

void CaptureControl(uint32_t code, const void* in, uint32_t inLength, const void* out,
                    uint32_t outLength, bool ok, uint32_t error, uint16_t connection) {
    if (code == NystCodeWrite) {
        AppendRecord(CaptureKind::Write, ok, code, error, in, inLength, connection);
    } else {
        AppendRecord(CaptureKind::Control, ok, code, error, ok ? out : nullptr, ok ? outLength : 0, connection);
    }
}

uint64_t CaptureWriteBegin(const void* bytes, uint32_t count, uint16_t connection) {
    return AppendRecord(CaptureKind::Write, true, NystCodeWrite, 0, bytes, count, connection, true);
}

void CaptureWriteEnd(uint64_t record, bool ok, uint32_t error) {
    if (record == NoRecord) return;
    CaptureState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto& pending = state.pendingWrites;
    auto found = std::find(pending.begin(), pending.end(), record);
    if (found == pending.end()) return;  // the capture was restarted meanwhile
    pending.erase(found);
    if (ok || state.fd < 0) return;
    // Byte 1 of the record header is the result, bytes 8..11 the error code.
    uint8_t* header = state.buffer.data() + (record - state.flushedBytes) + state.resultFieldsAt;
    header[1] = 0;
    for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<uint8_t>(error >> (8 * i));
}

uint16_t CaptureConnectionOpened() {
    uint16_t number = ++lastConnection;
    if (number == 0) number = ++lastConnection;
    CaptureState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.connections;
    return number;
}

void CaptureConnectionClosed() {
    CaptureState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.connections > 0) --state.connections;
    if (state.connections == 0) FlushLocked(state);
}

}  // namespace plat
