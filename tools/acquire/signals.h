// SIGINT and SIGTERM for orbex-acquire: taken on a thread of their own, so
// that the first can wake the message loop with a message at once (a signal
// handler may do little more than set a flag, and the loop waits on the
// library's queue, not on anything a handler could touch), and the second
// ends the program at once, by that signal.
#pragma once

#include <functional>
#include <thread>

namespace acquire {

class SignalWatcher {
public:
    SignalWatcher() = default;
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;
    // Stops watching; signals stay blocked, so one that comes later waits.
    ~SignalWatcher();

    // Blocks SIGINT and SIGTERM in the calling thread, and so in every
    // thread started after it (call it before any other thread starts), and
    // watches for them: onFirst runs on the watching thread for the first,
    // with the signal's number. False, with errno, when the watch cannot be
    // set up; the signals are then left as they were.
    bool Start(std::function<void(int signal)> onFirst);

private:
    void Watch();
    std::function<void(int)> onFirst_;
    int signalFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace acquire
