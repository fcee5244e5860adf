// How long a link's removal takes, from AiInitialise(w, 0) (or
// LorqInstallFiler(nullptr, ...) where no start can be made) to its return,
// in the worst moment of each situation:
//   Idle             - the test board; the receive thread blocked in a read;
//   CommandInFlight  - the test board, which does not answer: one command
//                      outstanding and 127 queued behind it, all to be ended
//                      with ResultTimeout;
//   ReadErrorPause   - the test board; the receive thread in the 5 s pause
//                      after a read that failed with 21 (not ready);
//   SilentServer     - a Unix socket server that accepts and never answers;
//   StoppedServer    - orbex-aisim under SIGSTOP, after a boot, with a
//                      command outstanding (its firmware leaves command 40
//                      unanswered) and three queued;
//   StoppedServerWriting - the same, with a console character being written
//                      on another thread, blocked on the stopped server.
// Each iteration sets the situation up (not timed), times one removal, and
// times the baseline: a bare thread blocked in recv(2) on a socket pair,
// woken by shutdown(2) and joined, the least a removal must do. Which goes
// first changes each time. Every removal is checked (the link is gone, the
// commands got their results) before the next one.
//
// Reported in milliseconds: the median and the worst removal of the
// iterations, the same for the baseline, and the ratio of the medians. Goal:
// the worst removal under 100 ms in every situation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "image.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "orbex_sim.h"
#include "support/test_backend.h"
#include "support/test_env.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using benchsupport::Fail;

constexpr int Iterations = 50;
constexpr int SilentCommand = 40;
constexpr int QueuedCommand = 41;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts the results posted to it.
struct ResultWindow {
    ResultWindow() {
        window = OrbexCreateWindow(&ResultWindow::Proc, this);
        OrbexSetMainWindow(window);
        AiRegisterEventPostBack(window, SilentCommand, nullptr, 0);
        AiRegisterEventPostBack(window, QueuedCommand, nullptr, 0);
    }
    ~ResultWindow() {
        AiRegisterEventPostBack(nullptr, SilentCommand, nullptr, 0);
        AiRegisterEventPostBack(nullptr, QueuedCommand, nullptr, 0);
        OrbexSetMainWindow(nullptr);
        OrbexDestroyWindow(window);
    }
    // Handles what was posted; the number of ResultTimeout results among it.
    int TakeTimeouts() {
        timeouts = 0;
        OrbexPumpMessages(0);
        return timeouts;
    }
    static LRESULT Proc(HWND w, UINT message, WPARAM, LPARAM lParam) {
        auto* self = static_cast<ResultWindow*>(OrbexGetWindowUserData(w));
        if (self != nullptr && message == AiMsgResponse && OrbexReadResponseRecord(lParam).status == ResultTimeout)
            ++self->timeouts;
        return 0;
    }
    HWND window = nullptr;
    int timeouts = 0;
};

// Queues one command, which goes out at once and stays outstanding, and
// queued more behind it.
void CommandsInFlight(int queued) {
    static unsigned char buffers[128][LorqCommBufferSize];
    if (AiQueueCommand(SilentCommand, 0, nullptr, buffers[0]) != 1) Fail("the command was refused");
    for (int i = 0; i < queued; ++i) {
        if (AiQueueCommand(QueuedCommand, 0, nullptr, buffers[1 + i]) != 1) Fail("a queued command was refused");
    }
    if (AiOutstandingCommand() != 1) Fail("no command outstanding");
    if (AiGetCmdQueueLength(nullptr, nullptr, nullptr, 0) != queued) Fail("the commands were not queued");
}

// The baseline: a thread blocked in recv(2), woken by shutdown(2), joined.
double BareStop() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("no socket pair");
    std::atomic<bool> reading{false};
    std::thread reader([&] {
        char byte;
        reading.store(true);
        (void)!recv(fds[0], &byte, 1, 0);
    });
    while (!reading.load()) std::this_thread::yield();
    std::this_thread::sleep_for(1ms);  // into the recv
    Clock::time_point start = Clock::now();
    shutdown(fds[0], SHUT_RDWR);
    reader.join();
    double took = Since(start);
    close(fds[0]);
    close(fds[1]);
    return took;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs removal (one set-up and timed removal, returning its seconds) and the
// baseline in turn, and reports both.
template <typename Removal>
void Measure(benchmark::State& state, Removal removal) {
    removal();  // first-time costs of the process (threads, the exit handler) left out
    BareStop();
    std::vector<double> removals, bare;
    bool removalFirst = true;
    for (auto _ : state) {
        double took;
        if (removalFirst) {
            took = removal();
            bare.push_back(BareStop());
        } else {
            bare.push_back(BareStop());
            took = removal();
        }
        removalFirst = !removalFirst;
        removals.push_back(took);
        state.SetIterationTime(took);
    }
    state.counters["median_ms"] = Median(removals) * 1e3;
    state.counters["worst_ms"] = *std::max_element(removals.begin(), removals.end()) * 1e3;
    state.counters["bare_median_ms"] = Median(bare) * 1e3;
    state.counters["bare_worst_ms"] = *std::max_element(bare.begin(), bare.end()) * 1e3;
    state.counters["ratio"] = Median(removals) / Median(bare);
}

