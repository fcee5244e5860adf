// The drive map and DOS names. Each mapped drive is held as an O_PATH file
// descriptor on its root directory; names are resolved beneath it by the
// kernel (openat2 with RESOLVE_BENEATH), so ".." above the root, symbolic
// links that point out and absolute paths cannot reach outside it.
#include "platform/drives.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "orbex_host.h"
#include "platform/diagnostic.h"
#include "platform/files.h"
#include "platform/reset.h"

namespace plat {

namespace {

struct Root {
    int fd = -1;
    std::string hostPath;
    Root(int descriptor, std::string path) : fd(descriptor), hostPath(std::move(path)) {}
    ~Root() { ::close(fd); }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
};
using RootPtr = std::shared_ptr<const Root>;

// Held by shared pointer so that a remap while another thread is opening a
// file never closes the descriptor under it.
struct DriveMap {
    std::mutex mutex;
    std::array<RootPtr, 26> roots;
    // Drive letter and directory of each mapping already reported as unusable.
    std::set<std::pair<int, std::string>> reported;
};

DriveMap& Map() {
    static DriveMap* map = new DriveMap;  // never destroyed: used until exit
    return *map;
}

int DriveIndex(char letter) {
    unsigned char c = static_cast<unsigned char>(letter);
    if (!std::isalpha(c) || c > 0x7f) return -1;
    return std::toupper(c) - 'A';
}

RootPtr OpenRoot(const char* directory) {
    int fd = ::open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    char resolved[PATH_MAX];
    std::string path = ::realpath(directory, resolved) ? resolved : directory;
    return std::make_shared<const Root>(fd, std::move(path));
}

// Builds the warning that a drive's directory cannot be opened, once per drive
// and directory ("" when already told). Called with the map locked; the
// caller sends it after unlocking, so that a hook may call back into the map.
std::string UnusableRootText(DriveMap& map, int index, const std::string& how, const char* directory,
                             int error) {
    if (!map.reported.emplace(index, directory).second) return {};
    return std::string("drive ") + static_cast<char>('A' + index) + ": mapped by " + how + " to " + directory +
           ", which cannot be opened as a directory: " + std::strerror(error) +
           "; names on the drive cannot be opened";
}

void Tell(const std::string& text) {
    if (!text.empty()) Diagnose(OrbexDiagWarning, text.c_str());
}

// The drive's root: an explicit mapping, else ORBEX_DRIVE_<LETTER>, else for
// C: the current directory. Successful lookups are cached until ResetDrives.
RootPtr RootOf(int index) {
    DriveMap& map = Map();
    std::string told;
    RootPtr found;
    {
        std::lock_guard<std::mutex> lock(map.mutex);
        RootPtr& root = map.roots[index];
        if (root) return root;
        std::string variable = std::string("ORBEX_DRIVE_") + static_cast<char>('A' + index);
        const char* directory = std::getenv(variable.c_str());
        if (directory && *directory) {
            root = OpenRoot(directory);
            if (!root) told = UnusableRootText(map, index, "the variable " + variable, directory, errno);
        } else if (index == 'C' - 'A') {
            root = OpenRoot(".");
        }
        found = root;
    }
    Tell(told);
    if (!found) errno = ENODEV;
    return found;
}

// A DOS name split into its drive and the '/'-joined components beneath the
// root ("" for the root itself).
struct DosPath {
    int drive = 'C' - 'A';
    std::string beneath;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool ParseDosName(const char* name, DosPath& out) {
    if (name == nullptr || *name == '\0') {
        errno = ENOENT;
        return false;
    }
    size_t length = ::strnlen(name, MaxDosName);
    if (length >= MaxDosName) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (IsSeparator(name[0]) && IsSeparator(name[1])) {  // UNC and device names name no drive
        errno = ENOENT;
        return false;
    }
    const char* p = name;
    if (name[1] == ':') {
        out.drive = DriveIndex(name[0]);
        if (out.drive < 0) {
            errno = ENOENT;
            return false;
        }
        p += 2;
    }
    out.beneath.clear();
    while (*p) {
        while (IsSeparator(*p)) ++p;
        const char* start = p;
        while (*p && !IsSeparator(*p)) ++p;
        if (p == start) break;
        if (!out.beneath.empty()) out.beneath += '/';
        out.beneath.append(start, p);
    }
    return true;
}

struct Resolved {
    RootPtr root;
    std::string beneath;
};

bool Resolve(const char* dosName, Resolved& out) {
    DosPath path;
    if (!ParseDosName(dosName, path)) return false;
    out.root = RootOf(path.drive);
    if (!out.root) return false;
    out.beneath = path.beneath.empty() ? "." : std::move(path.beneath);
    return true;
}

int OpenAt2(int directory, const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// Opens the parent of the last component beneath the root and hands back the
// last component, which must name an entry (not "." or "..").
int OpenParent(const Resolved& resolved, std::string& last) {
    const std::string& path = resolved.beneath;
    size_t slash = path.rfind('/');
    last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last == "." || last == "..") {
        errno = EINVAL;
        return -1;
    }
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    return OpenAt2(resolved.root->fd, parent.c_str(), O_PATH | O_DIRECTORY, 0);
}

}  // namespace

namespace drives {

int OpenBeneath(const char* dosName, int flags, mode_t mode) {
    Resolved resolved;
    if (!Resolve(dosName, resolved)) return -1;
    return OpenAt2(resolved.root->fd, resolved.beneath.c_str(), flags, mode);
}

int UnlinkBeneath(const char* dosName) {
    Resolved resolved;
    if (!Resolve(dosName, resolved)) return -1;
    std::string last;
    int parent = OpenParent(resolved, last);
    if (parent < 0) return -1;
    int result = ::unlinkat(parent, last.c_str(), 0);
    int saved = errno;
    ::close(parent);
    errno = saved;
    return result;
}

int MkdirBeneath(const char* dosName, mode_t mode) {
    Resolved resolved;
    if (!Resolve(dosName, resolved)) return -1;
    std::string last;
    int parent = OpenParent(resolved, last);
    if (parent < 0) return -1;
    int result = ::mkdirat(parent, last.c_str(), mode);
    int saved = errno;
    ::close(parent);
    errno = saved;
    return result;
}

}  // namespace drives

void ResetDrives() {
    DriveMap& map = Map();
    std::lock_guard<std::mutex> lock(map.mutex);
    for (RootPtr& root : map.roots) root.reset();
}

void ResetDriveMapForTests() {
    ResetDrives();
    DriveMap& map = Map();
    std::lock_guard<std::mutex> lock(map.mutex);
    map.reported.clear();
}

int MapDrive(char letter, const char* hostDirectory) {
    int index = DriveIndex(letter);
    if (index < 0) return 0;
    RootPtr root;
    DriveMap& map = Map();
    if (hostDirectory != nullptr) {
        root = OpenRoot(hostDirectory);
        if (!root) {
            int error = errno;
            std::string told;
            {
                std::lock_guard<std::mutex> lock(map.mutex);
                told = UnusableRootText(map, index, "OrbexMapDrive", hostDirectory, error);
            }
            Tell(told);
            errno = error;
            return 0;
        }
    }
    std::lock_guard<std::mutex> lock(map.mutex);
    map.roots[index] = std::move(root);
    return 1;
}

bool DosToHostPath(const char* dosName, char* out, size_t size) {
    Resolved resolved;
    if (out == nullptr || !Resolve(dosName, resolved)) return false;
    std::string path = resolved.root->hostPath;
    if (resolved.beneath != ".") path += (path == "/" ? "" : "/") + resolved.beneath;
    if (path.size() >= size) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace plat

extern "C" int OrbexMapDrive(char letter, const char* hostDirectory) {
    return plat::MapDrive(letter, hostDirectory);
}

extern "C" int OrbexDosToHostPath(const char* dosName, char* out, size_t size) {
    return plat::DosToHostPath(dosName, out, size) ? 1 : 0;
}
