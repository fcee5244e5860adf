// What the tools check before they start the library in a run directory:
// which directory it is (the command line, else ORBEX_DRIVE_C, else the
// tool's default), and whether files can be made in it and where the tool
// writes its own output. Each check answers with the system's text for what
// is wrong, so a tool can refuse to start with the cause instead of letting
// the AI's first write fail.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// Makes a uniquely named file in dir and removes it again. Empty when that
// works, else the system's text for why not, such as "Permission denied" or
// "Read-only file system".
inline std::string CheckWritableDirectory(const std::string& dir) {
    std::string pattern = (dir.empty() ? std::string(".") : dir) + "/.orbex-write-check-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    if (::unlink(name.data()) != 0) return std::strerror(errno);
    return "";
}

// Whether the file at path can be written later: an existing file is opened
// for writing and left as it was; a missing one is made and removed again.
// Empty when it can, else the system's text for why not ("Permission
// denied", "Is a directory", "No such file or directory" for a missing
// directory on the way).
inline std::string CheckWritableFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return "";
    }
    if (errno != ENOENT) return std::strerror(errno);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    if (::unlink(path.c_str()) != 0) return std::strerror(errno);
    return "";
}

struct RunDirChoice {
    std::string dir;   // the run directory, which is drive C: of the run
    bool fromEnvironment = false;
    // When both --run-dir and ORBEX_DRIVE_C were given: "ORBEX_DRIVE_C=X is
    // not used: drive C: is the run directory Y", for the tool to print after
    // its name. Empty otherwise.
    std::string note;
};

// The run directory: --run-dir when it was given (given is then set);
// otherwise ORBEX_DRIVE_C when it is set and not empty; otherwise the tool's
// default. A directory from ORBEX_DRIVE_C counts as one the user gave: the
// tool makes it when it is missing, as it does for --run-dir.
inline RunDirChoice RunDirFromEnvironment(const std::optional<std::string>& given, const std::string& fallback) {
    const char* drive = std::getenv("ORBEX_DRIVE_C");
    bool driveSet = drive != nullptr && *drive != '\0';
    RunDirChoice choice;
    if (given) {
        choice.dir = *given;
        if (driveSet) {
            std::error_code ec;
            std::filesystem::path absolute = std::filesystem::absolute(*given, ec);
            std::string shown = ec ? *given : absolute.lexically_normal().string();
            choice.note = std::string("ORBEX_DRIVE_C=") + drive + " is not used: drive C: is the run directory " + shown;
        }
    } else if (driveSet) {
        choice.dir = drive;
        choice.fromEnvironment = true;
    } else {
        choice.dir = fallback;
    }
    return choice;
}

}  // namespace tools
