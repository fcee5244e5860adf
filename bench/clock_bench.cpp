// The platform clock on the real clock costs nothing over the standard
// library it stands on.
//
// EventHandOff: two threads hand a turn back and forth through the library's
// manual-reset events, each waiting with a time-out (plat::ClockWait under
// the hood), against the same hand-off through events built straight on a
// mutex, a condition variable and wait_for.
//
// ClockRead: plat::MonotonicNow against std::chrono::steady_clock::now.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int BatchSize = 256;
constexpr int PatienceMs = 60000;  // never reached: every wait ends on its event

// A manual-reset event on the standard library alone, as the library's was
// before its waits went through the platform clock.
class BareEvent {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = false;
    }
    bool WaitFor(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A thread that answers each turn at once: it waits for ping, clears it and
// sets pong.
template <typename Event>
class HandOff {
public:
    HandOff() : echo_([this] { Echo(); }) {}
    ~HandOff() {
        stop_ = true;
        ping_.Set();
        echo_.join();
    }
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    void Once() {
        ping_.Set();
        if (!pong_.WaitFor(PatienceMs)) benchsupport::Fail("the echo thread did not answer");
        pong_.Reset();
    }

private:
    void Echo() {
        for (;;) {
            if (!ping_.WaitFor(PatienceMs)) benchsupport::Fail("no turn came");
            ping_.Reset();
            if (stop_) return;
            pong_.Set();
        }
    }

    Event ping_;
    Event pong_;
    std::atomic<bool> stop_{false};
    std::thread echo_;
};

template <typename Exchange>
double TimeBatch(Exchange& exchange) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < BatchSize; ++i) exchange.Once();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void EventHandOff(benchmark::State& state) {
    if (plat::TestClockActive()) benchsupport::Fail("the real clock is not in use");
    HandOff<plat::ManualResetEvent> library;
    HandOff<BareEvent> bare;
    TimeBatch(library);  // warm both paths
    TimeBatch(bare);
    benchsupport::InterleavedSeconds seconds = benchsupport::RunInterleaved(
        state, [&] { return TimeBatch(library); }, [&] { return TimeBatch(bare); });
    double turns = static_cast<double>(state.iterations()) * BatchSize;
    state.counters["library_us"] = seconds.variant / turns * 1e6;
    state.counters["bare_us"] = seconds.baseline / turns * 1e6;
    state.counters["ratio"] = seconds.baseline > 0 ? seconds.variant / seconds.baseline : 0;
    state.SetLabel("time: one batch of 256 hand-offs through the library's events");
}
BENCHMARK(EventHandOff)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(9)
    ->ReportAggregatesOnly(true);

constexpr int Reads = 4096;

template <typename Read>
double TimeReads(Read read) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < Reads; ++i) benchmark::DoNotOptimize(read());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void ClockRead(benchmark::State& state) {
    if (plat::TestClockActive()) benchsupport::Fail("the real clock is not in use");
    auto library = [] { return plat::MonotonicNow(); };
    auto bare = [] { return Clock::now(); };
    benchsupport::InterleavedSeconds seconds = benchsupport::RunInterleaved(
        state, [&] { return TimeReads(library); }, [&] { return TimeReads(bare); });
    double reads = static_cast<double>(state.iterations()) * Reads;
    state.counters["library_ns"] = seconds.variant / reads * 1e9;
    state.counters["bare_ns"] = seconds.baseline / reads * 1e9;
    state.counters["ratio"] = seconds.baseline > 0 ? seconds.variant / seconds.baseline : 0;
    state.SetLabel("time: 4096 reads of plat::MonotonicNow");
}
BENCHMARK(ClockRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
