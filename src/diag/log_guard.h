// The logs against the board: which of its file names lead to the library's
// own log files, so that the filer refuses requests that would write,
// truncate, delete or replace one of them.
#pragma once

#include <mutex>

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

}  // namespace diag
