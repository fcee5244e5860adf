// The logs against the board: which of its file names lead to the library's
// own log files, so that the filer refuses requests that would write,
// truncate, delete or replace one of them; and its texts made visible for a
// log line.
#pragma once

#include <cstddef>
#include <mutex>

#include "diag/diag.h"
#include "platform/files.h"

namespace diag {

// Holds the log writers off (and with them the logs' creation and rotation)
// while the filer checks a name and acts on it. Nothing may be logged on the
// holding thread until it is released.
class LogFilesHeld {
public:
    LogFilesHeld();
    ~LogFilesHeld();
    LogFilesHeld(const LogFilesHeld&) = delete;
    LogFilesHeld& operator=(const LogFilesHeld&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// True when dosName leads to a log or a log's kept predecessor: it names an
// entry of the logs' directory (C:'s root, reached by any path or drive) with
// a log's name in any case, or it opens, following links, the same file as an
// existing log (a symbolic or hard link to it).
bool LeadsToLog(const char* dosName);

// True when the open handle is the file of an existing log, for an open that
// a link may have led to a log created meanwhile.
bool IsLogFile(plat::HFILE handle);

// A text from the board (a message, a file name) as a log line shows it, so
// that it can neither break the line nor control a viewer, and a reader can
// recover it exactly: every control character (below 0x20, 0x7F), every byte
// that is not part of valid UTF-8, and the UTF-8 of the C1 controls, the line
// and paragraph separators and the controls that reorder text, as \xNN per
// byte; a backslash as \\ where a single one could be misread (before a
// backslash, an 'x' or an escape, and at the end), else as itself. Valid
// UTF-8 is kept. The text stops at its first zero byte and takes at most room
// characters, cut where a whole escape or character ends.
class BoardText {
public:
    // The default room leaves space for the filer's longest wording and
    // status around a name.
    static constexpr size_t NameRoom = 300;
    explicit BoardText(const char* text, size_t room = NameRoom);
    const char* c_str() const { return shown_; }

private:
    char shown_[LogLineSize];
};

}  // namespace diag
