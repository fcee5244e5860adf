// Speed of the command channel on the test board.
//
// CommandLatency: AiQueueCommand on an idle link, the board answering at once,
// until AiMsgResponse reaches the window procedure through the calling
// thread's message loop. The baseline is the link's bare round trip in the
// same run: LorqSendCmd, the same answer, until the receive thread has taken
// it and is blocked in its next read. The two alternate, one of each per
// iteration, first one then the other; the counters give their medians and
// the ratio command / bare.
//
// TickPeriod: queued commands leave one per tick (the board answers each 5 ms
// after it was sent, so a tick never finds the next answer in already). The
// time between the sends, over 200 ticks of the event timer, beside 200 ticks
// of a bare platform thread timer of the same period; measured in segments of
// 50 ticks that alternate between the two.
//
// IdleTimer: the event timer running with nothing to send and a window for
// the heartbeat, the thread in its message loop; the process's CPU time from
// getrusage as a percentage of one core, beside the same loop with no timer,
// in alternating segments.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::Fail;
using testbackend::Bytes;

constexpr int BenchCommand = 7;
constexpr int TickMs = 50;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// What the window procedure saw: how many responses, and when the last came.
struct Responses {
    std::atomic<int> count{0};
    std::atomic<int> lastStatus{-1};
    Clock::time_point last{};
};
Responses responses;

LRESULT ResponseProc(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == AiMsgResponse && wParam == BenchCommand) {
        responses.last = Clock::now();
        responses.lastStatus = OrbexReadResponseRecord(lParam).status;
        responses.count.fetch_add(1);
    }
    return 0;
}

// The shared installed link, for the response window, with the server
// marked installed so that commands may be queued.
class InstalledLink : public benchsupport::InstalledLink {
public:
    InstalledLink() : benchsupport::InstalledLink(&ResponseProc) { AiSetServerStatus(1, 0); }
    ~InstalledLink() { AiSetServerStatus(0, 0); }
    InstalledLink(const InstalledLink&) = delete;
    InstalledLink& operator=(const InstalledLink&) = delete;

    // The board answers every host command with status 0 as soon as it is written.
    void AnswerAtOnce() {
        board().OnWrite([this](const Bytes& block) {
            if (block.size() == 4 && block[0] == CommandChannel) board().FeedNormal(CommandChannel, 0, 0);
        });
    }
};

// Runs this thread's message loop until done() holds or the limit passes.
template <typename Done>
void PumpUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    Clock::time_point giveUp = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > giveUp) Fail("timed out waiting in the message loop");
        OrbexPumpMessages(TickMs);
    }
}

// ---- Latency ------------------------------------------------------------------

// One command through the queue to the window procedure; seconds.
double CommandOnce(InstalledLink& link) {
    int before = responses.count.load();
    Clock::time_point start = Clock::now();
    if (AiQueueCommand(BenchCommand, 0, nullptr, nullptr) != 1) Fail("command refused");
    OrbexMsg msg;
    while (responses.count.load() == before) {
        if (!OrbexGetMessage(&msg, nullptr, 0, 0)) Fail("quit in the message loop");
        OrbexDispatchMessage(&msg);
    }
    double elapsed = Seconds(responses.last - start);
    if (responses.lastStatus.load() != 0) Fail("unexpected response status");
    // Idle again before the next: receive thread back in its read.
    if (!link.board().WaitUntilReadBlocked()) Fail("receive thread did not come back");
    return elapsed;
}

// The link alone: the same command and answer, until the receive thread has
// taken the answer and reads again; seconds.
double BareOnce(InstalledLink& link) {
    Clock::time_point start = Clock::now();
    if (LorqSendCmd(CommandChannel, BenchCommand, 0, nullptr, 0, nullptr) != 0) Fail("bare send refused");
    if (!link.board().WaitUntilReadBlocked()) Fail("no answer on the bare link");
    double elapsed = Seconds(Clock::now() - start);
    if (LorqCmdReady() != 1) Fail("bare answer not taken");
    return elapsed;
}

