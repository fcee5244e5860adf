// Small helpers every suite uses: a temporary directory mapped as drive C:,
// whole-file reads, and a presenter that records message boxes.
#pragma once

#include <string>
#include <vector>

#include "orbex_host.h"

namespace testenv {

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A temporary directory mapped as drive C: for the lifetime of the object (the
// logs C:\AiError.Log and C:\AiTrace.Log land in it).
class DriveC {
public:
    DriveC();
    const std::string& root() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
};

// The process's soft file-size limit (RLIMIT_FSIZE) lowered to `bytes` for
// the lifetime of the object; set() is false when it could not be lowered.
class LoweredFileSizeLimit {
public:
    explicit LoweredFileSizeLimit(unsigned long long bytes);
    ~LoweredFileSizeLimit();
    LoweredFileSizeLimit(const LoweredFileSizeLimit&) = delete;
    LoweredFileSizeLimit& operator=(const LoweredFileSizeLimit&) = delete;
    bool set() const { return set_; }

private:
    unsigned long long savedSoft_ = 0;
    bool set_ = false;
};

// A tmpfs of `bytes` on a fresh directory, mounted in a mount namespace of
// this process alone (inside a new user namespace when not root), so that
// nothing stays mounted once the process ends. Only a process with one thread
// can enter the namespaces: make it before the link starts its thread.
// mounted() is false where that is not allowed.
class SmallFileSystem {
public:
    explicit SmallFileSystem(unsigned long long bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// The immutable flag (chattr +i) on the file or directory at `path` for the
// lifetime of the object: it cannot be changed or removed, nor a directory's
// entries. Needs root (CAP_LINUX_IMMUTABLE); set() is false without it.
class ImmutableFlag {
public:
    explicit ImmutableFlag(const std::string& path);
    ~ImmutableFlag();
    ImmutableFlag(const ImmutableFlag&) = delete;
    ImmutableFlag& operator=(const ImmutableFlag&) = delete;
    bool set() const { return set_; }

private:
    std::string path_;
    bool set_ = false;
};

// The write permission taken from `path` for the lifetime of the object.
// Root ignores permissions: a test that relies on this skips as root.
class WithoutWritePermission {
public:
    explicit WithoutWritePermission(const std::string& path);
    ~WithoutWritePermission();
    WithoutWritePermission(const WithoutWritePermission&) = delete;
    WithoutWritePermission& operator=(const WithoutWritePermission&) = delete;
    bool set() const { return set_; }

private:
    std::string path_;
    unsigned savedMode_ = 0;
    bool set_ = false;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Lines of a log, each with its CR LF removed.
std::vector<std::string> LogLines(const std::string& path);
// Text split at each LF (the LF not kept; a last line without one still counts).
std::vector<std::string> SplitLines(const std::string& text);
// The text of a log line after the "MM/DD/YY HH:MM:SS - " prefix.
std::string LogText(const std::string& line);
// The texts of a log's lines, each "Last message repeated N times" given as
// N more copies of the line before it.
std::vector<std::string> LogTextsWithRepeats(const std::string& path);

struct RecordedBox {
    HWND owner;
    std::string text;
    std::string caption;
    UINT style;
};

// Installs itself as the box presenter; answers every box with `answer`
// (OK by default) and keeps what was shown.
class RecordingPresenter {
public:
    explicit RecordingPresenter(int answer = OrbexIdOk);
    ~RecordingPresenter();
    std::vector<RecordedBox> boxes() const;
    void setAnswer(int answer);
    // Called while a box is up, on the thread that shows it.
    void onShow(void (*hook)(void* context), void* context);

private:
    static int Present(void* self, HWND owner, const char* text, const char* caption, UINT style);
    struct State;
    State* state_;
};

}  // namespace testenv
