// Speed of the link on the test board.
//
// RoundTrip: one 4-byte request from the AI (kernel close-all, no file open)
// goes through the test backend, the receive thread, dispatch and the kernel
// handler, which answers with a 4-byte normal packet. The baseline is a bare
// hand-off between two threads over a mutex and condition variables, the same
// two wake-ups a round trip needs. Each iteration runs a batch of both,
// alternating which goes first, so the two meet the same machine state; the
// counters give the time of each and the ratio link / bare.
//
// IdleLink: an installed link whose receive thread is blocked in a read, with
// nothing arriving, for 10 seconds; the process's CPU time from getrusage, as
// a percentage of one core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::Fail;
using benchsupport::InstalledLink;
using testbackend::Bytes;

constexpr int BatchSize = 64;
constexpr int CloseAllCommand = 1;

// One kernel request and its answer, [1, 0, 0, seed + 1]: the request's own
// checksum byte (2) seeds the answer's.
class KernelRoundTrip {
public:
    explicit KernelRoundTrip(InstalledLink& link)
        : board_(link.board()), request_(testbackend::NormalPacket(KernelChannel, CloseAllCommand, 0)) {}

    void Once() {
        board_.ClearWrites();
        board_.Feed(request_);
        if (!board_.WaitForWrites(1)) Fail("no answer to the kernel request");
    }

    // Checks the answer's bytes once, outside the timing.
    void Verify() {
        Once();
        Bytes expected = {KernelChannel, StatusOk, 0, static_cast<uint8_t>(request_.back() + KernelChannel)};
        if (board_.Writes().size() != 1 || board_.Writes()[0] != expected) Fail("unexpected answer bytes");
    }

private:
    testbackend::TestBoard& board_;
    Bytes request_;
};

// The baseline: a thread that answers each request at once, over the same
// kind of primitives as the test board (one mutex, condition variables).
class BareHandOff {
public:
    BareHandOff() : echo_([this] { Echo(); }) {}
    ~BareHandOff() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        requested_.notify_one();
        echo_.join();
    }
    BareHandOff(const BareHandOff&) = delete;
    BareHandOff& operator=(const BareHandOff&) = delete;

    void Once() {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t sent = ++requests_;
        requested_.notify_one();
        answered_.wait(lock, [&] { return answers_ == sent; });
    }

private:
    void Echo() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            requested_.wait(lock, [&] { return stop_ || requests_ != answers_; });
            if (stop_) return;
            answers_ = requests_;
            answered_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable requested_;
    std::condition_variable answered_;
    uint64_t requests_ = 0;
    uint64_t answers_ = 0;
    bool stop_ = false;
    std::thread echo_;
};

template <typename Exchange>
double TimeBatch(Exchange& exchange) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < BatchSize; ++i) exchange.Once();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void RoundTrip(benchmark::State& state) {
    InstalledLink link;
    KernelRoundTrip kernel(link);
    BareHandOff bare;
    kernel.Verify();
    for (int i = 0; i < BatchSize; ++i) {  // warm both paths
        kernel.Once();
        bare.Once();
    }

    benchsupport::InterleavedSeconds seconds =
        benchsupport::RunInterleaved(state, [&] { return TimeBatch(kernel); }, [&] { return TimeBatch(bare); });
    double linkSeconds = seconds.variant;
    double bareSeconds = seconds.baseline;
    double trips = static_cast<double>(state.iterations()) * BatchSize;
    state.counters["link_us"] = linkSeconds / trips * 1e6;
    state.counters["bare_us"] = bareSeconds / trips * 1e6;
    state.counters["ratio"] = bareSeconds > 0 ? linkSeconds / bareSeconds : 0;
    state.SetLabel("time: one batch of 64 link round trips");
}
BENCHMARK(RoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(9)
    ->ReportAggregatesOnly(true);

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void IdleLink(benchmark::State& state) {
    constexpr auto Idle = std::chrono::seconds(10);
    InstalledLink link;
    for (auto _ : state) {
        double cpuBefore = CpuSeconds();
        Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(Idle);
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = CpuSeconds() - cpuBefore;
        state.SetIterationTime(wall);
        state.counters["cpu_ms"] = cpu * 1e3;
        state.counters["core_percent"] = cpu / wall * 100;
    }
    if (link.board().PendingInput() != 0 || !link.board().WaitUntilReadBlocked(0))
        Fail("receive thread was not blocked in a read");
}
BENCHMARK(IdleLink)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