void CommandLatency(benchmark::State& state) {
    InstalledLink link;
    AiRegisterEventPostBack(link.window(), BenchCommand, nullptr, 0);
    link.AnswerAtOnce();
    for (int i = 0; i < 50; ++i) {  // warm both paths
        CommandOnce(link);
        BareOnce(link);
    }
    std::vector<double> command;
    std::vector<double> bare;
    bool commandFirst = true;
    for (auto _ : state) {
        double c;
        if (commandFirst) {
            c = CommandOnce(link);
            bare.push_back(BareOnce(link));
        } else {
            bare.push_back(BareOnce(link));
            c = CommandOnce(link);
        }
        commandFirst = !commandFirst;
        command.push_back(c);
        state.SetIterationTime(c);
    }
    double commandUs = Median(command) * 1e6;
    double bareUs = Median(bare) * 1e6;
    state.counters["command_us"] = commandUs;
    state.counters["bare_link_us"] = bareUs;
    state.counters["ratio"] = bareUs > 0 ? commandUs / bareUs : 0;
}
BENCHMARK(CommandLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// ---- Tick period --------------------------------------------------------------

// Answers each host command a few milliseconds after it was written, from a
// thread of its own, so that the tick that sent it has ended first.
class DelayedAnswerer {
public:
    explicit DelayedAnswerer(testbackend::TestBoard& board) : board_(board), thread_([this] { Run(); }) {}
    ~DelayedAnswerer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    DelayedAnswerer(const DelayedAnswerer&) = delete;
    DelayedAnswerer& operator=(const DelayedAnswerer&) = delete;

    // Called on the writing thread for every command written.
    void Written() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sendTimes_.push_back(Clock::now());
            ++owed_;
        }
        changed_.notify_one();
    }
    std::vector<Clock::time_point> SendTimes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sendTimes_;
    }
    void ClearSendTimes() {
        std::lock_guard<std::mutex> lock(mutex_);
        sendTimes_.clear();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || owed_ > 0; });
            if (stop_) return;
            --owed_;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            board_.FeedNormal(CommandChannel, 0, 0);
            lock.lock();
        }
    }

    testbackend::TestBoard& board_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> sendTimes_;
    int owed_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// Keeps the queue stocked: every response queues the command again.
LRESULT RequeueProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == AiMsgResponse && wParam == BenchCommand) AiQueueCommand(BenchCommand, 0, nullptr, nullptr);
    return ResponseProc(window, message, wParam, lParam);
}

// Milliseconds between consecutive times.
std::vector<double> Intervals(const std::vector<Clock::time_point>& times) {
    std::vector<double> out;
    for (size_t i = 1; i < times.size(); ++i) out.push_back(Seconds(times[i] - times[i - 1]) * 1e3);
    return out;
}

// Event-timer ticks: the sends of one segment of ticks ticks.
std::vector<double> CommandTickSegment(InstalledLink& link, DelayedAnswerer& answerer, HWND requeue, int ticks) {
    if (AiInstallControlEventProc() != 1) Fail("event timer not installed");
    AiRegisterEventPostBack(requeue, BenchCommand, nullptr, 0);
    answerer.ClearSendTimes();
    PumpUntil([&] { return answerer.SendTimes().size() >= static_cast<size_t>(ticks) + 1; });
    AiRemoveControlEventProc();
    (void)link;
    return Intervals(answerer.SendTimes());
}

std::vector<Clock::time_point> bareTicks;
void BareTickProc(HWND, UINT, uintptr_t, uint32_t) { bareTicks.push_back(Clock::now()); }

std::vector<double> BareTickSegment(int ticks) {
    bareTicks.clear();
    uintptr_t id = OrbexSetTimer(nullptr, 0, TickMs, BareTickProc);
    if (id == 0) Fail("no bare timer");
    PumpUntil([&] { return bareTicks.size() >= static_cast<size_t>(ticks) + 1; });
    OrbexKillTimer(nullptr, id);
    return Intervals(bareTicks);
}