void CheckRemoved() {
    if (AiServerIsInstalled() != 0) Fail("the server is still installed after the removal");
}

// ---- The test board ----

// A run directory (AI.INI's and drive C:) with a boot file for the test board.
class TestBoardRun {
public:
    TestBoardRun() {
        if (chdir(drive_.root().c_str()) != 0) Fail("cannot enter the run directory");
        testenv::WriteFile(drive_ / "TARVO8.TP", std::string(600, '\x5A'));
        board_.SetIdentifyAnswer(0, 0);  // a T800
    }
    testbackend::TestBoard& board() { return board_; }
    ResultWindow& results() { return results_; }

    void Start() {
        board_.ClearWrites();
        if (AiInitialise(results_.window, 1) != 1) Fail("the start failed");
        if (!board_.WaitUntilReadBlocked()) Fail("the receive thread never read");
    }
    double TimedStop() {
        Clock::time_point start = Clock::now();
        AiInitialise(results_.window, 0);
        double took = Since(start);
        CheckRemoved();
        return took;
    }

private:
    testenv::DriveC drive_;
    testenv::RecordingPresenter presenter_;
    testbackend::TestBoard board_;
    ResultWindow results_;
};

void Idle(benchmark::State& state) {
    TestBoardRun run;
    Measure(state, [&] {
        run.Start();
        return run.TimedStop();
    });
    state.SetLabel("test board, receive thread blocked in a read");
}

void CommandInFlight(benchmark::State& state) {
    TestBoardRun run;
    Measure(state, [&] {
        run.Start();
        CommandsInFlight(127);
        double took = run.TimedStop();
        if (run.results().TakeTimeouts() != 128) Fail("not every command ended with ResultTimeout");
        return took;
    });
    state.SetLabel("test board, 1 command outstanding and 127 queued");
}

void ReadErrorPause(benchmark::State& state) {
    TestBoardRun run;
    Measure(state, [&] {
        run.Start();
        run.board().FeedReadFailure(21);
        if (!run.board().WaitUntilInputTaken()) Fail("the failing read did not happen");
        return run.TimedStop();
    });
    state.SetLabel("test board, receive thread in the 5 s pause after error 21");
}

// ---- Socket servers ----

// Listens on a Unix socket, accepts every connection and never reads or
// answers; the connections are closed once the host has gone.
class QuietListener {
public:
    explicit QuietListener(const std::string& path) : path_(path) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0)
            Fail("the silent server cannot listen");
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard<std::mutex> lock(mutex_);
                accepted_.push_back(fd);
            }
        });
    }
    ~QuietListener() {
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        close(listener_);
        DropConnections();
        unlink(path_.c_str());
    }
    size_t Accepted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_.size();
    }
    void DropConnections() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : accepted_) close(fd);
        accepted_.clear();
    }

private:
    std::string path_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> accepted_;
};

