// The error log and the trace log: one line per call, appended by its own
// open, seek to the end, single write and close, so no handle outlives a call.
// Each log is kept within its size limit by renaming it to its .1, and the
// error log collapses repeats of one line into a count.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "diag/diag.h"
#include "diag/log_guard.h"
#include "orbex32.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/files.h"

namespace {

std::atomic<int> traceSwitch{0};
std::atomic<uint64_t> sizeLimit{diag::DefaultLogSizeLimit};

// Both writers run on the application's and the receive thread; one lock keeps
// their lines (and the command trace records) from interleaving in a file.
std::mutex logMutex;

// "MM/DD/YY HH:MM:SS - " before the text, CR LF after it.
constexpr int StampLength = 20;
constexpr int LineEndLength = 2;
constexpr int MaxTextLength = diag::LogTextRoom;
static_assert(MaxTextLength == diag::LogLineSize - StampLength - LineEndLength - 1);

// Builds the line in line (LogLineSize bytes); returns its length without the
// terminator. A text too long for the line is cut so that CR LF still fits.
int BuildLine(char* line, const char* format, va_list args) {
    char date[9];
    char time[9];
    plat::StrDate(date);
    plat::StrTime(time);
    std::snprintf(line, StampLength + 1, "%s %s - ", date, time);
    int expanded = std::vsnprintf(line + StampLength, MaxTextLength + 1, format, args);
    int textLength = expanded < 0 ? 0 : (expanded > MaxTextLength ? MaxTextLength : expanded);
    // The text goes as given: the board's texts are made visible where they
    // enter (diag::BoardText), the application's are its own.
    char* end = line + StampLength + textLength;
    end[0] = '\r';
    end[1] = '\n';
    end[2] = '\0';
    return StampLength + textLength + LineEndLength;
}

int BuildLineOf(char* line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = BuildLine(line, format, args);
    va_end(args);
    return length;
}

// Opens an existing log for reading and writing; with create, the open is
// tried again after a failure, and a log that is missing is created (and
// closed) first. Only a missing log is created: creating empties a file, and
// an open that failed for any other reason must not cost what earlier
// sessions wrote.
plat::HFILE OpenLog(const char* name, bool create) {
    plat::HFILE file = plat::Lopen(name, plat::OF_READWRITE);
    if (file != plat::HFILE_ERROR || !create) return file;
    if (errno == ENOENT) {
        plat::HFILE created = plat::Lcreat(name, 0);
        if (created == plat::HFILE_ERROR) return plat::HFILE_ERROR;
        plat::Lclose(created);
    }
    return plat::Lopen(name, plat::OF_READWRITE);
}

// A log, and what it has told of its problems since it was last written (or
// rotated): each cause once.
struct LogState {
    const char* name;
    const char* keptName;
    std::vector<int> toldWrite;
    std::vector<int> toldRotate;
};

LogState errorLog{diag::ErrorLogName, diag::ErrorLogKeptName, {}, {}};
LogState traceLog{diag::TraceLogName, diag::TraceLogKeptName, {}, {}};

void TellOnce(LogState& log, std::vector<int>& told, diag::LogProblem problem, int error) {
    if (std::find(told.begin(), told.end(), error) != told.end()) return;
    told.push_back(error);
    diag::ReportLogProblem(log.name, problem, error);
}

// The name of a log's entry in the logs' directory, C:'s root.
const char* EntryName(const char* dosName) { return std::strrchr(dosName, '\\') + 1; }

// Renames the log to its kept name, replacing the older one; false (errno
// set) when it cannot. Both names are entries of the root held by the drive
// map, so the rename stays beneath it.
bool KeepLog(const LogState& log) {
    int root = plat::drives::OpenBeneath("C:\\", O_PATH | O_DIRECTORY, 0);
    if (root < 0) return false;
    int result = ::renameat(root, EntryName(log.name), root, EntryName(log.keptName));
    int error = errno;
    ::close(root);
    errno = error;
    return result == 0;
}

// A line that could not be written. A trace log that is missing is a problem
// only while tracing is on: it is never created by a line.
bool Lost(LogState& log, int error) {
    if (error == 0) error = EIO;
    if (&log == &traceLog && error == ENOENT && !diag::TraceSwitch()) return false;
    TellOnce(log, log.toldWrite, diag::LogProblem::Write, error);
    return false;
}

// Appends bytes at the end of the log; false when they could not be written.
// Bytes that would take the log past its size limit go into a new log, the
// old one kept as the .1; a log that cannot be kept so is written on.
// Called with logMutex held.
bool AppendLocked(LogState& log, bool create, const char* bytes, unsigned count) {
    plat::HFILE file = OpenLog(log.name, create);
    if (file == plat::HFILE_ERROR) return Lost(log, errno);
    errno = 0;
    int64_t end = plat::Llseek(file, 0, plat::SeekEnd);
    if (end > 0 && static_cast<uint64_t>(end) + count > sizeLimit.load(std::memory_order_relaxed)) {
        plat::Lclose(file);
        bool kept = KeepLog(log);
        if (kept)
            log.toldRotate.clear();
        else
            TellOnce(log, log.toldRotate, diag::LogProblem::Rotate, errno);
        file = OpenLog(log.name, kept || create);
        if (file == plat::HFILE_ERROR) return Lost(log, errno);
        errno = 0;
        end = plat::Llseek(file, 0, plat::SeekEnd);
    }
    bool written = end >= 0 && plat::Lwrite(file, bytes, count) == static_cast<long>(count);
    int error = errno;
    plat::Lclose(file);
    if (!written) return Lost(log, error);
    log.toldWrite.clear();
    return true;
}

// The error log's last line, and how many repeats of it are held back since
// it (or since their last count was written).
struct Repeats {
    char text[diag::LogLineSize];
    size_t length = 0;
    bool any = false;
    unsigned long count = 0;
    time_t firstRepeat = 0;
};

Repeats repeats;

void WriteRepeatCount() {
    if (repeats.count == 0) return;
    char line[diag::LogLineSize];
    int length = BuildLineOf(line, "Last message repeated %lu times", repeats.count);
    repeats.count = 0;
    AppendLocked(errorLog, true, line, static_cast<unsigned>(length));
}

// As a system log does: a repeat of the error log's last line is held back
// and counted, and the count written as a line of its own once another line
// comes or a second has passed since the first repeat held back. True when
// the text is such a repeat. Called with logMutex held.
bool HeldBack(std::string_view text) {
    time_t now = plat::Now();
    if (repeats.any && text == std::string_view(repeats.text, repeats.length)) {
        if (repeats.count++ == 0) repeats.firstRepeat = now;
        if (now - repeats.firstRepeat >= 1 || now < repeats.firstRepeat) WriteRepeatCount();
        return true;
    }
    WriteRepeatCount();
    std::memcpy(repeats.text, text.data(), text.size());
    repeats.length = text.size();
    repeats.any = true;
    return false;
}

// False when the line was held back as a repeat: it does not beep either.
bool WriteLogLine(LogState& log, bool create, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(logMutex);
    char line[diag::LogLineSize];
    int length = BuildLine(line, format, args);
    std::string_view text(line + StampLength, static_cast<size_t>(length - StampLength - LineEndLength));
    if (&log == &errorLog && HeldBack(text)) return false;
    AppendLocked(log, create, line, static_cast<unsigned>(length));
    return true;
}

}  // namespace

