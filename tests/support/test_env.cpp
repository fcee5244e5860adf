/*
 * Sets up special conditions for tests and reads back what the library left behind. The guards for
 * the file-size limit, the tmpfs, the immutable flag and the write permission change the system in
 * their constructors, note whether that worked, and undo it in their destructors only if it did.
 * Log text passes from ReadFile through LogLines and LogText into LogTextsWithRepeats. Message
 * boxes reach RecordingPresenter through a static callback, and a mutex guards the state it shares
 * with the test.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace testenv {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orbex-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer.
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form reports a failed removal instead of throwing out of a destructor.
    std::filesystem::remove_all(path_, ignored);
}

DriveC::DriveC() {
    if (!OrbexMapDrive('C', dir_.path().c_str())) ADD_FAILURE() << "cannot map C: to " << dir_.path();
}

LoweredFileSizeLimit::LoweredFileSizeLimit(unsigned long long bytes) {
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
    savedSoft_ = limit.rlim_cur;
    // Only the soft limit drops; with the hard limit untouched, an unprivileged process may raise
    // it again in the destructor.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

LoweredFileSizeLimit::~LoweredFileSizeLimit() {
    rlimit limit;
    if (!set_ || getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
    limit.rlim_cur = static_cast<rlim_t>(savedSoft_);
    setrlimit(RLIMIT_FSIZE, &limit);
}

namespace {

bool WriteProcFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an ID map in one write, so a short write counts as failure and is not
    // continued.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A mount namespace of this process's own, whose mounts never reach the
// namespace it came from.
bool EnterPrivateMountNamespace() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return false;
    } else {
        // Read before unshare: in the new user namespace the IDs show as the overflow ID until the
        // maps are written.
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // An unprivileged process may write gid_map only once setgroups is denied, hence the
        // order. For uid 1000 the map is "0 1000 1": one ID, 0 inside and 1000 outside.
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // The new namespace inherits shared propagation from the old one, so mounts would still spread
    // without this.
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool SetImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The set call replaces all the flags, so the current ones are read first and kept.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

SmallFileSystem::SmallFileSystem(unsigned long long bytes) {
    if (!EnterPrivateMountNamespace()) return;
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
    // Runs before dir_ is destroyed, so TempDir removes a plain directory. MNT_DETACH succeeds
    // even while files on the mount are open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

ImmutableFlag::ImmutableFlag(const std::string& path) : path_(path) { set_ = SetImmutable(path, true); }

ImmutableFlag::~ImmutableFlag() {
    if (set_) SetImmutable(path_, false);
}

WithoutWritePermission::WithoutWritePermission(const std::string& path) : path_(path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return;
    savedMode_ = status.st_mode & 07777;
    // Clears the write bits for owner, group and others: 0644 becomes 0444.
    set_ = ::chmod(path.c_str(), savedMode_ & ~0222u) == 0;
}

WithoutWritePermission::~WithoutWritePermission() {
    if (set_) ::chmod(path_.c_str(), savedMode_);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // A file that cannot be opened gives an empty string, so a missing log reads as no lines.
    bytes << in.rdbuf();
    return bytes.str();
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> LogLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string all = ReadFile(path);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(all.substr(start));
            break;
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Without a final LF, start becomes size + 1 and the loop ends.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string LogText(const std::string& line) { return line.size() >= 20 ? line.substr(20) : std::string(); }

std::vector<std::string> LogTextsWithRepeats(const std::string& path) {
    std::vector<std::string> texts;
    for (const std::string& line : LogLines(path)) {
        std::string text = LogText(line);
        unsigned long repeats = 0;
        char end = 0;
        // The %c makes the result 2 when text follows "times", so such a line stays ordinary text.
        // "A" and then "Last message repeated 2 times" give three "A"s; a repeat line with nothing
        // before it is kept as text.
        if (std::sscanf(text.c_str(), "Last message repeated %lu times%c", &repeats, &end) == 1 && !texts.empty())
            texts.insert(texts.end(), repeats, texts.back());
        else
            texts.push_back(text);
    }
    return texts;
}

struct RecordingPresenter::State {
    std::mutex mutex;
    std::vector<RecordedBox> boxes;
    int answer;
    void (*hook)(void*) = nullptr;
    void* hookContext = nullptr;
};

RecordingPresenter::RecordingPresenter(int answer) : state_(new State) {
    state_->answer = answer;
    OrbexSetBoxPresenter(&RecordingPresenter::Present, this);
}

RecordingPresenter::~RecordingPresenter() {
    // Unregistered before the state is deleted, since Present uses it.
    OrbexSetBoxPresenter(nullptr, nullptr);
    delete state_;
}

std::vector<RecordedBox> RecordingPresenter::boxes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->boxes;
}

void RecordingPresenter::setAnswer(int answer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->answer = answer;
}

void RecordingPresenter::onShow(void (*hook)(void*), void* context) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hook = hook;
    state_->hookContext = context;
}

int RecordingPresenter::Present(void* self, HWND owner, const char* text, const char* caption, UINT style) {
    auto* presenter = static_cast<RecordingPresenter*>(self);
    void (*hook)(void*);
    void* hookContext;
    int answer;
    {
        std::lock_guard<std::mutex> lock(presenter->state_->mutex);
        presenter->state_->boxes.push_back({owner, text ? text : "", caption ? caption : "", style});
        hook = presenter->state_->hook;
        hookContext = presenter->state_->hookContext;
        answer = presenter->state_->answer;
    }
    // Called with the mutex released, so the hook may call boxes() or setAnswer() without
    // deadlock. It already finds this box recorded, but a new answer applies from the next box on.
    if (hook) hook(hookContext);
    return answer;
}

}  // namespace testenv
