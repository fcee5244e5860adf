// A bound on a call that must not hang. A call that has hung cannot be taken
// back, so when the bound passes the guard reports it, kills the processes
// the test asked it to, and ends the test process with a failure; the test
// itself never times anything else. The guard also measures how long the
// call took, for the record.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testenv {

// Generous: the calls it guards take milliseconds when nothing is wrong.
constexpr std::chrono::seconds kHangBound{10};

class HangGuard {
public:
    explicit HangGuard(std::string what, std::chrono::milliseconds bound = kHangBound)
        : what_(std::move(what)), start_(std::chrono::steady_clock::now()) {
        watcher_ = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, bound, [this] { return done_; })) return;
            std::fprintf(stderr, "FAILED: %s did not return within %lld ms\n", what_.c_str(),
                         static_cast<long long>(bound.count()));
            std::fflush(stdout);
            std::fflush(stderr);
            KillVictims();
            ::_exit(1);
        });
    }
    ~HangGuard() { Done(); }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

    // The call has returned: disarms the guard. Milliseconds since it began.
    double Done() {
        if (watcher_.joinable()) {
            elapsed_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            changed_.notify_all();
            watcher_.join();
        }
        return elapsed_;
    }

    // A process to kill before a hung test ends itself (a server it started).
    static void KillOnHang(pid_t pid) {
        std::lock_guard<std::mutex> lock(VictimsMutex());
        Victims().push_back(pid);
    }
    static void ForgetOnHang(pid_t pid) {
        std::lock_guard<std::mutex> lock(VictimsMutex());
        std::erase(Victims(), pid);
    }

private:
    static std::mutex& VictimsMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<pid_t>& Victims() {
        static std::vector<pid_t> pids;
        return pids;
    }
    static void KillVictims() {
        std::lock_guard<std::mutex> lock(VictimsMutex());
        for (pid_t pid : Victims()) ::kill(pid, SIGKILL);
    }

    std::string what_;
    std::chrono::steady_clock::time_point start_;
    double elapsed_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread watcher_;
};

// An observed latency, for the record only: printed on the test's output.
inline void RecordLatency(const std::string& what, double milliseconds) {
    std::printf("[ latency  ] %s: %.2f ms\n", what.c_str(), milliseconds);
    std::fflush(stdout);
}

}  // namespace testenv