namespace diag {

void ResetLogsForTests() {
    std::lock_guard<std::mutex> lock(logMutex);
    traceSwitch.store(0, std::memory_order_relaxed);
    sizeLimit.store(DefaultLogSizeLimit, std::memory_order_relaxed);
    for (LogState* log : {&errorLog, &traceLog}) {
        log->toldWrite.clear();
        log->toldRotate.clear();
    }
    repeats = Repeats{};
}

LogFilesHeld::LogFilesHeld() : lock_(logMutex) {}
LogFilesHeld::~LogFilesHeld() = default;

void SetLogSizeLimit(uint64_t bytes) { sizeLimit.store(bytes, std::memory_order_relaxed); }
uint64_t LogSizeLimit() { return sizeLimit.load(std::memory_order_relaxed); }

void SetTraceSwitch(int on) { traceSwitch.store(on ? 1 : 0, std::memory_order_relaxed); }

int TraceSwitch() { return traceSwitch.load(std::memory_order_relaxed); }

bool AppendToTraceLog(const char* bytes, unsigned count) {
    std::lock_guard<std::mutex> lock(logMutex);
    return AppendLocked(traceLog, false, bytes, count);
}

}  // namespace diag

extern "C" ORBEX_API void AiErrorMessage(int beep, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool logged = WriteLogLine(errorLog, true, format, args);
    va_end(args);
    if (beep && logged) plat::MessageBeep(0);
}

extern "C" ORBEX_API void AiTraceMessage(int beep, const char* format, ...) {
    if (!diag::TraceSwitch()) return;
    va_list args;
    va_start(args, format);
    WriteLogLine(traceLog, false, format, args);
    va_end(args);
    if (beep) plat::MessageBeep(0);
}
