// The run directory of a tool that runs the library: drive C: and the place
// of AI.INI and the logs. Two rules every such tool keeps, before it starts:
// the directory must take new files, and ORBEX_DRIVE_C names it when the
// command line does not.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

namespace tools {

// Whether new files can be made in dir: a uniquely named file is created
// there and removed again. The system's error text when not (such as
// "Permission denied"), empty when dir is writable.
inline std::string CheckWritableDirectory(const std::string& dir) {
    std::string pattern = dir + "/.orbex-write-check-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    if (::unlink(pattern.c_str()) != 0) return std::strerror(errno);
    return "";
}

// The run directory: --run-dir when it was given (runDirOption), else
// ORBEX_DRIVE_C when it is set and not empty, else fallback. When --run-dir
// wins over a set ORBEX_DRIVE_C, *notice gets the line to print at start,
// "TOOL: ORBEX_DRIVE_C=X is not used: drive C: is the run directory Y";
// otherwise it is emptied.
inline std::string ChooseRunDirectory(const std::string& tool, const std::optional<std::string>& runDirOption,
                                      const std::string& fallback, std::string* notice) {
    notice->clear();
    const char* driveC = std::getenv("ORBEX_DRIVE_C");
    bool driveCSet = driveC != nullptr && *driveC != '\0';
    if (runDirOption) {
        if (driveCSet) {
            *notice = tool + ": ORBEX_DRIVE_C=" + driveC + " is not used: drive C: is the run directory " +
                      *runDirOption;
        }
        return *runDirOption;
    }
    return driveCSet ? std::string(driveC) : fallback;
}

}  // namespace tools
