// The link stopped and started under load, on the in-process simulated AI.
// Four threads queue commands without pause (AiQueueCommand, each with
// receive buffers of its own kept until the command's result has come), one
// thread types console characters and one collects them, while the main
// thread, which owns the window of the results and runs the message loop and
// the event timer, stops the link (AiInitialise(w, 0)) and starts it again
// about once a second.
//
// Checked: nothing hangs (each wait has a generous bound); every accepted
// command ends with exactly one result, its reply or ResultTimeout, and a
// buffer is never written after its result came; the board took exactly the
// console characters the host says it sent, and the host showed characters
// the board sent, in its order; every start boots the board; memory after
// warm-up and descriptors stay flat (as in soak_test.cpp), and the threads are
// back to where they were at the end.
//
// ORBEX_STRESS_SECONDS (4) and ORBEX_STRESS_SEED (random) set the run;
// `make stress` runs it for 60 s in the ThreadSanitizer build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "orbex_sim.h"
#include "soak/long_run.h"
#include "support/test_env.h"
#include "sweeps/sweep_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kQueuers = 4;
constexpr size_t kReceiveBufferSize = LorqCommBufferSize;  // what AiQueueCommand asks for
// Receive buffers, made before the start: the queue's 128 commands, one
// outstanding, one in each thread's hands, and the results of a stop that
// wait in the message queue while the next start's commands come in.
constexpr size_t kBuffers = 300;
constexpr unsigned char kPoison = 0xA5;
// Each queuing thread sends two command numbers of its own: one the board
// answers with a normal packet, one with an extended packet of this length.
constexpr int kFirstCommand = 20;
constexpr size_t kReplyLengths[kQueuers] = {37, 400, 3000, 12000};
// Generous bounds for waits that end at once when all is well.
constexpr auto kHangBound = 60s;

int NormalCommand(int queuer) { return kFirstCommand + 2 * queuer; }
int ExtendedCommand(int queuer) { return kFirstCommand + 2 * queuer + 1; }

