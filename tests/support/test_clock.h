// Driving the library's test clock from a test: waiting until a thread is
// blocked in a timed wait of the library (exactly, through the clock's
// registry of waits, not by sleeping), and advancing the clock when it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace testclock {

// Generous: only a hang should ever reach it.
constexpr std::chrono::milliseconds kPatience{20000};

inline bool Named(const plat::ClockWaiter& waiter, const char* what) {
    return what == nullptr || std::strcmp(waiter.what, what) == 0;
}

// Waits until a wait named what (any, for null) of thread (any, for the
// default id) is blocked on the test clock, having blocked after the serial
// after (plat::ClockBlockSerial). The serial of that block; 0 when none came
// within patience.
inline uint64_t AwaitBlocked(const char* what, uint64_t after = 0, std::thread::id thread = {},
                             std::chrono::milliseconds patience = kPatience) {
    uint64_t serial = 0;
    plat::AwaitClockWaiters(
        [&](const std::vector<plat::ClockWaiter>& waiters) {
            for (const plat::ClockWaiter& waiter : waiters) {
                if (!waiter.blocked || waiter.blockSerial <= after || !Named(waiter, what)) continue;
                if (thread != std::thread::id{} && waiter.thread != thread) continue;
                serial = waiter.blockSerial;
                return true;
            }
            return false;
        },
        patience);
    return serial;
}

// Waits until count waits named what are blocked on the test clock at once.
inline bool AwaitBlockedCount(const char* what, size_t count, std::chrono::milliseconds patience = kPatience) {
    return plat::AwaitClockWaiters(
        [&](const std::vector<plat::ClockWaiter>& waiters) {
            size_t blocked = 0;
            for (const plat::ClockWaiter& waiter : waiters) blocked += waiter.blocked && Named(waiter, what);
            return blocked >= count;
        },
        patience);
}

// Advances the test clock by each step in turn, each once the thread that
// made this object is blocked (anew) in a wait named what: for a test whose
// own thread makes the timed call. Done() tells whether every step was taken.
class StepsWhenBlocked {
public:
    StepsWhenBlocked(const char* what, std::vector<std::chrono::milliseconds> steps)
        : what_(what), steps_(std::move(steps)), waiter_(std::this_thread::get_id()),
          after_(plat::ClockBlockSerial()), thread_([this] { Run(); }) {}
    ~StepsWhenBlocked() { Done(); }
    StepsWhenBlocked(const StepsWhenBlocked&) = delete;
    StepsWhenBlocked& operator=(const StepsWhenBlocked&) = delete;

    bool Done() {
        if (thread_.joinable()) thread_.join();
        return taken_ == steps_.size();
    }

private:
    void Run() {
        for (std::chrono::milliseconds step : steps_) {
            after_ = AwaitBlocked(what_, after_, waiter_);
            if (after_ == 0) return;
            plat::AdvanceTestClockMs(step.count());
            ++taken_;
        }
    }

    const char* what_;
    std::vector<std::chrono::milliseconds> steps_;
    std::thread::id waiter_;
    uint64_t after_;
    size_t taken_ = 0;
    std::thread thread_;
};

// On a test clock whose timers run (plat::TestTime::TimersRunning), ends
// every pause of the library at once, as soon as it blocks, by advancing the
// clock to the pause's end: for long runs in which the library's pauses after
// a not-ready read would only make the run idle.
class PauseSkipper {
public:
    PauseSkipper() : thread_([this] { Run(); }) {}
    ~PauseSkipper() {
        stop_.store(true);
        plat::AdvanceTestClockMs(0);  // a change of the clock: the watch looks again
        thread_.join();
    }
    PauseSkipper(const PauseSkipper&) = delete;
    PauseSkipper& operator=(const PauseSkipper&) = delete;
    int skipped() const { return skipped_.load(); }

private:
    void Run() {
        uint64_t after = 0;
        while (!stop_.load()) {
            std::optional<plat::MonotonicTime> end;
            plat::AwaitClockWaiters(
                [&](const std::vector<plat::ClockWaiter>& waiters) {
                    if (stop_.load()) return true;
                    for (const plat::ClockWaiter& waiter : waiters) {
                        if (!waiter.blocked || waiter.blockSerial <= after || !Named(waiter, "pause")) continue;
                        after = waiter.blockSerial;
                        end = waiter.deadline;
                        return true;
                    }
                    return false;
                },
                std::chrono::hours(24));
            if (!end) continue;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - plat::MonotonicNow());
            plat::AdvanceTestClockMs(left.count() > 0 ? left.count() : 0);
            skipped_.fetch_add(1);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> skipped_{0};
    std::thread thread_;
};

}  // namespace testclock
