// Speed of filer writes with the simulated AI as the device, and what the
// simulated board costs while the link is idle.
//
// FilerWrite: the same 4 MiB, 128 filer writes of 32767 bytes on channel 5,
// each sent only after the answer to the one before (as the AI does), go four
// ways in every repetition:
//   test  - the test board feeds the write packets and takes the answers;
//   sim   - the in-process simulated board runs a firmware that writes them;
//   aisim - the same firmware in an orbex-aisim process over a Unix socket;
//   raw   - write(2) of the same bytes, the baseline.
// The order of the four changes from one repetition to the next, so that all
// meet the same page-cache state; each writes a new file on a temporary drive
// root, checked byte for byte afterwards. Link set-up, boot and the building
// of the test board's packets happen before the timing starts; the
// firmware's writes begin when the host types a console character. Each
// way's timing ends with its last write (for the firmware, the log line it
// writes once the last write is answered): the closes, which flush the
// files to the disk, are not timed. Writes into new files run
// at one of two speeds here, as the memory the page cache takes for them was
// lately in use or not (this machine's memory is handed back to its host a
// while after it is freed): right before each way's timing a scratch file of
// the same size is written and removed, so that every way starts on memory
// that is in use.
//
// Reported: MB/s of each way; the ratios sim/raw, aisim/raw and test/raw
// (the throughput of each way as a fraction of write(2)'s), and sim/test and
// aisim/test. Each repetition's ratios come from its own four runs; the
// medians over the repetitions are the figures to read.
//
// IdleSim: a link installed over the in-process simulated board, whose
// firmware waits for a typed character, with the event timer running and
// its heartbeat going to a window, the thread in its message loop; the
// process's CPU time from getrusage over a few seconds, as a percentage of
// one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "orbex_sim.h"
#include "script.h"
#include "support/test_backend.h"
#include "support/test_env.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int Channel = 5;
constexpr int BlockSize = 32767;
constexpr int Blocks = 128;
constexpr int Seed = 1;

LRESULT QuietProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "sim_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(orbexsim::PatternByte(Seed, i));
    return data;
}

const std::string& Expected() {
    static const std::string bytes = Pattern(static_cast<size_t>(BlockSize) * Blocks);
    return bytes;
}

// Opens file, says "ready RUN" and waits for a typed character, then writes,
// says "written RUN" once the last write is answered, and closes the file.
std::string Firmware(const std::string& file, int run) {
    std::string channel = std::to_string(Channel);
    return "timeout 0\nopen " + channel + " \"" + file + "\" mode 3\nlog \"ready " + std::to_string(run) +
           "\"\nwait console chars 1\nwrite " + channel + " blocks " + std::to_string(Blocks) + " size " +
           std::to_string(BlockSize) + " pattern " + std::to_string(Seed) + "\nlog \"written " +
           std::to_string(run) + "\"\nclose " + channel + "\n";
}