// The data the board answers an extended command with.
std::string ReplyData(int queuer) {
    std::string data(kReplyLengths[queuer], '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(queuer)) % 26);
    return data;
}

// Answers every command at once (normal packets but for the extended ones
// above) and runs the line monitor, which echoes what is typed, for ever.
std::string StressScript() {
    std::string script = "timeout 0\n";
    for (int q = 0; q < kQueuers; ++q) {
        script += "answer " + std::to_string(ExtendedCommand(q)) + " data \"" + ReplyData(q) + "\"\n";
    }
    script += "monitor prompt \"> \"\n";
    return script;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Queuer {
    std::atomic<long> accepted{0}, refused{0}, results{0};
    std::atomic<const char*> doing{"starting"};
};

struct InFlight {
    unsigned char* buffer;
    int queuer;
};

class Stress {
public:
    Stress() : board_(orbexsim::InProcessBoard()) {}

    void Run() {
        seconds_ = longrun::Setting("ORBEX_STRESS_SECONDS", 4);
        seed_ = static_cast<unsigned>(longrun::Setting("ORBEX_STRESS_SEED", static_cast<double>(std::random_device{}())));
        std::cout << "[ STRESS   ] " << seconds_ << " s, seed " << seed_ << std::endl;
        for (int q = 0; q < kQueuers; ++q) replies_[q] = ReplyData(q);
        for (size_t i = 0; i < kBuffers; ++i) {
            buffers_.push_back(std::make_unique<unsigned char[]>(kReceiveBufferSize));
            std::memset(buffers_.back().get(), kPoison, kReceiveBufferSize);
            idle_.push_back(buffers_.back().get());
        }

        if (chdir(drive_.root().c_str()) != 0) FAIL() << "cannot enter " << drive_.root();
        orbexsim::RegisterSimBackend();
        OrbexSetDevice("sim");
        board_.SetTransputer(orbexsim::Transputer::T800);
        board_.SetReplyTimeout(30s);
        board_.ClearMismatches();
        // Called with the board's lock held: only kept here.
        board_.SetLogSink([this](const std::string& line) {
            if (line.find("boot image refused") == std::string::npos) return;
            std::lock_guard<std::mutex> lock(refusalsMutex_);
            refusals_.push_back(line);
        });
        struct SinkRemoval {
            orbexsim::Board& board;
            ~SinkRemoval() { board.SetLogSink(nullptr); }
        } sinkRemoval{board_};  // also on an early return
        window_ = OrbexCreateWindow(&Stress::Proc, this);
        OrbexSetMainWindow(window_);
        ASSERT_EQ(AiInstallControlEventProc(), 1);
        for (int q = 0; q < kQueuers; ++q) {
            AiRegisterEventPostBack(window_, static_cast<unsigned>(NormalCommand(q)), nullptr, 0);
            AiRegisterEventPostBack(window_, static_cast<unsigned>(ExtendedCommand(q)), nullptr, 0);
        }
        FillBoardLog();
        if (::testing::Test::HasFatalFailure()) return;
        Boot("STRESS8.TP", StressScript());
        board_.ForgetRecords();

        fdsBefore_ = sweeps::OpenDescriptors(drive_.root());
        threadsBefore_ = sweeps::ThreadsSettledTo(sweeps::Threads());
        ASSERT_TRUE(Start()) << "the first start failed";

        std::vector<std::thread> threads;
        for (int q = 0; q < kQueuers; ++q) threads.emplace_back([this, q] { Queue(q); });
        threads.emplace_back([this] { Type(); });
        threads.emplace_back([this] { Collect(); });
        const int threadsWithWorkers = threadsBefore_ + static_cast<int>(threads.size());

        Cycle(threadsWithWorkers);

        {
            std::lock_guard<std::mutex> lock(flightMutex_);
            stop_.store(true);
        }
        bufferIdle_.notify_all();  // frees a thread waiting for a buffer
        AiInitialise(window_, 0);  // also frees a thread waiting for room in the queue
        JoinAll(threads);
        CheckConsole();
        AwaitResults();
        sweeps::ResetBoard();
        AiRemoveControlEventProc();
        Report();
        OrbexDestroyWindow(window_);
        OrbexSetMainWindow(nullptr);
        OrbexSetDevice(nullptr);
        EXPECT_EQ(sweeps::OpenDescriptors(drive_.root()), fdsBefore_) << "descriptors left open";
        EXPECT_LE(sweeps::ThreadsSettledTo(threadsBefore_), threadsBefore_)
            << "threads left running: " << sweeps::ThreadNames();
    }

private:
    void Boot(const std::string& name, const std::string& script) {
        std::vector<uint8_t> image = orbexsim::BuildImage(orbexsim::Transputer::T800, script);
        testenv::WriteFile(drive_ / name, std::string(image.begin(), image.end()));
        std::string base = name.substr(0, name.size() - 4);  // without "8.TP"
        testenv::WriteFile(drive_ / "AI.INI", "[Options]\r\n[Boot]\r\nBootFile=C:\\" + base + "\r\n");
    }

    // As in the soak: the board's log is filled to its cap first, so that its
    // growth is not taken for the host's.
    void FillBoardLog() {
        constexpr int kLines = 30000;
        Boot("FILL8.TP", "repeat " + std::to_string(kLines) + "\n  log \"warm-up line\"\nend\n");
        ASSERT_EQ(AiInitialise(window_, 1), 1) << Boxes();
        ASSERT_TRUE(board_.WaitFinished(60s));
        AiInitialise(window_, 0);
        ASSERT_LT(board_.Log().size(), static_cast<size_t>(kLines)) << "the board's log has no cap below " << kLines;
        sweeps::ResetBoard();
    }

    std::string Boxes() const {
        std::string all;
        for (const testenv::RecordedBox& box : presenter_.boxes()) all += box.caption + ": " + box.text + "\n";
        return all;
    }

    // Runs f and keeps the longest time any removal took.
    template <typename F>
    void Timed(F f, double* longest) {
        auto start = Clock::now();
        f();
        double took = Seconds(Clock::now() - start);
        if (longest != nullptr) *longest = std::max(*longest, took);
    }

    bool Start() {
        ++starts_;
        if (AiInitialise(window_, 1) != 1) {
            Problem("start " + std::to_string(starts_) + " failed: " + Boxes());
            return false;
        }
        // The firmware runs at once after the download; a board that took
        // something else for its image stays silent.
        if (!board_.WaitForState(orbexsim::BoardState::Running, 10s)) {
            std::lock_guard<std::mutex> lock(refusalsMutex_);
            Problem("start " + std::to_string(starts_) + ": the board is " + orbexsim::BoardStateName(board_.state()) +
                    " after the boot" + (refusals_.empty() ? "" : ": " + refusals_.back()));
            return false;
        }
        return true;
    }

    // The main thread: the message loop, the samples, and a stop and a start
    // about every second.
    void Cycle(int threadsWithWorkers) {
        std::mt19937 random(seed_);
        std::uniform_int_distribution<int> upMs(400, 1400), downMs(0, 50);
        auto start = Clock::now();
        auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_));
        auto warm = start + (end - start) / 5;
        auto nextSample = start;
        while (Clock::now() < end) {
            auto stopAt = std::min(end, Clock::now() + std::chrono::milliseconds(upMs(random)));
            while (Clock::now() < stopAt) {
                OrbexPumpMessages(5);
                auto now = Clock::now();
                if (now < nextSample) continue;
                nextSample = now + 200ms;
                maxFds_ = std::max(maxFds_, sweeps::OpenDescriptors(drive_.root()));
                if (now >= warm) memory_.push_back(longrun::MemoryInUse());
            }
            if (Clock::now() >= end) break;
            ++stops_;
            Timed([this] { AiInitialise(window_, 0); }, &longestRemoval_);
            if (AiServerIsInstalled() != 0) Problem("the server is still installed after a stop");
            CheckConsole();
            CheckStopped(threadsWithWorkers);
            auto downUntil = Clock::now() + std::chrono::milliseconds(downMs(random));
            while (Clock::now() < downUntil) OrbexPumpMessages(5);
            if (!Start()) break;
        }
        elapsed_ = Seconds(Clock::now() - start);
    }

    // With the link stopped: the receive thread is gone, no descriptor is
    // left (the board's firmware thread runs on until the next reset).
    void CheckStopped(int threadsWithWorkers) {
        int fds = sweeps::OpenDescriptors(drive_.root());
        if (fds != fdsBefore_) Problem("stop " + std::to_string(stops_) + ": " + std::to_string(fds) + " descriptors, " +
                                       std::to_string(fdsBefore_) + " before the first start");
        int threads = sweeps::ThreadsSettledTo(threadsWithWorkers + 1);
        if (threads > threadsWithWorkers + 1) {
            Problem("stop " + std::to_string(stops_) + ": " + std::to_string(threads) + " threads, expected " +
                    std::to_string(threadsWithWorkers + 1) + ": " + sweeps::ThreadNames());
        }
        for (const std::string& m : board_.Mismatches()) Problem("board, by stop " + std::to_string(stops_) + ": " + m);
        board_.ClearMismatches();
    }

    // ---- Commands ----

    // An idle buffer, once the main thread has handed one back from a result;
    // null when the run stops first.
    unsigned char* TakeBuffer(int q) {
        std::unique_lock<std::mutex> lock(flightMutex_);
        bufferIdle_.wait(lock, [&] { return !idle_.empty() || stop_.load(); });
        if (idle_.empty()) return nullptr;
        unsigned char* buffer = idle_.back();
        idle_.pop_back();
        // Idle since its command's result: nothing may have written it.
        size_t at = 0;
        while (at < kReceiveBufferSize && buffer[at] == kPoison) ++at;
        if (at != kReceiveBufferSize) {
            ProblemLocked("thread " + std::to_string(q) + ": a receive buffer was written at byte " + std::to_string(at) +
                          " after its command's result");
            std::memset(buffer, kPoison, kReceiveBufferSize);
        }
        return buffer;
    }

    void Queue(int q) {
        Queuer& self = queuers_[q];
        std::mt19937 random(seed_ + 1 + static_cast<unsigned>(q));
        std::uniform_int_distribution<int> lengths(-40, 64), bytes(0, 255), pause(0, 4);
        unsigned char data[64];
        while (!stop_.load()) {
            int command = random() % 2 == 0 ? NormalCommand(q) : ExtendedCommand(q);
            int length = std::max(0, lengths(random));
            for (int i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(bytes(random));
            unsigned char* buffer = TakeBuffer(q);
            if (buffer == nullptr) continue;
            {
                std::lock_guard<std::mutex> lock(flightMutex_);
                inFlight_[command].push_back({buffer, q});
            }
            self.doing.store("in AiQueueCommand");
            int accepted = AiQueueCommand(command, length, length > 0 ? data : nullptr, buffer);
            self.doing.store("between commands");
            if (accepted == 1) {
                ++self.accepted;
            } else {
                ++self.refused;
                std::lock_guard<std::mutex> lock(flightMutex_);
                std::deque<InFlight>& waiting = inFlight_[command];
                if (waiting.empty() || waiting.back().buffer != buffer) {
                    ProblemLocked("thread " + std::to_string(q) + ": a refused command of number " +
                                  std::to_string(command) + " was taken for the result of another");
                } else {
                    waiting.pop_back();
                    idle_.push_back(buffer);
                    bufferIdle_.notify_one();
                }
            }
            // The load's pace: after a refusal (the link is stopped or
            // starting) the command is tried again a moment later, so that
            // commands keep meeting the start; two threads keep the queue
            // full, the other two leave it room.
            if (accepted != 1) {
                std::this_thread::sleep_for(1ms);
            } else if (q >= 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            }
        }
        self.doing.store("done");
        ++finished_;
    }

    // On the main thread, as AiMsgResponse comes: the oldest command of that
    // number still in flight has ended.
    void Result(int command, AiResponseRecord record) {
        // The record is the library's, overwritten by the next result: it
        // holds this result's or a later one's, each a reply (status 0) or a
        // time-out.
        if (record.status == 0) {
            ++replyRecords_;
        } else if (record.status == ResultTimeout) {
            ++timeoutRecords_;
        } else {
            Problem("a result with status " + std::to_string(record.status));
        }
        std::lock_guard<std::mutex> lock(flightMutex_);
        auto waiting = inFlight_.find(command);
        if (waiting == inFlight_.end() || waiting->second.empty()) {
            ++strayResults_;
            ProblemLocked("a result for command " + std::to_string(command) + " with none of that number in flight");
            return;
        }
        InFlight ended = waiting->second.front();
        waiting->second.pop_front();
        Queuer& owner = queuers_[ended.queuer];
        ++owner.results;
        if (command == ExtendedCommand(ended.queuer)) CheckReplyBuffer(ended, command);
        std::memset(ended.buffer, kPoison, kReceiveBufferSize);
        idle_.push_back(ended.buffer);
        bufferIdle_.notify_one();
    }

    // An extended command's buffer holds its reply's data and checksum byte,
    // or nothing at all (the command ended without its reply).
    void CheckReplyBuffer(const InFlight& ended, int command) {
        const std::string& reply = replies_[ended.queuer];
        bool untouched = std::all_of(ended.buffer, ended.buffer + reply.size() + 1, [](unsigned char b) { return b == kPoison; });
        bool holdsReply = std::memcmp(ended.buffer, reply.data(), reply.size()) == 0;
        bool restUntouched = std::all_of(ended.buffer + reply.size() + 1, ended.buffer + kReceiveBufferSize,
                                         [](unsigned char b) { return b == kPoison; });
        if (untouched) ++untouchedBuffers_;
        if (holdsReply) ++filledBuffers_;
        if ((!untouched && !holdsReply) || !restUntouched) {
            ProblemLocked("command " + std::to_string(command) + ": its receive buffer holds neither its reply nor nothing");
        }
    }

    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = static_cast<Stress*>(OrbexGetWindowUserData(window));
        if (self == nullptr) return 0;
        if (message == AiMsgResponse && wParam != 0) self->Result(static_cast<int>(wParam), OrbexReadResponseRecord(lParam));
        if (message == AiMsgAlert) self->Problem("alert " + std::to_string(wParam));
        return 0;
    }

    // ---- The console ----

    void Type() {
        long line = 0;
        std::string text;
        size_t next = 0;
        while (!stop_.load()) {
            if (next == text.size()) {
                text = "echo line " + std::to_string(++line) + "\r";
                next = 0;
            }
            int sent;
            {
                std::lock_guard<std::mutex> lock(typedMutex_);
                sent = AiWriteEngConChar(static_cast<unsigned char>(text[next]));
                if (sent == 1) typed_ += text[next];
            }
            if (sent == 1) {
                ++next;
                ++typedCount_;
            }
            // Typing speed: a character a millisecond, a little slower while
            // the console is full or the link is down.
            std::this_thread::sleep_for(sent == 1 ? 1ms : 2ms);
        }
        ++finished_;
    }

    void Collect() {
        std::vector<char> buffer(4096);
        while (!stop_.load()) {
            {
                std::lock_guard<std::mutex> lock(shownMutex_);
                int count = AiGetEngConCharBuffer(buffer.data());
                shown_.append(buffer.data(), static_cast<size_t>(std::max(0, count)));
            }
            // The screen's refresh: an application fetches what the console
            // received at its own pace.
            std::this_thread::sleep_for(2ms);
        }
        ++finished_;
    }

    // After a stop: every character the host says it typed since the last
    // check reached the board, in order and nothing else; what the host
    // showed was sent by the board, in its order (a link's stop may lose
    // characters on their way, none is made up or reordered).
    // The board's records are then forgotten; of its output, what the host
    // has not shown yet is kept here, since the next link may still read it
    // before its reset.
    void CheckConsole() {
        std::lock_guard<std::mutex> typedLock(typedMutex_);
        std::lock_guard<std::mutex> shownLock(shownMutex_);
        std::string input = board_.ConsoleInput();
        std::string taken = input.substr(std::min(boardInputSeen_, input.size()));
        if (taken != typed_) {
            Problem("stop " + std::to_string(stops_) + ": the board took " + std::to_string(taken.size()) +
                    " console characters \"" + Tail(taken) + "\" where the host says it typed " +
                    std::to_string(typed_.size()) + " \"" + Tail(typed_) + "\"");
        }
        typed_.clear();
        std::string output = unshown_ + board_.ConsoleOutput();
        size_t at = 0;
        for (char c : shown_) {
            while (at < output.size() && output[at] != c) ++at;
            if (at == output.size()) {
                Problem("stop " + std::to_string(stops_) +
                        ": the host showed console characters the board did not send in that order");
                break;
            }
            ++at;
        }
        unshown_ = output.substr(at);
        shownCount_ += static_cast<long>(shown_.size());
        shown_.clear();
        // Nothing is typed while the link is down: the input read above is
        // still the board's, less what the forgetting drops.
        boardInputSeen_ = input.size() - board_.ForgetRecords();
    }

    static std::string Tail(const std::string& s) { return s.size() <= 40 ? s : "..." + s.substr(s.size() - 40); }

    // ---- The end ----

    void JoinAll(std::vector<std::thread>& threads) {
        auto until = Clock::now() + kHangBound;
        while (finished_.load() < static_cast<int>(threads.size()) && Clock::now() < until) OrbexPumpMessages(10);
        if (finished_.load() < static_cast<int>(threads.size())) {
            std::string where;
            for (int q = 0; q < kQueuers; ++q) where += " thread " + std::to_string(q) + " " + queuers_[q].doing.load() + ";";
            std::fprintf(stderr, "[ STRESS   ] hung: %d of %zu threads ended after the last stop;%s\n", finished_.load(),
                         threads.size(), where.c_str());
            std::abort();
        }
        for (std::thread& t : threads) t.join();
    }

    bool AllResultsIn() const {
        for (const Queuer& q : queuers_) {
            if (q.results.load() != q.accepted.load()) return false;
        }
        return true;
    }

    // Every result was posted by the time the last removal returned; they are
    // handled here.
    void AwaitResults() {
        auto until = Clock::now() + kHangBound;
        while (!AllResultsIn() && Clock::now() < until) OrbexPumpMessages(10);
        OrbexPumpMessages(0);
    }

    void Report() {
        long accepted = 0, refused = 0, results = 0;
        for (const Queuer& q : queuers_) {
            accepted += q.accepted.load();
            refused += q.refused.load();
            results += q.results.load();
        }
        long floorGrowth = 0, first = 0, peak = 0;
        if (memory_.size() >= 3) {
            size_t third = memory_.size() / 3;
            long early = *std::min_element(memory_.begin(), memory_.begin() + static_cast<long>(third));
            long late = *std::min_element(memory_.end() - static_cast<long>(third), memory_.end());
            first = memory_.front();
            peak = *std::max_element(memory_.begin(), memory_.end());
            floorGrowth = late - early;
        }
        std::printf("[ STRESS   ] %.1f s: %ld stops and %ld starts (the longest removal %.1f ms); %ld commands accepted, "
                    "%ld refused, %ld results (%ld records read 0, %ld %d); %ld extended replies in their buffers, %ld "
                    "buffers left untouched\n",
                    elapsed_, stops_, starts_, longestRemoval_ * 1e3, accepted, refused, results, replyRecords_,
                    timeoutRecords_, ResultTimeout, filledBuffers_, untouchedBuffers_);
        std::printf("[ STRESS   ] console: %ld characters typed, %ld shown; %s after warm-up: %ld bytes at first, at most "
                    "%ld, floor %+ld over %zu samples; descriptors at most %d (%d before); threads %d before\n",
                    typedCount_.load(), shownCount_,
#ifdef ORBEX_LONG_RUN_SANITIZED
                    "live heap",
#else
                    "resident memory",
#endif
                    first, peak, floorGrowth, memory_.size(), maxFds_, fdsBefore_, threadsBefore_);
        std::fflush(stdout);

        for (const std::string& p : problems_) ADD_FAILURE() << p;
        if (problemCount_ > problems_.size()) ADD_FAILURE() << problemCount_ - problems_.size() << " more problems";
        for (int q = 0; q < kQueuers; ++q) {
            EXPECT_EQ(queuers_[q].results.load(), queuers_[q].accepted.load())
                << "thread " << q << ": results for its accepted commands";
            EXPECT_GT(queuers_[q].accepted.load(), 0) << "thread " << q << " had no command accepted";
        }
        for (const auto& [command, waiting] : inFlight_) {
            EXPECT_TRUE(waiting.empty()) << waiting.size() << " commands of number " << command << " without a result";
        }
        EXPECT_EQ(strayResults_, 0);
        EXPECT_GE(stops_, 2) << "too short a run";
        EXPECT_GT(typedCount_.load(), 0);
        EXPECT_GT(shownCount_, 0);
        EXPECT_TRUE(presenter_.boxes().empty()) << Boxes();
        long removedLines = 0, lateLines = 0, droppedLines = 0;
        // A repeated line is logged once with a count: counted as often as it came.
        for (const std::string& text : testenv::LogTextsWithRepeats(drive_ / "AiError.Log")) {
            if (text.compare(0, 50, "Link removed - commands ended without a response: ") == 0) {
                ++removedLines;
            } else if (text.compare(0, 47, "Command reply with no command outstanding, drop") == 0) {
                // The board's answer to a command sent just before a stop,
                // read by the next link before its reset.
                ++lateLines;
            } else if (text.compare(0, 50, "Command reply dropped, the link is being removed -") == 0) {
                // The reply to the outstanding command, read as removal began.
                ++droppedLines;
            } else {
                ADD_FAILURE() << "error log: " << text;
            }
        }
        std::printf("[ STRESS   ] error log: %ld \"Link removed\" lines, %ld replies with no command outstanding, %ld "
                    "replies dropped at a removal\n",
                    removedLines, lateLines, droppedLines);
        EXPECT_GE(memory_.size(), 3u) << "too short a run to judge memory";
        EXPECT_LT(floorGrowth, 1 << 20) << "memory grew after warm-up";
        EXPECT_LE(maxFds_, fdsBefore_ + 4) << "descriptors pile up while running";
    }

    void Problem(const std::string& text) {
        std::lock_guard<std::mutex> lock(flightMutex_);
        ProblemLocked(text);
    }
    void ProblemLocked(const std::string& text) {
        ++problemCount_;
        if (problems_.size() < 30) problems_.push_back(text);
    }

    orbexsim::Board& board_;
    testenv::DriveC drive_;
    testenv::RecordingPresenter presenter_;
    HWND window_ = nullptr;
    double seconds_ = 0, elapsed_ = 1, longestRemoval_ = 0;
    unsigned seed_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> finished_{0};
    long starts_ = 0, stops_ = 0;

    std::string replies_[kQueuers];
    Queuer queuers_[kQueuers];
    std::vector<std::unique_ptr<unsigned char[]>> buffers_;
    std::mutex flightMutex_;  // the in-flight lists, the idle buffers and the problems
    std::condition_variable bufferIdle_;  // a buffer became idle, or the run stops
    std::vector<unsigned char*> idle_;  // the buffers no command holds
    std::map<int, std::deque<InFlight>> inFlight_;
    long replyRecords_ = 0, timeoutRecords_ = 0, strayResults_ = 0, filledBuffers_ = 0, untouchedBuffers_ = 0;

    std::mutex typedMutex_;
    std::string typed_;  // typed since the last check
    size_t boardInputSeen_ = 0;
    std::atomic<long> typedCount_{0};
    std::mutex shownMutex_;
    std::string shown_;  // shown since the last check
    std::string unshown_;  // what the board sent and the host has not shown yet
    long shownCount_ = 0;

    std::mutex refusalsMutex_;
    std::vector<std::string> refusals_;  // the board's words on each boot image it refused
    std::vector<long> memory_;
    int fdsBefore_ = 0, threadsBefore_ = 0, maxFds_ = 0;
    std::vector<std::string> problems_;
    size_t problemCount_ = 0;
};

TEST(Stress, StopAndStartUnderLoad) { Stress().Run(); }

}  // namespace
