// A long acquisition through the in-process simulated AI while the link
// misbehaves at random: requests with wrong checksums, zero headers, refused
// writes and reads that fail with 21 (not ready). Every file is checked at
// each close against what the AI was told (sweeps/link_tap.h), and at the end
// the host's counters against the simulator's, memory after warm-up, and the
// process's descriptors and threads.
//
// ORBEX_SOAK_SECONDS (120; 20 in sanitizer builds), ORBEX_SOAK_FAULT_RATE
// (faults per second, 10) and ORBEX_SOAK_SEED (random) set the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "image.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "orbex_sim.h"
#include "platform/clock.h"
#include "soak/long_run.h"
#include "support/test_clock.h"
#include "support/test_env.h"
#include "sweeps/link_tap.h"
#include "sweeps/sweep_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sweeps::FileView;
using sweeps::LinkTap;

constexpr int kFilerWrite = 6;

// The line of a write's answer that could not be sent because the link was
// being stopped, on a file with a write still unanswered.
bool IsStopCutAnswer(const std::string& text, const std::map<std::string, std::string>& unansweredWrites) {
    for (const auto& entry : unansweredWrites) {
        if (text == "FILER - Write result failed on timeout: " + entry.first + ", ") return true;
    }
    return false;
}

#ifdef ORBEX_LONG_RUN_SANITIZED
constexpr double kDefaultSeconds = 20;
#else
constexpr double kDefaultSeconds = 120;
#endif

// One acquisition cycle after another (10^12 of them: for ever): a 256 KB run
// file, its length checked, the date and a message for the host's error log.
constexpr const char* kSoakScript =
    "timeout 30\n"
    "repeat 1000000\n"
    " repeat 1000000\n"
    "  open 5 \"C:\\SOAK.DAT\" mode 3\n"
    "  write 5 blocks 64 size 4096 pattern 17\n"
    "  tell 5 is 262144\n"
    "  close 5\n"
    "  date\n"
    "  message \"cycle done\"\n"
    " end\n"
    "end\n";

// Counts the faults the board reports having made (its log lines).
struct FaultsMade {
    std::atomic<long> corrupt{0}, readErrors{0}, zeroHeaders{0};
    void Line(const std::string& line) {
        if (line.compare(0, 7, "fault: ") != 0) return;
        if (line.find("the request goes out with checksum") != std::string::npos) ++corrupt;
        if (line.find("a host read fails with code") != std::string::npos) ++readErrors;
        if (line.find("a zero header goes to the host") != std::string::npos) ++zeroHeaders;
    }
};

class Soak {
public:
    Soak() : board_(orbexsim::InProcessBoard()) {}

    void Run() {
        seconds_ = longrun::Setting("ORBEX_SOAK_SECONDS", kDefaultSeconds);
        rate_ = longrun::Setting("ORBEX_SOAK_FAULT_RATE", 10);
        seed_ = static_cast<unsigned>(longrun::Setting("ORBEX_SOAK_SEED", static_cast<double>(std::random_device{}())));
        std::cout << "[ SOAK     ] " << seconds_ << " s, " << rate_ << " faults/s, seed " << seed_ << std::endl;

        if (chdir(drive_.root().c_str()) != 0) FAIL() << "cannot enter " << drive_.root();
        LinkTap& tap = LinkTap::Instance();
        tap.Install();
        tap.Clear();
        tap.KeepHistory(false);
        OrbexSetDevice("tap");
        window_ = OrbexCreateWindow(&Soak::Proc, this);
        OrbexSetMainWindow(window_);
        OrbexPumpMessages(0);
        board_.SetTransputer(orbexsim::Transputer::T800);
        board_.SetReplyTimeout(30s);
        board_.SetCorruptQuiet(50ms);
        board_.ClearMismatches();
        FillBoardLog();
        if (::testing::Test::HasFatalFailure()) return;
        board_.SetLogSink([this](const std::string& line) { made_.Line(line); });

        fdsBefore_ = sweeps::OpenDescriptors(drive_.root());
        threadsBefore_ = sweeps::Threads();
        tap.OnFileClosed([this](const std::string& name, const FileView& view) { CheckClosed(name, view); });
        // Read errors 21 make the host wait 5 s before it reads again: on the
        // test clock each such pause is ended at once, as soon as it begins,
        // so that the soak is not spent idle; the timers run in real time.
        plat::UseTestClock(1700000000, plat::TestTime::TimersRunning);
        std::optional<testclock::PauseSkipper> skipper;
        skipper.emplace();
        Boot("SOAK8.TP", kSoakScript);
        ASSERT_EQ(AiInitialise(window_, 1), 1) << Boxes();
        ASSERT_TRUE(board_.WaitForState(orbexsim::BoardState::Running, 10s)) << "the soak firmware did not start";

        Acquire();

        AiInitialise(window_, 0);
        CollectEnd();
        board_.SetLogSink(nullptr);
        tap.OnFileClosed(nullptr);
        sweeps::ResetBoard();
        skipper.reset();  // before the threads are counted
        plat::UseRealClock();
        Report();
        OrbexDestroyWindow(window_);
        OrbexSetMainWindow(nullptr);
        OrbexSetDevice(nullptr);
        tap.KeepHistory(true);
        EXPECT_EQ(sweeps::OpenDescriptors(drive_.root()), fdsBefore_) << "descriptors left open";
        EXPECT_LE(sweeps::ThreadsSettledTo(threadsBefore_), threadsBefore_) << "threads left running";
    }

private:
    void Boot(const std::string& name, const std::string& script) {
        std::vector<uint8_t> image = orbexsim::BuildImage(orbexsim::Transputer::T800, script);
        testenv::WriteFile(drive_ / name, std::string(image.begin(), image.end()));
        std::string base = name.substr(0, name.size() - 3);  // without ".TP"
        base.pop_back();  // the '8' the host adds back for a T800
        testenv::WriteFile(drive_ / "AI.INI", "[Options]\r\n[Boot]\r\nBootFile=C:\\" + base + "\r\n");
    }

