// File identity of the logs: a name of the board's leads to a log when it
// resolves, beneath its drive's root as every open does, to the logs'
// directory and a log's name, or to the same file (device and inode) as an
// existing log. Names are compared as the kernel resolves them, never as
// strings alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "diag/diag.h"
#include "diag/log_guard.h"
#include "platform/drives.h"

namespace {

constexpr const char* LogNames[] = {diag::ErrorLogName, diag::ErrorLogKeptName, diag::TraceLogName,
                                    diag::TraceLogKeptName};
// The directory every log lies in.
constexpr const char* LogDirectory = "C:\\";

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

bool IdOfDescriptor(int fd, FileId& id) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return false;
    id = {status.st_dev, status.st_ino};
    return true;
}

// The file or directory a DOS name resolves to, links followed; O_PATH opens
// it for neither reading nor writing, and blocks on nothing.
bool IdOfName(const char* dosName, int flags, FileId& id) {
    int fd = plat::drives::OpenBeneath(dosName, O_PATH | flags, 0);
    if (fd < 0) return false;
    bool known = IdOfDescriptor(fd, id);
    ::close(fd);
    return known;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Splits a DOS name into the DOS name of its directory and its last name, as
// the drive map reads names: repeated and trailing separators count as one, a
// name without a directory lies in the root of C: (or of its drive). False for
// a name that is a drive's root.
bool SplitName(const char* dosName, std::string& directory, std::string& last) {
    std::string name(dosName);
    size_t start = name.size() >= 2 && name[1] == ':' ? 2 : 0;
    size_t end = name.size();
    while (end > start && IsSeparator(name[end - 1])) --end;
    size_t cut = end;
    while (cut > start && !IsSeparator(name[cut - 1])) --cut;
    if (cut == end) return false;
    last = name.substr(cut, end - cut);
    directory = name.substr(0, cut);
    if (directory.empty()) directory = LogDirectory;
    return true;
}

bool SameNameIgnoringCase(const std::string& a, const char* b) {
    size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The last name of a log: what follows the directory in its DOS name.
const char* LastNameOf(const char* logName) { return logName + std::strlen(LogDirectory); }

// Case is ignored, as a case-insensitive file system would: "aierror.log"
// there is the log itself, and when the log is missing no check of the file
// could tell.
bool IsLogPlace(const char* dosName) {
    std::string directory;
    std::string last;
    if (!SplitName(dosName, directory, last)) return false;
    bool named = false;
    for (const char* log : LogNames) named = named || SameNameIgnoringCase(last, LastNameOf(log));
    if (!named) return false;
    FileId there;
    FileId logs;
    return IdOfName(directory.c_str(), O_DIRECTORY, there) && IdOfName(LogDirectory, O_DIRECTORY, logs) &&
           there == logs;
}

bool IsExistingLog(const FileId& file) {
    for (const char* log : LogNames) {
        FileId id;
        if (IdOfName(log, 0, id) && id == file) return true;
    }
    return false;
}

}  // namespace

namespace diag {

bool LeadsToLog(const char* dosName) {
    if (dosName == nullptr) return false;
    if (IsLogPlace(dosName)) return true;
    FileId file;
    return IdOfName(dosName, 0, file) && IsExistingLog(file);
}

bool IsLogFile(plat::HFILE handle) {
    FileId file;
    return IdOfDescriptor(handle, file) && IsExistingLog(file);
}

}  // namespace diag