void TickPeriod(benchmark::State& state) {
    constexpr int Segments = 4;
    constexpr int TicksPerSegment = 50;
    InstalledLink link;
    DelayedAnswerer answerer(link.board());
    link.board().OnWrite([&](const Bytes& block) {
        if (block.size() == 4 && block[0] == CommandChannel) answerer.Written();
    });
    HWND requeue = OrbexCreateWindow(&RequeueProc, nullptr);
    // One command out at once, a few behind it.
    for (int i = 0; i < 4; ++i) AiQueueCommand(BenchCommand, 0, nullptr, nullptr);

    std::vector<double> command;
    std::vector<double> bare;
    for (auto _ : state) {
        for (int segment = 0; segment < Segments; ++segment) {
            bool bareFirst = segment % 2 == 0;
            auto first = bareFirst ? BareTickSegment(TicksPerSegment)
                                   : CommandTickSegment(link, answerer, requeue, TicksPerSegment);
            auto second = bareFirst ? CommandTickSegment(link, answerer, requeue, TicksPerSegment)
                                    : BareTickSegment(TicksPerSegment);
            auto& firstList = bareFirst ? bare : command;
            auto& secondList = bareFirst ? command : bare;
            firstList.insert(firstList.end(), first.begin(), first.end());
            secondList.insert(secondList.end(), second.begin(), second.end());
        }
    }
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
    };
    auto worst = [](const std::vector<double>& v) {
        double w = 0;
        for (double x : v) w = std::max(w, std::abs(x - TickMs));
        return w;
    };
    state.counters["ticks"] = static_cast<double>(command.size());
    state.counters["command_period_ms"] = mean(command);
    state.counters["command_median_ms"] = Median(command);
    state.counters["command_worst_dev_ms"] = worst(command);
    state.counters["bare_period_ms"] = mean(bare);
    state.counters["bare_median_ms"] = Median(bare);
    state.counters["bare_worst_dev_ms"] = worst(bare);
    state.counters["ratio"] = mean(bare) > 0 ? mean(command) / mean(bare) : 0;
    link.board().OnWrite(nullptr);
    OrbexDestroyWindow(requeue);
}
BENCHMARK(TickPeriod)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(1);

// ---- Idle timer ---------------------------------------------------------------

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct CpuUse {
    double wall = 0;
    double process = 0;
    double thread = 0;
};

// Runs this thread's message loop for span and adds what it cost.
void IdleLoop(std::chrono::milliseconds span, CpuUse& use) {
    double processBefore = CpuSeconds(RUSAGE_SELF);
    double threadBefore = CpuSeconds(RUSAGE_THREAD);
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + span;
    for (Clock::time_point now = start; now < end; now = Clock::now()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        OrbexPumpMessages(static_cast<int>(std::max<int64_t>(left, 1)));
    }
    use.wall += Seconds(Clock::now() - start);
    use.process += CpuSeconds(RUSAGE_SELF) - processBefore;
    use.thread += CpuSeconds(RUSAGE_THREAD) - threadBefore;
}

std::atomic<int> heartbeats{0};
LRESULT HeartbeatProc(HWND, UINT message, WPARAM wParam, LPARAM) {
    if (message == AiMsgResponse && wParam == 0) heartbeats.fetch_add(1);
    return 0;
}

void IdleTimer(benchmark::State& state) {
    constexpr auto Segment = std::chrono::milliseconds(4000);
    InstalledLink link;
    HWND heart = OrbexCreateWindow(&HeartbeatProc, nullptr);
    CpuUse withTimer;
    CpuUse without;
    for (auto _ : state) {
        for (int segment = 0; segment < 2; ++segment) {
            if (AiInstallControlEventProc() != 1) Fail("event timer not installed");
            AiRegisterEventPostBack(heart, 0, nullptr, 0);
            IdleLoop(Segment, withTimer);
            AiRemoveControlEventProc();
            IdleLoop(Segment, without);
        }
        state.SetIterationTime(withTimer.wall);
    }
    if (heartbeats.load() == 0) Fail("no heartbeat while the timer ran");
    state.counters["timer_process_core_percent"] = withTimer.process / withTimer.wall * 100;
    state.counters["timer_thread_core_percent"] = withTimer.thread / withTimer.wall * 100;
    state.counters["no_timer_process_core_percent"] = without.process / without.wall * 100;
    state.counters["heartbeats_per_s"] = heartbeats.load() / withTimer.wall;
    OrbexDestroyWindow(heart);
}
BENCHMARK(IdleTimer)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
