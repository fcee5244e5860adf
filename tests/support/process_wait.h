// Waiting on what another process does, by the kernel's events rather than
// by sleeping: a file it writes (inotify on the file's directory) and its
// exit (a pidfd). Each wait has a generous limit that only a hang reaches.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/retry.h"
#include "support/test_env.h"

namespace testenv {

namespace detail {

inline int MsLeft(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace detail

// Waits until ready(the file's contents) holds, looking again each time a
// file of its directory is written, closed, made or renamed into place.
inline bool AwaitFileText(const std::string& path, const std::function<bool(const std::string&)>& ready,
                          std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    const std::string directory = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, directory.empty() ? "." : directory.c_str(),
                                       IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
        if (watch >= 0) close(watch);
        return RetryUntil([&] { return ready(ReadFile(path)); }, patience);  // no inotify here
    }
    bool done = false;
    for (;;) {
        if (ready(ReadFile(path))) {
            done = true;
            break;
        }
        pollfd entry{watch, POLLIN, 0};
        int left = detail::MsLeft(until);
        if (left == 0 || poll(&entry, 1, left) <= 0) {
            done = ready(ReadFile(path));
            break;
        }
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
    }
    close(watch);
    return done;
}

// Waits for the child pid to end and reaps it; *status as waitpid gives it.
// False (the child left running) when it has not ended within patience.
inline bool AwaitExit(pid_t pid, int* status, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (exited >= 0) {
        pollfd entry{exited, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(patience.count()));
        close(exited);
        if (ready <= 0) return false;
        return waitpid(pid, status, 0) == pid;
    }
    // A kernel without pidfds: the child's state is looked at again and again.
    return RetryUntil([&] { return waitpid(pid, status, WNOHANG) == pid; }, patience);
}

}  // namespace testenv