void SilentServer(benchmark::State& state) {
    testenv::DriveC drive;
    testenv::RecordingPresenter presenter;
    QuietListener server(drive / "silent.sock");
    std::string device = "unix:" + drive / "silent.sock";
    OrbexSetDevice(device.c_str());
    ResultWindow results;
    static LorqChannel table[LorqChannelCount];
    Measure(state, [&] {
        if (LorqInstallFiler(results.window, table, 0) != 1) Fail("the installation failed");
        // The installer's connection and the receive thread's, whose read
        // request the server never answers.
        auto until = Clock::now() + 10s;
        while (server.Accepted() < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        if (server.Accepted() < 2) Fail("the link did not connect");
        std::this_thread::sleep_for(2ms);  // the receive thread into its read
        Clock::time_point start = Clock::now();
        LorqInstallFiler(nullptr, nullptr, 0);
        double took = Since(start);
        server.DropConnections();
        return took;
    });
    OrbexSetDevice(nullptr);
    state.SetLabel("unix server that accepts and never answers, LorqInstallFiler(nullptr)");
}

// orbex-aisim serving host after host on a Unix socket in directory.
class Aisim {
public:
    explicit Aisim(const std::string& directory) {
        std::string listen = "unix:" + directory + "/aisim.sock";
        std::string output = directory + "/aisim.out";
        std::vector<std::string> args = {ORBEX_AISIM, "--listen", listen, "--transputer", "t800"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) Fail("cannot start orbex-aisim");
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500 && testenv::ReadFile(output).find(" board on ") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        if (testenv::ReadFile(output).find(" board on ") == std::string::npos) Fail("orbex-aisim did not listen");
        device_ = listen;
    }
    ~Aisim() {
        kill(pid_, SIGCONT);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& device() const { return device_; }
    void Stop() {
        kill(pid_, SIGSTOP);
        int status = 0;
        if (waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) Fail("orbex-aisim did not stop");
    }
    void Continue() {
        kill(pid_, SIGCONT);
        int status = 0;
        if (waitpid(pid_, &status, WCONTINUED) != pid_) Fail("orbex-aisim did not go on");
    }

private:
    pid_t pid_ = -1;
    std::string device_;
};

enum class Moment { Idle, Writing, MidAnswer };

// The firmware leaves command 40 unanswered. At MidAnswer it caps the link
// at 100 bytes a second and asks for the date again and again: the host's
// answer (31 bytes) then takes 0.3 s to go out, and the server is stopped
// while the receive thread is most likely writing it, inside the critical
// section.
std::string StoppedFirmware(Moment moment) {
    if (moment == Moment::MidAnswer) return "answer 40 silent\ntimeout 0\nfault rate 100\nrepeat 1000000\n date\nend\n";
    return "answer 40 silent\nmonitor prompt \"> \"\n";
}

// Boots the firmware on orbex-aisim, queues commands, stops the server, and
// times the removal; at Writing, a console character is on its way to the
// stopped server on another thread.
void Stopped(benchmark::State& state, Moment moment) {
    testenv::DriveC drive;
    testenv::RecordingPresenter presenter;
    if (chdir(drive.root().c_str()) != 0) Fail("cannot enter the run directory");
    std::vector<uint8_t> image = orbexsim::BuildImage(orbexsim::Transputer::T800, StoppedFirmware(moment));
    testenv::WriteFile(drive / "STOP8.TP", std::string(image.begin(), image.end()));
    testenv::WriteFile(drive / "AI.INI", "[Boot]\r\nBootFile=C:\\STOP\r\n");
    Aisim aisim(drive.root());
    OrbexSetDevice(aisim.device().c_str());
    ResultWindow results;
    int cut = 0;  // removals that cut a write short (a failed write is counted)
    Measure(state, [&] {
        // The server may still be letting go of the last host.
        int started = 0;
        for (int tries = 0; tries < 200 && started == 0; ++tries) {
            started = AiInitialise(results.window, 1);
            if (started == 0) std::this_thread::sleep_for(10ms);
        }
        if (started == 0) Fail("the start on orbex-aisim failed");
        CommandsInFlight(3);
        if (moment == Moment::MidAnswer) std::this_thread::sleep_for(150ms);  // the date cycle under way
        aisim.Stop();
        std::thread writer;
        std::atomic<bool> typing{false};
        if (moment == Moment::Writing) {
            writer = std::thread([&] {
                typing.store(true);
                AiWriteEngConChar('x');
            });
            while (!typing.load()) std::this_thread::yield();
            std::this_thread::sleep_for(5ms);  // into the write's wait for its answer
        }
        int failedWrites = AiGetErrorCount();
        Clock::time_point start = Clock::now();
        AiInitialise(results.window, 0);
        double took = Since(start);
        if (AiGetErrorCount() != failedWrites) ++cut;
        if (writer.joinable()) writer.join();
        aisim.Continue();
        CheckRemoved();
        if (results.TakeTimeouts() != 4) Fail("not every command ended with ResultTimeout");
        return took;
    });
    OrbexSetDevice(nullptr);
    state.counters["writes_cut"] = cut;
    state.SetLabel(moment == Moment::Writing     ? "orbex-aisim under SIGSTOP, 1+3 commands, a console write blocked"
                   : moment == Moment::MidAnswer ? "orbex-aisim under SIGSTOP, 1+3 commands, a request being answered"
                                                 : "orbex-aisim under SIGSTOP, 1 command outstanding and 3 queued");
}

void StoppedServer(benchmark::State& state) { Stopped(state, Moment::Idle); }
void StoppedServerWriting(benchmark::State& state) { Stopped(state, Moment::Writing); }
void StoppedServerMidAnswer(benchmark::State& state) { Stopped(state, Moment::MidAnswer); }

#define ORBEX_LIFECYCLE_BENCH(name) \
    BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(Iterations)->Repetitions(1)

ORBEX_LIFECYCLE_BENCH(Idle);
ORBEX_LIFECYCLE_BENCH(CommandInFlight);
ORBEX_LIFECYCLE_BENCH(ReadErrorPause);
ORBEX_LIFECYCLE_BENCH(SilentServer);
ORBEX_LIFECYCLE_BENCH(StoppedServer);
ORBEX_LIFECYCLE_BENCH(StoppedServerWriting);
ORBEX_LIFECYCLE_BENCH(StoppedServerMidAnswer);

}  // namespace

BENCHMARK_MAIN();