    std::string Boxes() const {
        std::string all;
        for (const testenv::RecordedBox& box : presenter_.boxes()) all += box.caption + ": " + box.text + "\n";
        return all;
    }

    // The board keeps the last lines of its log up to a fixed number: fill it
    // first, so that its growth is not taken for the host's.
    void FillBoardLog() {
        constexpr int kLines = 30000;
        Boot("FILL8.TP", "repeat " + std::to_string(kLines) + "\n  log \"warm-up line\"\nend\n");
        ASSERT_EQ(AiInitialise(window_, 1), 1) << Boxes();
        ASSERT_TRUE(board_.WaitFinished(60s));
        AiInitialise(window_, 0);
        ASSERT_LT(board_.Log().size(), static_cast<size_t>(kLines)) << "the board's log has no cap below " << kLines;
        sweeps::ResetBoard();
    }

    // Injects faults while the acquisition runs and samples the process.
    void Acquire() {
        std::mt19937 random(seed_);
        std::exponential_distribution<double> gap(rate_ > 0 ? rate_ : 1);
        auto start = Clock::now();
        auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_));
        auto warm = start + (end - start) / 5;
        auto nextFault = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(random)));
        auto nextSample = start;
        while (Clock::now() < end && AiServerIsInstalled() == 1) {
            OrbexPumpMessages(2);
            auto now = Clock::now();
            if (rate_ > 0 && now >= nextFault) {
                Inject(random);
                nextFault = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(random)));
            }
            if (now >= nextSample) {
                nextSample = now + 200ms;
                int fds = sweeps::OpenDescriptors(drive_.root());
                int threads = sweeps::Threads();
                maxFds_ = std::max(maxFds_, fds);
                if (now >= warm) {
                    if (memory_.empty()) threadsRunning_ = threads;
                    memory_.push_back(longrun::MemoryInUse());
                    if (threads != threadsRunning_) threadsChanged_ = true;
                }
            }
        }
        elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(AiServerIsInstalled(), 1) << "the link went down during the soak";
        // Let the faults already asked for happen before the counts are taken.
        auto settle = Clock::now() + 5s;
        while (Clock::now() < settle && !Settled()) OrbexPumpMessages(5);
    }

    bool Settled() const {
        LinkTap& tap = LinkTap::Instance();
        return made_.corrupt.load() == injectedCorrupt_ && made_.readErrors.load() == injectedReads_ &&
               static_cast<long>(tap.Counters().hostWritesRefused) == injectedRefusals_ &&
               static_cast<long>(tap.Counters().zeroHeaders) == injectedZero_;
    }

    // One fault of a kind chosen at random; a kind whose last fault has not
    // happened yet is passed over, so that every count stays exact.
    void Inject(std::mt19937& random) {
        LinkTap& tap = LinkTap::Instance();
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
            case 0:
                if (made_.corrupt.load() != injectedCorrupt_) return;
                ++injectedCorrupt_;
                board_.CorruptNextRequest();
                break;
            case 1:
                if (static_cast<long>(tap.Counters().zeroHeaders) != injectedZero_) return;
                ++injectedZero_;
                board_.SendZeroHeader();
                break;
            case 2: {
                if (static_cast<long>(tap.Counters().hostWritesRefused) != injectedRefusals_) return;
                int count = std::uniform_int_distribution<int>(1, 5)(random);
                injectedRefusals_ += count;
                maxRefusal_ = std::max(maxRefusal_, count);
                board_.RefuseWrites(count);
                break;
            }
            default:
                if (made_.readErrors.load() != injectedReads_) return;
                ++injectedReads_;
                board_.FailNextRead(21);
                break;
        }
    }

    // Runs on the receive thread, inside the tap, as the board takes the
    // answer to a close: the file is complete and the AI has not gone on.
    void CheckClosed(const std::string& name, const FileView& view) {
        ++closes_;
        std::string problem = Compare(name, view);
        if (!problem.empty() && problems_.size() < 20) problems_.push_back(problem);
        if (problem.empty()) bytesChecked_ += static_cast<long long>(Size(view));
    }

    static int64_t Size(const FileView& view) {
        int64_t end = 0;
        for (const sweeps::AckedBlock& b : view.blocks) end = std::max<int64_t>(end, b.offset + static_cast<int64_t>(b.data.size()));
        return end;
    }

    // The file holds exactly the acknowledged blocks: nothing lost, nothing
    // twice. The block of a write still unanswered when the link was stopped
    // may follow them: the host wrote it and could not answer.
    std::string Compare(const std::string& name, const FileView& view, const std::string* unansweredWrite = nullptr) const {
        char host[4096];
        if (!OrbexDosToHostPath(name.c_str(), host, sizeof host)) return name + ": no host path";
        std::string content = testenv::ReadFile(host);
        if (view.writeFailed || view.unplaced != 0) return name + ": a write was not acknowledged";
        size_t acknowledged = static_cast<size_t>(Size(view));
        bool unansweredThere = unansweredWrite != nullptr && content.size() == acknowledged + unansweredWrite->size() &&
                               content.compare(acknowledged, std::string::npos, *unansweredWrite) == 0;
        if (content.size() != acknowledged && !unansweredThere) {
            return name + ": " + std::to_string(content.size()) + " bytes, the acknowledged blocks make " +
                   std::to_string(Size(view));
        }
        for (const sweeps::AckedBlock& b : view.blocks) {
            if (content.compare(static_cast<size_t>(b.offset), b.data.size(), b.data) != 0) {
                return name + ": the block at " + std::to_string(b.offset) + " differs from the acknowledged one";
            }
        }
        return "";
    }

    void CollectEnd() {
        LinkTap& tap = LinkTap::Instance();
        counters_ = tap.Counters();
        for (const std::string& p : tap.Problems()) ADD_FAILURE() << "the AI's view: " << p;
        // The cycle cut short by the stop, whose last write may have found the
        // link gone before its answer could be sent.
        std::map<std::string, std::string> unansweredWrites;
        for (const sweeps::Unanswered& u : tap.UnansweredRequests()) {
            if (u.command == kFilerWrite && !u.file.empty()) unansweredWrites[u.file] = u.data;
        }
        for (const auto& [name, view] : tap.Files()) {
            auto unanswered = unansweredWrites.find(name);
            std::string problem = Compare(name, view, unanswered == unansweredWrites.end() ? nullptr : &unanswered->second);
            if (!problem.empty()) ADD_FAILURE() << "at the end: " << problem;
        }
        for (const std::string& p : problems_) ADD_FAILURE() << "at a close: " << p;
        for (const std::string& m : board_.Mismatches()) ADD_FAILURE() << "board: " << m;
        // The error log writes the count of the repeats it holds back with
        // its next line.
        static const char* const runEnd = "soak: end of the run";
        AiErrorMessage(0, "%s", runEnd);
        for (const std::string& text : testenv::LogTextsWithRepeats(drive_ / "AiError.Log")) {
            if (text == runEnd) continue;
            if (text.compare(0, 21, "Checksum Error Chan: ") == 0) {
                ++checksumLines_;
            } else if (text == "Going to resynch comms...") {
                ++resyncLines_;
            } else if (text == "The AI says ... cycle done") {
                ++messageLines_;
            } else if (IsStopCutAnswer(text, unansweredWrites)) {
                ++stopCutLines_;
            } else {
                ADD_FAILURE() << "error log: " << text;
            }
        }
    }

    // How far the floor of memory in use rose from the first third of the
    // samples after warm-up to the last: data in flight (a cycle's blocks, a
    // packet on its way) come and go, what leaks stays.
    void MemoryFigures(long& floorGrowth, long& first, long& peak) const {
        floorGrowth = first = peak = 0;
        if (memory_.size() < 3) return;
        size_t third = memory_.size() / 3;
        long early = *std::min_element(memory_.begin(), memory_.begin() + static_cast<long>(third));
        long late = *std::min_element(memory_.end() - static_cast<long>(third), memory_.end());
        first = memory_.front();
        peak = *std::max_element(memory_.begin(), memory_.end());
        floorGrowth = late - early;
    }

    void Report() {
        long floorGrowth = 0, first = 0, peak = 0;
        MemoryFigures(floorGrowth, first, peak);
        double megabytes = static_cast<double>(counters_.bytesAcknowledged) / 1e6;
        std::printf("[ SOAK     ] %.0f s: %.1f MB acknowledged (%.1f MB/s), %ld cycles checked at their close (%.1f MB)\n",
                    elapsed_, megabytes, megabytes / elapsed_, closes_, static_cast<double>(bytesChecked_) / 1e6);
        std::printf("[ SOAK     ] faults: %ld wrong checksums, %ld zero headers, %ld refused writes (at most %d in a row), "
                    "%ld reads failed with 21\n",
                    made_.corrupt.load(), injectedZero_, injectedRefusals_, maxRefusal_, made_.readErrors.load());
        std::printf("[ SOAK     ] %s after warm-up: %ld bytes at first, at most %ld, floor %+ld from the first third of "
                    "%zu samples to the last; descriptors at most %d (%d before); threads %d while running (%d before)\n",
#ifdef ORBEX_LONG_RUN_SANITIZED
                    "live heap",
#else
                    "resident memory",
#endif
                    first, peak, floorGrowth, memory_.size(), maxFds_, fdsBefore_, threadsRunning_, threadsBefore_);
        std::fflush(stdout);

        // The host's counters against the simulator's.
        EXPECT_EQ(AiGetErrorCount(), static_cast<int>(counters_.hostWritesRefused)) << "failed writes counted";
        EXPECT_EQ(static_cast<long>(counters_.hostWritesRefused), injectedRefusals_);
        if (maxRefusal_ > 0) {
            EXPECT_EQ(AiGetMaxErrorCount(), static_cast<unsigned>(maxRefusal_));
        }
        EXPECT_EQ(checksumLines_, made_.corrupt.load()) << "checksum errors logged";
        EXPECT_EQ(resyncLines_, static_cast<long>(board_.ResyncCount())) << "resyncs logged";
        EXPECT_EQ(static_cast<long>(board_.ResyncCount()), injectedZero_) << "resyncs made";
        EXPECT_EQ(static_cast<long>(counters_.zeroHeaders), injectedZero_);
        EXPECT_EQ(static_cast<long>(counters_.readsNotReady), made_.readErrors.load()) << "reads failed";
        EXPECT_EQ(messageLines_, static_cast<long>(counters_.messagesAcknowledged)) << "messages logged";
        EXPECT_LE(stopCutLines_, 1) << "answers that could not be sent at the stop";
        EXPECT_EQ(counters_.failedAnswers, 0u) << "answers other than 0";
        // Every request is answered, but those with a wrong checksum; the
        // request in hand at the stop may be waiting.
        long unanswered = static_cast<long>(counters_.requests) - static_cast<long>(counters_.answers) - made_.corrupt.load();
        EXPECT_GE(unanswered, 0);
        EXPECT_LE(unanswered, 1);
        EXPECT_TRUE(alerts_ == 0) << alerts_ << " alerts";
        EXPECT_GT(closes_, 0) << "no cycle completed";

        EXPECT_GE(memory_.size(), 3u) << "too short a run to judge memory";
        EXPECT_LT(floorGrowth, 1 << 20) << "memory grew after warm-up";
        EXPECT_LE(maxFds_, fdsBefore_ + 4) << "descriptors pile up while running";
        EXPECT_FALSE(threadsChanged_) << "threads came and went while running";
    }

    static LRESULT Proc(HWND window, UINT message, WPARAM, LPARAM) {
        auto* soak = static_cast<Soak*>(OrbexGetWindowUserData(window));
        if (soak != nullptr && message == AiMsgAlert) ++soak->alerts_;
        return 0;
    }

    orbexsim::Board& board_;
    testenv::DriveC drive_;
    testenv::RecordingPresenter presenter_;
    HWND window_ = nullptr;
    double seconds_ = 0, rate_ = 0, elapsed_ = 1;
    unsigned seed_ = 0;
    FaultsMade made_;
    long injectedCorrupt_ = 0, injectedZero_ = 0, injectedRefusals_ = 0, injectedReads_ = 0;
    int maxRefusal_ = 0;
    long closes_ = 0;
    long long bytesChecked_ = 0;
    std::vector<std::string> problems_;
    sweeps::TapCounters counters_;
    long checksumLines_ = 0, resyncLines_ = 0, messageLines_ = 0, stopCutLines_ = 0;
    int alerts_ = 0;
    int fdsBefore_ = 0, threadsBefore_ = 0, maxFds_ = 0, threadsRunning_ = 0;
    bool threadsChanged_ = false;
    std::vector<long> memory_;
};

TEST(Soak, LongAcquisitionThroughLinkFaults) { Soak().Run(); }

}  // namespace
