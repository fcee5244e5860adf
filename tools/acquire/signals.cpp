/*
 * Reads blocked signals from a descriptor instead of handling them. Start blocks them, opens that
 * descriptor and a second one for stopping, then starts Watch, which polls both. The destructor
 * writes to the second and joins the thread.
 */
#include "signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace acquire {
namespace {

sigset_t Watched() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Ends the process by the signal, as if it had never been caught.
[[noreturn]] void DieBy(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    // The thread inherited a mask that blocks the signal, so without this raise would leave it
    // pending and return.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);
}

}  // namespace

bool SignalWatcher::Start(std::function<void(int)> onFirst) {
    sigset_t set = Watched();
    sigset_t old;
    if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return false;
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || stopFd_ < 0) {
        // Kept because the cleanup calls may overwrite errno, which the caller reads.
        int error = errno;
        if (signalFd_ >= 0) close(signalFd_);
        if (stopFd_ >= 0) close(stopFd_);
        signalFd_ = stopFd_ = -1;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        errno = error;
        return false;
    }
    onFirst_ = std::move(onFirst);
    thread_ = std::thread([this] { Watch(); });
    return true;
}

void SignalWatcher::Watch() {
    bool seenOne = false;
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the signal, so once a stop is seen no further signal is acted on.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        int signal = static_cast<int>(info.ssi_signo);
        if (seenOne) DieBy(signal);
        seenOne = true;
        onFirst_(signal);
    }
}

SignalWatcher::~SignalWatcher() {
    // Not joinable when Start was not called or failed; there is then nothing open to close.
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    // The descriptors may be closed only after this, as Watch still polls them until it returns.
    thread_.join();
    close(signalFd_);
    close(stopFd_);
}

}  // namespace acquire