// Says "idle RUN" and waits for a typed character, for ever.
std::string IdleFirmware(int run) {
    return "timeout 0\nlog \"idle " + std::to_string(run) + "\"\nwait console chars 1\n";
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// orbex-aisim, serving host after host; its output is read for the end of
// each run.
class AisimProcess {
public:
    explicit AisimProcess(const std::string& socket) : address_("unix:" + socket) {
        int out[2];
        if (::pipe(out) != 0) Fail("pipe");
        std::vector<std::string> args = {ORBEX_AISIM, "--listen", address_, "--reply-timeout", "0"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) Fail("cannot start orbex-aisim");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = ::fdopen(out[0], "r");
        if (!WaitForLine(" board on ")) Fail("orbex-aisim did not listen");
    }
    ~AisimProcess() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::fclose(output_);
    }
    const std::string& address() const { return address_; }
    // Reads the server's output up to a line that contains text.
    bool WaitForLine(const std::string& text) {
        char line[4096];
        while (std::fgets(line, sizeof line, output_) != nullptr) {
            if (std::string(line).find("MISMATCH") != std::string::npos) Fail(std::string("orbex-aisim: ") + line);
            if (std::string(line).find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::string address_;
    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
};

class Bench {
public:
    Bench() : aisim_(drive_ / "aisim.sock") {
        orbexsim::RegisterSimBackend();
        if (chdir(drive_.root().c_str()) != 0) Fail("cannot enter the drive root");
        testenv::WriteFile(drive_ / "AI.INI", "[Boot]\r\nBootFile=C:\\BENCH\r\n");
        window_ = OrbexCreateWindow(&QuietProc, nullptr);
        OrbexSetMainWindow(window_);
        // The test board's requests, built once: an open and the writes.
        std::string name = "C:\\TEST.BIN";
        testbackend::Bytes open(name.size() + 1);
        open[0] = 3;  // create, write, binary
        std::copy(name.begin(), name.end(), open.begin() + 1);
        openRequest_ = testbackend::ExtendedPacket(Channel, 1, open);
        const std::string& all = Expected();
        for (int b = 0; b < Blocks; ++b) {
            testbackend::Bytes data(all.begin() + static_cast<long>(b) * BlockSize,
                                    all.begin() + static_cast<long>(b + 1) * BlockSize);
            writes_.push_back(testbackend::ExtendedPacket(Channel, 6, data));
        }
        closeRequest_ = testbackend::NormalPacket(Channel, 3, 0);
    }
    ~Bench() { OrbexDestroyWindow(window_); }

    double Test() {
        double seconds;
        {
            testbackend::TestBoard board;
            if (LorqInstallFiler(window_, table_, 0) != 1) Fail("installation over the test board failed");
            Exchange(board, openRequest_);
            TouchFileMemory();
            Clock::time_point start = Clock::now();
            for (const testbackend::Bytes& write : writes_) {
                if (Exchange(board, write)[1] != 0) Fail("a test board write was refused");
            }
            seconds = Seconds(start);
            Exchange(board, closeRequest_);
            LorqInstallFiler(nullptr, nullptr, 0);
        }
        Check("TEST.BIN");
        return seconds;
    }

    double Sim() {
        orbexsim::Board& board = orbexsim::InProcessBoard();
        int run = Boot("sim", "C:\\SIM.BIN");
        if (!board.WaitForLog("ready " + std::to_string(run), 10s)) Fail("the sim firmware did not start");
        TouchFileMemory();
        Clock::time_point start = Clock::now();
        AiWriteEngConChar('g');
        if (!board.WaitForLog("written " + std::to_string(run), 60s)) Fail("the sim firmware did not write");
        double seconds = Seconds(start);
        if (!board.WaitFinished(60s)) Fail("the sim firmware did not finish");
        if (!board.Mismatches().empty()) Fail("sim: " + board.Mismatches()[0]);
        AiInitialise(window_, 0);
        Check("SIM.BIN");
        return seconds;
    }

    double Aisim() {
        int run = Boot(aisim_.address(), "C:\\AISIM.BIN");
        if (!aisim_.WaitForLine("ready " + std::to_string(run))) Fail("the aisim firmware did not start");
        TouchFileMemory();
        Clock::time_point start = Clock::now();
        AiWriteEngConChar('g');
        if (!aisim_.WaitForLine("written " + std::to_string(run))) Fail("the aisim firmware did not write");
        double seconds = Seconds(start);
        if (!aisim_.WaitForLine("the firmware has finished")) Fail("the aisim firmware did not finish");
        AiInitialise(window_, 0);
        Check("AISIM.BIN");
        return seconds;
    }

    double Raw() {
        std::string path = drive_ / "RAW.BIN";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) Fail("cannot create RAW.BIN");
        const std::string& all = Expected();
        TouchFileMemory();
        Clock::time_point start = Clock::now();
        for (int b = 0; b < Blocks; ++b) {
            if (::write(fd, all.data() + static_cast<size_t>(b) * BlockSize, BlockSize) != BlockSize) {
                Fail("raw write failed");
            }
        }
        double seconds = Seconds(start);
        ::close(fd);
        Check("RAW.BIN");
        return seconds;
    }

    // Percent of one core the process used over span, with the link
    // installed over the in-process board, its firmware waiting, the event
    // timer running and this thread in its message loop.
    double IdleCorePercent(std::chrono::milliseconds span) {
        orbexsim::Board& board = orbexsim::InProcessBoard();
        int run = ++runs_;
        WriteImage(IdleFirmware(run));
        OrbexSetDevice("sim");
        if (AiInitialise(window_, 1) != 1) Fail("the start on sim failed");
        if (!board.WaitForLog("idle " + std::to_string(run), 10s)) Fail("the idle firmware did not start");
        if (AiInstallControlEventProc() != 1) Fail("event timer not installed");
        AiRegisterEventPostBack(window_, 0, nullptr, 0);
        OrbexPumpMessages(100);  // the first ticks and the heartbeat, before the measurement
        double cpuBefore = CpuSeconds();
        Clock::time_point start = Clock::now();
        for (Clock::time_point end = start + span, now = start; now < end; now = Clock::now()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
            OrbexPumpMessages(static_cast<int>(std::max<int64_t>(left, 1)));
        }
        double cpu = CpuSeconds() - cpuBefore;
        double wall = Seconds(start);
        AiRemoveControlEventProc();
        AiWriteEngConChar('g');
        if (!board.WaitFinished(10s)) Fail("the idle firmware did not finish");
        if (!board.Mismatches().empty()) Fail("idle: " + board.Mismatches()[0]);
        AiInitialise(window_, 0);
        return cpu / wall * 100;
    }

private:
    static double Seconds(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    static testbackend::Bytes Exchange(testbackend::TestBoard& board, const testbackend::Bytes& request) {
        board.ClearWrites();
        board.Feed(request);
        if (!board.WaitForWrites(1)) Fail("no answer from the filer");
        return board.Writes()[0];
    }
    // Resets and boots the board behind device with a firmware writing file;
    // returns the run's number, which the firmware's log lines carry.
    int Boot(const std::string& device, const std::string& file) {
        int run = ++runs_;
        WriteImage(Firmware(file, run));
        OrbexSetDevice(device.c_str());
        if (AiInitialise(window_, 1) != 1) Fail("the start on " + device + " failed");
        return run;
    }
    void WriteImage(const std::string& firmware) {
        std::vector<uint8_t> image = orbexsim::BuildImage(orbexsim::Transputer::T800, firmware);
        testenv::WriteFile(drive_ / "BENCH8.TP", std::string(image.begin(), image.end()));
    }
    // Writes and removes a new file as large as a run's, so that the run's
    // file goes into memory just freed, as every other way's does.
    void TouchFileMemory() {
        std::string path = drive_ / "TOUCH.BIN";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) Fail("cannot create TOUCH.BIN");
        const std::string& all = Expected();
        for (int b = 0; b < Blocks; ++b) {
            if (::write(fd, all.data() + static_cast<size_t>(b) * BlockSize, BlockSize) != BlockSize) {
                Fail("the write of TOUCH.BIN failed");
            }
        }
        ::close(fd);
        std::remove(path.c_str());
    }
    void Check(const std::string& name) {
        std::string path = drive_ / name;
        if (testenv::ReadFile(path) != Expected()) Fail(name + " does not hold the blocks written");
        std::remove(path.c_str());
    }

    testenv::DriveC drive_;
    AisimProcess aisim_;
    HWND window_ = nullptr;
    LorqChannel table_[LorqChannelCount] = {};
    testbackend::Bytes openRequest_, closeRequest_;
    std::vector<testbackend::Bytes> writes_;
    int runs_ = 0;
};

std::unique_ptr<Bench> theBench;

Bench& TheBench() {
    if (!theBench) theBench = std::make_unique<Bench>();
    return *theBench;
}

// One iteration runs all four ways once, in an order that turns each time.
void FilerWrite(benchmark::State& state) {
    Bench& bench = TheBench();
    static int turn = 0;
    double test = 0, sim = 0, aisim = 0, raw = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            switch ((turn + i) % 4) {
                case 0: test = bench.Test(); break;
                case 1: sim = bench.Sim(); break;
                case 2: aisim = bench.Aisim(); break;
                case 3: raw = bench.Raw(); break;
            }
        }
        ++turn;
        state.SetIterationTime(sim);
    }
    double megabytes = static_cast<double>(BlockSize) * Blocks / 1e6;
    state.counters["test_MBps"] = megabytes / test;
    state.counters["sim_MBps"] = megabytes / sim;
    state.counters["aisim_MBps"] = megabytes / aisim;
    state.counters["raw_MBps"] = megabytes / raw;
    state.counters["sim_vs_raw"] = raw / sim;
    state.counters["aisim_vs_raw"] = raw / aisim;
    state.counters["test_vs_raw"] = raw / test;
    state.counters["sim_vs_test"] = test / sim;
    state.counters["aisim_vs_test"] = test / aisim;
}
BENCHMARK(FilerWrite)->Iterations(1)->Repetitions(15)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

void IdleSim(benchmark::State& state) {
    constexpr auto Span = std::chrono::milliseconds(4000);
    Bench& bench = TheBench();
    for (auto _ : state) {
        double percent = bench.IdleCorePercent(Span);
        state.SetIterationTime(std::chrono::duration<double>(Span).count());
        state.counters["core_percent"] = percent;
    }
}
BENCHMARK(IdleSim)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // Packets are allocated on one thread and freed on another; keep the
    // heap's top instead of giving it back and faulting it in for each block.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TheBench().Raw();  // touch the data and the drive once before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    theBench.reset();  // ends orbex-aisim
    return 0;
}
