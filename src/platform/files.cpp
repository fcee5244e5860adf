// The 16-bit-compatible file calls over POSIX descriptors, and the block of
// the file-size signal for the threads that use them. Every name goes
// through the confined lookups of drives.cpp; an HFILE is the descriptor.
#include "platform/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "platform/drives.h"
#include "platform/fault_seam.h"

namespace plat {

namespace {

// ---- Opening ---------------------------------------------------------------

int Failed(int error) {
    errno = error;
    return HFILE_ERROR;
}

bool AccessFlags(unsigned mode, int& flags) {
    switch (mode & 3u) {
        case OF_READ: flags = O_RDONLY; return true;
        case OF_WRITE: flags = O_WRONLY; return true;
        case OF_READWRITE: flags = O_RDWR; return true;
        default: return false;
    }
}

// Opens a regular file only: a directory or device beneath the root is
// refused (O_NONBLOCK keeps a FIFO from blocking the open).
HFILE OpenRegular(const char* dosName, int flags, mode_t mode) {
    if (NextCallFails(FaultSeam::FileOpen)) return Failed(EIO);
    int fd = drives::OpenBeneath(dosName, flags | O_NONBLOCK, mode);
    if (fd < 0) return HFILE_ERROR;
    struct stat status;
    if (::fstat(fd, &status) != 0) status.st_mode = 0;
    if (!S_ISREG(status.st_mode)) {
        int error = S_ISDIR(status.st_mode) ? EISDIR : EACCES;
        ::close(fd);
        return Failed(error);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void Record(OfStruct* of, const char* dosName, bool ok) {
    if (of == nullptr) return;
    of->lastError = ok ? 0 : errno;
    if (!DosToHostPath(dosName, of->hostPath, sizeof of->hostPath)) of->hostPath[0] = '\0';
}

// ---- Transfers -------------------------------------------------------------

// Repeats the transfer over EINTR and partial counts: short only at end of
// file (or a write that moves nothing) or on an error after some bytes.
template <typename Step>
long TransferAll(size_t count, Step step) {
    size_t done = 0;
    while (done < count) {
        ssize_t moved = step(done, count - done);
        if (moved < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<long>(done) : -1;
        }
        if (moved == 0) break;
        done += static_cast<size_t>(moved);
    }
    return static_cast<long>(done);
}

size_t Wanted(FaultOutcome outcome, unsigned count) { return outcome == FaultOutcome::Short ? count / 2 : count; }

// ---- Temporary files -------------------------------------------------------

constexpr const char* TempDirectory = "C:\\TEMP";

unsigned NextUnique() {
    static std::atomic<unsigned> next{std::random_device{}()};
    return next.fetch_add(1, std::memory_order_relaxed) % 0xFFFFu + 1;  // 1..0xFFFF
}

std::string TempName(const std::string& directory, const std::string& prefix, unsigned unique) {
    char number[8];
    std::snprintf(number, sizeof number, "%04X", unique & 0xFFFFu);
    bool ends = !directory.empty() && (directory.back() == '\\' || directory.back() == '/');
    return directory + (ends ? "" : "\\") + prefix + number + ".TMP";
}

bool CopyOut(const std::string& name, char* out, size_t outSize) {
    if (out == nullptr || name.size() >= outSize || name.size() >= MaxDosName) return false;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

// Creates the file exclusively under the first free number from a fresh start.
unsigned CreateUniqueFile(const std::string& directory, const std::string& prefix, char* out, size_t outSize) {
    for (unsigned tries = 0; tries < 0xFFFFu; ++tries) {
        unsigned unique = NextUnique();
        std::string name = TempName(directory, prefix, unique);
        if (name.size() >= outSize || name.size() >= MaxDosName || out == nullptr) return 0;
        int fd = drives::OpenBeneath(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            ::close(fd);
            CopyOut(name, out, outSize);
            return unique;
        }
        if (errno != EEXIST) return 0;
    }
    return 0;
}

// Six characters of [0-9A-Z] for a template, different on every call.
std::string RandomSuffix() {
    static std::atomic<uint64_t> state{(uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
    uint64_t x = state.fetch_add(0x9E3779B97F4A7C15u, std::memory_order_relaxed);  // splitmix64
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    static constexpr char Digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string suffix(6, '0');
    for (char& c : suffix) {
        c = Digits[x % 36];
        x /= 36;
    }
    return suffix;
}

}  // namespace

HFILE Lopen(const char* dosName, int mode) {
    int flags;
    if (!AccessFlags(static_cast<unsigned>(mode), flags)) return Failed(EINVAL);
    return OpenRegular(dosName, flags, 0);
}

HFILE Lcreat(const char* dosName, int attribute) {
    mode_t mode = (attribute & 1) ? 0444 : 0666;  // bit 0: read-only
    return OpenRegular(dosName, O_RDWR | O_CREAT | O_TRUNC, mode);
}

HFILE OpenFile(const char* dosName, OfStruct* of, unsigned style) {
    HFILE result;
    if (style & OF_DELETE) {
        bool refused = NextCallFails(FaultSeam::FileOpen);
        result = refused ? Failed(EIO) : (drives::UnlinkBeneath(dosName) == 0 ? 1 : HFILE_ERROR);
    } else {
        int flags;
        if (!AccessFlags(style, flags)) {
            result = Failed(EINVAL);
        } else {
            if (style & OF_CREATE) flags |= O_CREAT | O_TRUNC;
            result = OpenRegular(dosName, flags, 0666);
        }
    }
    Record(of, dosName, result != HFILE_ERROR);
    return result;
}

long Lread(HFILE file, void* buffer, unsigned count) {
    FaultOutcome outcome = NextCall(FaultSeam::FileRead);
    if (outcome == FaultOutcome::Fail) return Failed(EIO);
    auto* bytes = static_cast<char*>(buffer);
    return TransferAll(Wanted(outcome, count),
                       [&](size_t done, size_t left) { return ::read(file, bytes + done, left); });
}

long Lwrite(HFILE file, const void* buffer, unsigned count) {
    FaultOutcome outcome = NextCall(FaultSeam::FileWrite);
    if (outcome == FaultOutcome::Fail) return Failed(EIO);
    auto* bytes = static_cast<const char*>(buffer);
    return TransferAll(Wanted(outcome, count),
                       [&](size_t done, size_t left) { return ::write(file, bytes + done, left); });
}

int64_t Llseek(HFILE file, int64_t offset, int origin) {
    if (NextCallFails(FaultSeam::FileSeek)) return Failed(EIO);
    static constexpr int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < SeekSet || origin > SeekEnd) return Failed(EINVAL);
    return ::lseek(file, static_cast<off_t>(offset), whence[origin]);
}

int Lclose(HFILE file) {
    bool refused = NextCallFails(FaultSeam::FileClose);
    // The descriptor is released even when the close reports failure (as
    // Linux does), so a failed close never leaks it; EINTR still closed it.
    int result = ::close(file);
    if (refused) return Failed(EIO);
    return result == 0 || errno == EINTR ? 0 : HFILE_ERROR;
}

int64_t Lsize(HFILE file) {
    struct stat status;
    return ::fstat(file, &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

int Ltruncate(HFILE file, int64_t size) {
    int result;
    do {
        result = ::ftruncate(file, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : HFILE_ERROR;
}

int Lsync(HFILE file) {
    if (NextCallFails(FaultSeam::FileSync)) return Failed(EIO);
    int result;
    do {
        result = ::fdatasync(file);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : HFILE_ERROR;
}

unsigned GetTempFileName(const char* dosDir, const char* prefix, unsigned unique, char* out, size_t outSize) {
    bool useDefault = dosDir == nullptr || *dosDir == '\0';
    std::string directory = useDefault ? TempDirectory : dosDir;
    std::string start = prefix ? std::string(prefix, ::strnlen(prefix, 3)) : std::string();
    if (unique != 0) {  // name only, as Windows does: no file is made
        return CopyOut(TempName(directory, start, unique), out, outSize) ? unique : 0;
    }
    if (useDefault) drives::MkdirBeneath(TempDirectory, 0777);  // EEXIST is the usual answer
    return CreateUniqueFile(directory, start, out, outSize);
}

bool MakeTempFile(const char* dosTemplate, char* out, size_t outSize) {
    constexpr size_t Xs = 6;
    std::string name = dosTemplate ? dosTemplate : "";
    if (name.size() < Xs || name.compare(name.size() - Xs, Xs, "XXXXXX") != 0) {
        errno = EINVAL;
        return false;
    }
    if (name.size() >= outSize || name.size() >= MaxDosName || out == nullptr) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (int tries = 0; tries < MakeTempFileTries; ++tries) {
        name.replace(name.size() - Xs, Xs, RandomSuffix());
        int fd = drives::OpenBeneath(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            ::close(fd);
            return CopyOut(name, out, outSize);
        }
        if (errno != EEXIST) return false;
    }
    return false;  // errno: EEXIST
}

int CreateDirectory(const char* dosName) { return drives::MkdirBeneath(dosName, 0777) == 0 ? 1 : 0; }

std::string ErrorText(int error) {
    char buffer[128];
    return ::strerror_r(error, buffer, sizeof buffer);  // the GNU form: the text, maybe not in buffer
}

void BlockFileSizeSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace plat
