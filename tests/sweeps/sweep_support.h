// Fault-injection sweeps: a run of the real library against the simulated AI
// is repeated with the Nth platform call of one kind failing, once or from
// then on, for N = 1, 2, ... until a run no longer reaches N. Each run is a
// child process of the test, so that it meets the library as loaded, cannot
// take the test down with it and is killed when it overruns its deadline.
// At every N the child checks what it can see against what the AI was told
// (link_tap.h) and hands its findings back through a pipe.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "image.h"
#include "link_tap.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "orbex_sim.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "platform/nyst.h"
#include "support/retry.h"
#include "support/test_env.h"

namespace sweeps {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Kinds of platform call ----

enum class Kind { FileOpen, FileRead, FileWrite, FileSeek, FileClose, DriverWrite, DriverRead, Alloc, None };
// None is left out because it is no call that can fail. A new kind needs an entry here, in
// KindName and in SeamOf, as CasesFor builds the sweeps from this list alone.
constexpr Kind kAllKinds[] = {Kind::FileOpen,  Kind::FileRead,    Kind::FileWrite,  Kind::FileSeek,
                              Kind::FileClose, Kind::DriverWrite, Kind::DriverRead, Kind::Alloc};

// These names also become part of the gtest parameter names through SweepCaseName, so they may
// hold only letters, digits and underscores.
inline const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::FileOpen: return "FileOpen";
        case Kind::FileRead: return "FileRead";
        case Kind::FileWrite: return "FileWrite";
        case Kind::FileSeek: return "FileSeek";
        case Kind::FileClose: return "FileClose";
        case Kind::DriverWrite: return "DriverWrite";
        case Kind::DriverRead: return "DriverRead";
        case Kind::Alloc: return "Alloc";
        case Kind::None: return "None";
    }
    return "?";
}

// None has no seam and yields FaultSeam::Count, which is not meant to be used. CallCount and Arm
// both test for None before they come here.
inline plat::FaultSeam SeamOf(Kind kind) {
    switch (kind) {
        case Kind::FileOpen: return plat::FaultSeam::FileOpen;
        case Kind::FileRead: return plat::FaultSeam::FileRead;
        case Kind::FileWrite: return plat::FaultSeam::FileWrite;
        case Kind::FileSeek: return plat::FaultSeam::FileSeek;
        case Kind::FileClose: return plat::FaultSeam::FileClose;
        case Kind::DriverWrite: return plat::FaultSeam::DriverWrite;
        case Kind::DriverRead: return plat::FaultSeam::DriverRead;
        case Kind::Alloc: return plat::FaultSeam::Allocation;
        case Kind::None: break;
    }
    return plat::FaultSeam::Count;
}

// The seam's running count, not the count of one run: callers take a reading beforehand and
// subtract it.
inline unsigned long CallCount(Kind kind) { return kind == Kind::None ? 0 : plat::FaultCallCount(SeamOf(kind)); }

// One fault point: call n of the given kind fails, counted from 1, and with persistent set the
// later calls of that kind fail as well. The default, and an n of 0, inject nothing.
struct Fault {
    Kind kind = Kind::None;
    long n = 0;
    bool persistent = false;
};

// Arms the fault; with n 0 only counts (the seams count once watched).
inline void Arm(const Fault& fault) {
    plat::WatchFaults();
    if (fault.kind == Kind::None || fault.n < 1) return;
    plat::InjectFault(SeamOf(fault.kind), fault.n, fault.persistent);
}

inline void Disarm() { plat::ClearFaults(); }

// ---- The scenarios ----

enum class Firmware { Boot, Acquisition, Console, Filer };

inline const char* FirmwareName(Firmware firmware) {
    switch (firmware) {
        case Firmware::Boot: return "boot";
        case Firmware::Acquisition: return "acquisition";
        case Firmware::Console: return "console";
        case Firmware::Filer: return "filer workout";
    }
    return "?";
}

// The image of the boot sweep: the firmware only keeps command 40 waiting, so
// that a second queued command is copied; the comments make it a few blocks long.
inline std::string BootSweepScript() {
    // The padding is ten lines of 49 bytes and fourteen of 50, 1190 bytes in all, against the
    // BootBufSize of 128 that Prepare writes to AI.INI.
    std::string script = "# boot sweep\nanswer 40 silent\nlog \"booted\"\n";
    for (int i = 0; i < 24; ++i) script += "# padding line " + std::to_string(i) + " to spread the image over blocks\n";
    return script;
}

// Prepare writes this as the first line of the error log, and Oracle::Sentinel expects to find it
// there, still first, after the run.
constexpr const char* kSentinel = "A line from an earlier session";

// ---- Process checks ----

inline int CountEntries(const char* directory) {
    // Counts the entries whose names do not start with a dot, less one, or gives -1 if the
    // directory cannot be opened. The one taken off is wrong for a task list, so Threads adds it
    // back: three tasks give 2 here and 3 there.
    DIR* dir = opendir(directory);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;  // the directory stream's own descriptor, or nothing for tasks
}
// Open descriptors, leaving out those of the AI's files under root: the filer
// keeps a file open until the AI closes it, across a stop of the link.
inline int OpenDescriptors(const std::string& root = "") {
    // Resolves each descriptor's link in /proc/self/fd and leaves out those below root, except for
    // the host's own three files, which do count: a log or settings file left open is a leak. With
    // an empty root nothing is left out.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminating zero, so the path is built from the returned length. If the
        // link cannot be read the path stays empty, and the descriptor is counted.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
        // The slash is part of the comparison, so that with root /tmp/a a file in /tmp/ab is not
        // taken for one of the AI's files.
        bool aisFile = !root.empty() && path.compare(0, root.size() + 1, root + "/") == 0 &&
                       path != root + "/AiError.Log" && path != root + "/AiTrace.Log" && path != root + "/AI.INI";
        count += !aisFile;
    }
    closedir(dir);
    return count - 1;  // the directory stream's own
}
// Waits (up to 2 s) until a joined thread has left /proc/self/task, which
// nothing announces.
inline void WaitUntilGone(pid_t tid) {
    // Gives no sign of whether the entry went or the time ran out. A thread that stays listed
    // shows up later in the thread counts.
    std::string entry = "/proc/self/task/" + std::to_string(tid);
    testenv::RetryUntil([&] { return access(entry.c_str(), F_OK) != 0; }, std::chrono::seconds(2));
}
// The process's threads. pthread_join returns when the kernel clears the
// thread's id, a moment before its entry leaves /proc/self/task, so a thread
// just joined can still be listed.
inline int Threads() { return CountEntries("/proc/self/task") + 1; }
// The process's threads once no more than `expected` are listed, or after a
// second: a thread just joined is given the time to leave the list, and one
// that is still running is counted.
inline int ThreadsSettledTo(int expected) {
    // The lambda stores each reading in count, so the value returned is the last one taken, not
    // the one from before the wait.
    int count = Threads();
    testenv::RetryUntil([&] { return (count = Threads()) <= expected; }, std::chrono::seconds(1));
    return count;
}
// The names of the process's threads, for a message.
inline std::string ThreadNames() {
    std::string names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // The kernel ends comm with a newline, which is dropped so that the names join into one
        // line.
        std::string comm = testenv::ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names += (names.empty() ? "" : ", ") + comm;
    }
    closedir(dir);
    return names;
}

// Resets the in-process board, which ends its firmware thread.
inline void ResetBoard() {
    // Go calls this before it takes the closing thread count, as a firmware thread still running
    // would look like one the library had left behind. The board's state and mismatches have to be
    // collected before it.
    orbexsim::Board& board = orbexsim::InProcessBoard();
    orbexsim::Connection* connection = board.Open();
    uint32_t returned = 0, error = 0;
    board.Control(connection, plat::NystCodeReset, nullptr, 0, nullptr, 0, &returned, &error);
    board.Close(connection);
}

// ---- One run, in the child ----

struct Observed {
    // What one run showed, filled in by ChildRun and then judged by Oracle, which never touches
    // the library's run itself. The two are kept apart so that a check works on values that no
    // longer change.
    Fault fault;
    // True if the run made at least n calls of the fault's kind. The sweep ends at the first n for
    // which this is false.
    bool fired = false;
    // Stays -1 until the initialiser has returned. Only 1 counts as a successful start.
    int started = -1;         // the initialiser's result
    bool ended = false;       // the run came to an end by itself
    // Oracle::readerDown looks for the words "receive thread" in this text, so the wording given
    // to End matters to the checks and is not just for reading.
    std::string endedHow;
    std::vector<testenv::RecordedBox> boxes;
    // Alert type to the number of alerts of that type, counted by the window procedure.
    std::map<WPARAM, int> alerts;
    // The texts of the log's lines, without the line that Collect adds at the end. The first
    // should be kSentinel.
    std::vector<std::string> errorLog;
    std::vector<std::string> mismatches;
    orbexsim::BoardState boardState = orbexsim::BoardState::AwaitingImage;
    // Read after the stop, so 0 is expected even after a run without faults.
    int installedAtEnd = 0;
    int errorCount = 0;
    std::map<std::string, FileView> files;
    std::vector<Outcome> outcomes;
    std::vector<std::string> tapProblems;
    std::vector<Unanswered> unanswered;
    int fdsBefore = 0, fdsAfter = 0, threadsBefore = 0, threadsAfter = 0;
    std::string threadNamesAfter;
    std::vector<int> queueResults;  // boot: AiQueueCommand of 40, then of 28 with data
    std::string bootFileName;
    // Console: what was typed and taken, what came back.
    std::string typedTaken, boardConsoleIn, screen, boardConsoleOut;
    // A refused character is acceptable only when driver writes fail for good; Oracle::Console
    // checks that.
    bool typingRefused = false;
};

// Carries out one run inside the forked child. Go lays out the files and the board, arms the
// fault, drives the firmware to its end, stops the library and passes what it observed to the
// check. The board, the tap, the clock and the fault seams are shared by the whole process, so an
// object of this class is meant for one run in a process of its own.
class ChildRun {
public:
    ChildRun(Firmware firmware, const Fault& fault) : firmware_(firmware) { observed_.fault = fault; }

    // Runs, then hands what it saw to check while the run's files still exist.
    std::vector<std::string> Go(const std::function<std::vector<std::string>(const Observed&)>& check) {
        // Declared first and so destroyed last: the check at the end reads the AI's files through
        // this drive.
        testenv::DriveC drive;
        Prepare(drive);
        testenv::RecordingPresenter presenter;
        HWND window = OrbexCreateWindow(&ChildRun::Proc, this);
        OrbexSetMainWindow(window);
        OrbexPumpMessages(0);
        // A thread made and joined first: ThreadSanitizer keeps a thread of
        // its own from the first one on.
        pid_t joined = 0;
        std::thread([&joined] { joined = gettid(); }).join();
        // Without this wait the thread just joined could be included in threadsBefore and be gone
        // by the end, so that the two counts would differ for no fault of the library.
        WaitUntilGone(joined);
        // Counted once this thread's message queue and the board exist.
        observed_.threadsBefore = Threads();
        observed_.fdsBefore = OpenDescriptors(drive.root());
        // The clock and its hook are in place before the fault is armed, so that the first failing
        // driver write already moves the time on.
        StartClock();
        unsigned long before = CallCount(observed_.fault.kind);
        Arm(observed_.fault);
        Drive(window);
        Stop(window);
        // Read after Stop, so that a fault met only while the library shuts down still counts.
        // With 10 calls beforehand and n = 3, the fault has fired once the count reaches 13.
        observed_.fired = observed_.fault.kind != Kind::None && observed_.fault.n > 0 &&
                          CallCount(observed_.fault.kind) - before >= static_cast<unsigned long>(observed_.fault.n);
        // Has to come before Collect, which writes a line to the error log and reads files: a
        // fault still armed would spoil the evidence instead of testing the library.
        Disarm();
        StopClock();
        observed_.boxes = presenter.boxes();
        Collect(drive);
        // Comes after Collect, which reads the board's state, and before the closing counts, which
        // must not include the firmware's thread.
        ResetBoard();
        observed_.fdsAfter = OpenDescriptors(drive.root());
        observed_.threadsAfter = ThreadsSettledTo(observed_.threadsBefore);
        observed_.threadNamesAfter = ThreadNames();
        // The window, the presenter and the drive all still exist here. The clean-up below does
        // not take part in what is checked.
        std::vector<std::string> problems = check(observed_);
        if (std::getenv("ORBEX_SWEEP_VERBOSE") != nullptr) Describe();
        OrbexDestroyWindow(window);
        OrbexSetMainWindow(nullptr);
        OrbexSetDevice(nullptr);
        return problems;
    }
    bool fired() const { return observed_.fired; }

private:
    // One line on what the run did, for ORBEX_SWEEP_VERBOSE.
    void Describe() const {
        // Names the fault as in "FileRead 3+", where the plus means from the third call on.
        // Answers with status 0 are left out and box texts are cut to 40 characters, to keep the
        // line readable.
        std::ostringstream line;
        line << KindName(observed_.fault.kind) << " " << observed_.fault.n << (observed_.fault.persistent ? "+" : "")
             << (observed_.fired ? " fired" : " not reached") << "; start " << observed_.started << "; "
             << observed_.endedHow << "; answers";
        std::map<std::string, int> failed;
        for (const Outcome& o : observed_.outcomes) {
            if (o.status != 0) ++failed[std::string(RequestName(o.request)) + " " + std::to_string(o.status)];
        }
        for (const auto& [what, n] : failed) line << " [" << what << " x" << n << "]";
        line << "; alerts";
        for (const auto& [type, n] : observed_.alerts) line << " " << type << "x" << n;
        line << "; boxes";
        for (const auto& box : observed_.boxes) line << " \"" << box.text.substr(0, 40) << "\"";
        for (int result : observed_.queueResults) line << "; queued " << result;
        line << "; error log " << observed_.errorLog.size() << " lines; " << observed_.mismatches.size()
             << " mismatches";
        std::fprintf(stderr, "%s\n", line.str().c_str());
    }

    void Prepare(testenv::DriveC& drive) {
        // A failure here is only printed and the run goes on, so look for a "chdir" message when
        // files turn up in the wrong place.
        if (chdir(drive.root().c_str()) != 0) std::perror("chdir");
        OrbexMapDrive('D', ORBEX_SIM_BOOT_DIR);
        testenv::WriteFile(drive / "AiError.Log", std::string("01/01/70 00:00:00 - ") + kSentinel + "\r\n");
        orbexsim::Transputer kind = orbexsim::Transputer::T800;
        if (firmware_ == Firmware::Boot) {
            std::vector<uint8_t> image = orbexsim::BuildImage(kind, BootSweepScript());
            // AI.INI names C:\BOOT without an ending, while the file is BOOT8.TP. Oracle::Boot
            // expects the library to report the full name, so the two have to be changed together.
            testenv::WriteFile(drive / "BOOT8.TP", std::string(image.begin(), image.end()));
            testenv::WriteFile(drive / "AiTrace.Log", "an old trace\r\n");
            testenv::WriteFile(drive / "AI.INI",
                               "[Options]\r\nTrace=1\r\n[Boot]\r\nBootFile=C:\\BOOT\r\nBootBufSize=128\r\n");
        } else {
            // The other three firmwares share the boot name D:\TARVO and differ in the type of
            // board set here.
            kind = firmware_ == Firmware::Console  ? orbexsim::Transputer::T425
                   : firmware_ == Firmware::Filer  ? orbexsim::Transputer::Other
                                                   : orbexsim::Transputer::T800;
            testenv::WriteFile(drive / "AI.INI", "[Options]\r\n[Boot]\r\nBootFile=D:\\TARVO\r\n");
        }
        // The tap records the requests and answers that Oracle later compares with the log, the
        // alerts and the files. It must be installed before the device named "tap" is chosen and
        // used.
        LinkTap& tap = LinkTap::Instance();
        tap.Install();
        tap.Clear();
        OrbexSetDevice("tap");
        orbexsim::Board& board = orbexsim::InProcessBoard();
        board.SetTransputer(kind);
        board.SetReplyTimeout(20s);
        // The board is one object for the whole process, so findings from before this run are
        // dropped.
        board.ClearMismatches();
    }

    // The library's date is a test clock that moves on only while the host
    // retries failed writes, a second for each, so that a write time-out
    // passes at once and a write that goes through never meets one; its
    // timers run in real time.
    void StartClock() {
        plat::UseTestClock(1700000000, plat::TestTime::TimersRunning);
        plat::OnFaultHit([](plat::FaultSeam seam) {
            if (seam == plat::FaultSeam::DriverWrite) plat::AdvanceTestClock(1);
        });
    }
    void StopClock() {
        plat::OnFaultHit(nullptr);
        plat::UseRealClock();
    }

    // In this one case the board may wait for ever for an answer that cannot reach it, so
    // PumpUntil needs another sign that the run is over.
    bool PersistentDriverWrite() const {
        return observed_.fault.kind == Kind::DriverWrite && observed_.fault.persistent;
    }

    // Pumps until done(), or until the run can go no further: the firmware
    // has ended, the receive thread has ended, or the host has given up a
    // write for good. False at the cap.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds cap = 20s) {
        // True means either that done() held or that the run ended, so a caller that goes on
        // afterwards must look at observed_.ended. At the cap ended stays false, which
        // Oracle::RunEnd reports.
        orbexsim::Board& board = orbexsim::InProcessBoard();
        auto deadline = Clock::now() + cap;
        auto idleSince = Clock::now();
        unsigned long writesSeen = plat::FaultCallCount(plat::FaultSeam::DriverWrite);
        for (;;) {
            // Asked before the board's state, so that text which arrived together with the
            // firmware's end still counts as seen.
            if (done()) return true;
            orbexsim::BoardState state = board.state();
            if (state == orbexsim::BoardState::Finished || state == orbexsim::BoardState::Stopped) {
                return End("the firmware ended (" + std::string(orbexsim::BoardStateName(state)) + ")");
            }
            if (AiServerIsInstalled() == 0) return End("the receive thread ended");
            if (PersistentDriverWrite()) {
                // Once the writes fail for good the board hears nothing more;
                // the run is over when the host has given up its writes and
                // waits in a read for the next packet.
                unsigned long writes = plat::FaultCallCount(plat::FaultSeam::DriverWrite);
                // The failing call must have been reached first; until then a quiet host is just
                // waiting for work. With 12 writes counted at the start and n = 4, this holds from
                // 16 on.
                bool given = writes >= writesArmedAt_ + static_cast<unsigned long>(observed_.fault.n);
                bool idle = AiGetLorqWriteBytes() == 0 && LinkTap::Instance().HostReading();
                // A new write attempt or unfinished output starts the quiet time again, so a host
                // between two retries is not taken for one that has given up.
                if (writes != writesSeen || !idle) idleSince = Clock::now();
                writesSeen = writes;
                // The 20 ms must pass without a break since the last sign of activity, which
                // covers the short gap between reading a packet and answering it.
                if (given && Clock::now() - idleSince > 20ms) return End("the host gave up writing to the board");
            }
            if (Clock::now() > deadline) return false;
            OrbexPumpMessages(5);
        }
    }
    // Returns true so that PumpUntil can record the end and leave in one statement.
    bool End(const std::string& how) {
        observed_.ended = true;
        observed_.endedHow = how;
        return true;
    }

    void Drive(HWND window) {
        orbexsim::Board& board = orbexsim::InProcessBoard();
        // Both readings are taken before the start, so the writes and reads that the boot makes
        // are counted as part of the run.
        writesArmedAt_ = plat::FaultCallCount(plat::FaultSeam::DriverWrite);
        readsArmedAt_ = plat::FaultCallCount(plat::FaultSeam::DriverRead);
        if (firmware_ == Firmware::Console) {
            // The console start is handed its boot file, while AiInitialise is given none and
            // relies on the settings in AI.INI.
            observed_.started = AiEngConInitialise(window, 1, "D:\\TARVO");
        } else {
            observed_.started = AiInitialise(window, 1);
        }
        // Read even if the start failed, as the failed start returns just below.
        observed_.bootFileName = AiGetBootFileName();
        // A failed start counts as an end of the run, not as a hang. Go still calls Stop
        // afterwards, so a start that failed halfway is also checked for leaked threads and
        // descriptors.
        if (observed_.started != 1) {
            End("the start failed");
            return;
        }
        if (firmware_ == Firmware::Boot) {
            // Command 40 is the one that the boot script leaves unanswered, so the 8 bytes of
            // command 28 have to be copied while it waits. That copy is the allocation whose
            // failure Oracle::Boot looks for.
            observed_.queueResults.push_back(AiQueueCommand(40, 0, nullptr, nullptr));
            static const unsigned char data[8] = {3, 2, 'A', 'B', 0xF4, 1, 0, 0};
            observed_.queueResults.push_back(AiQueueCommand(28, sizeof data, data, nullptr));
            // The run ends once the firmware has finished and the receive
            // thread waits in its first read, so that every run reaches it.
            auto deadline = Clock::now() + 10s;
            // PumpUntil would not do here: it returns as soon as the firmware has finished,
            // perhaps before the receive thread's first read, and a DriverRead fault at n = 1
            // would then fire in some runs and not in others. If the time runs out, ended stays
            // false and the run is reported.
            while (Clock::now() < deadline) {
                if (AiServerIsInstalled() == 0) {
                    End("the receive thread ended");
                    break;
                }
                if (board.state() == orbexsim::BoardState::Finished &&
                    plat::FaultCallCount(plat::FaultSeam::DriverRead) > readsArmedAt_) {
                    End("the firmware finished");
                    break;
                }
                OrbexPumpMessages(5);
            }
            return;
        }
        if (firmware_ == Firmware::Console) {
            DriveConsole();
            return;
        }
        // A condition that never holds, so only the end of the run or the cap stops the pumping.
        PumpUntil([] { return false; });
    }

    void CollectScreen() {
        // Appends, so that calls made during the run build up one text. A count of 0 or less adds
        // nothing.
        char buffer[8192];
        int count = AiGetEngConCharBuffer(buffer);
        if (count > 0) observed_.screen.append(buffer, static_cast<size_t>(count));
    }
    void Collect(testenv::DriveC& drive) {
        orbexsim::Board& board = orbexsim::InProcessBoard();
        observed_.mismatches = board.Mismatches();
        observed_.boardState = board.state();
        observed_.boardConsoleIn = board.ConsoleInput();
        observed_.boardConsoleOut = board.ConsoleOutput();
        // Read before the closing line is logged below, so that this line can have no part in the
        // count.
        observed_.errorCount = AiGetErrorCount();
        // The error log writes the count of the repeats it holds back with
        // its next line.
        static const char* const runEnd = "sweep: end of the run";
        // Passes through the library's own logging, which is why the fault must be disarmed by
        // now. The line is dropped again in the loop below, so the checks do not see it.
        AiErrorMessage(0, "%s", runEnd);
        for (const std::string& text : testenv::LogTextsWithRepeats(drive / "AiError.Log")) {
            if (text != runEnd) observed_.errorLog.push_back(text);
        }
        LinkTap& tap = LinkTap::Instance();
        observed_.files = tap.Files();
        observed_.outcomes = tap.Outcomes();
        observed_.tapProblems = tap.Problems();
        observed_.unanswered = tap.UnansweredRequests();
    }

    // The console session: the prompt, a version query, quit.
    void DriveConsole() {
        // Builds a condition for PumpUntil that fetches new characters and searches only from
        // screenMark_ on. Without the mark, text already on the screen could pass for the answer
        // to a line typed later.
        auto shown = [&](const std::string& text) {
            return [this, text] {
                CollectScreen();
                return observed_.screen.find(text, screenMark_) != std::string::npos;
            };
        };
        const char* lines[] = {"version\r", "quit\r"};
        const char* answers[] = {"(simulated)", "monitor closed"};
        // Nothing is typed before the prompt has appeared. The next line is needed because
        // PumpUntil also gives true when the run ended before that.
        if (!PumpUntil(shown("AI> "))) return;
        if (observed_.ended) return;
        for (size_t i = 0; i < 2; ++i) {
            // Set before the first character is typed, so that an answer arriving while the line
            // is still being sent lies behind the mark.
            screenMark_ = observed_.screen.size();
            for (const char* c = lines[i]; *c != '\0'; ++c) {
                if (AiWriteEngConChar(static_cast<unsigned char>(*c)) != 1) {
                    observed_.typingRefused = true;
                    // After a refusal no more is typed, but the run is still followed to its end,
                    // so that Oracle can tell a lasting driver fault from a hang.
                    PumpUntil([] { return false; });
                    return;
                }
                // Recorded only once the library has accepted the character, as Oracle compares
                // this text with what the board received.
                observed_.typedTaken += *c;
            }
            if (!PumpUntil(shown(answers[i])) || observed_.ended) return;
        }
        // "monitor closed" can appear before the firmware has finished, so the run is followed to
        // its end and the last characters are fetched after it.
        PumpUntil([] { return false; });
        CollectScreen();
    }

    void Stop(HWND window) {
        // The stop mirrors the start: the initialiser that was called with 1 is called with 0. It
        // also runs after a failed start.
        AiRemoveControlEventProc();
        if (firmware_ == Firmware::Console) {
            AiEngConInitialise(window, 0, nullptr);
        } else {
            AiInitialise(window, 0);
        }
        observed_.installedAtEnd = AiServerIsInstalled();
        CollectScreen();
        // Alerts still waiting in the queue are counted only when Proc receives them, so the queue
        // is emptied before the results are collected.
        while (OrbexPumpMessages(0) > 0) {
        }
    }

    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM) {
        auto* run = static_cast<ChildRun*>(OrbexGetWindowUserData(window));
        // The user data is tested for null before use. The alert's type is in wParam, and the
        // count starts from 0 when a type is seen for the first time.
        if (run != nullptr && message == AiMsgAlert) ++run->observed_.alerts[wParam];
        return 0;
    }

    Firmware firmware_;
    Observed observed_;
    // Call counts from just before the start. PumpUntil and the boot loop measure against them and
    // not against zero, as the counts run on from earlier.
    unsigned long writesArmedAt_ = 0;
    unsigned long readsArmedAt_ = 0;
    size_t screenMark_ = 0;
};

// ---- What each run must show ----

inline bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
// The length is tested first because the sizes are unsigned: with a suffix longer than s the
// subtraction would wrap to a huge position and compare would throw.
inline bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
inline bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The error-log line an answer stands for, as a prefix and a suffix.
struct LogKey {
    // The text between the two parts, such as the reason of a failure, is not known from the
    // answer and so is not compared. The ordering lets the key serve in a map, where equal answers
    // add up to one expected count.
    std::string prefix, suffix;
    bool operator<(const LogKey& other) const {
        return prefix != other.prefix ? prefix < other.prefix : suffix < other.suffix;
    }
};

// Gives the log line that an answer should have left, or nothing if none is expected. For reads,
// writes and seeks any status but 0 and 248 counts as a failure; opens and new directories are
// expected in the log only for 251.
inline std::optional<LogKey> LineFor(const Outcome& o) {
    bool failed = o.status != 0 && o.status != 248;
    switch (o.request) {
        case Request::Open:
        case Request::NextOpen:
            if (o.status == 251) return LogKey{"FILER - Failed to open file: " + o.name, ""};
            break;
        case Request::Write:
        case Request::NextWrite:
            if (failed) return LogKey{"FILER - Write failed: ", ", " + std::to_string(o.status)};
            break;
        case Request::Read:
            if (failed) return LogKey{"FILER - Read failed: ", ", " + std::to_string(o.status)};
            break;
        case Request::Seek:
            if (failed) return LogKey{"FILER - Seek failed: ", ", " + std::to_string(o.status)};
            break;
        case Request::MakeDir:
            if (o.status == 251) return LogKey{"FILER - Failed to create directory: " + o.name + ", 251", ""};
            break;
        case Request::Tell:
            if (o.status != 0) {
                char channel[16];
                // The channel is padded on the right to two places: channel 3 gives "FILER 3  -
                // Tell Failed " with two spaces before the dash, channel 12 gives one.
                std::snprintf(channel, sizeof channel, "%-2i", o.channel);
                return LogKey{"FILER " + std::string(channel) + " - Tell Failed ", " , " + std::to_string(o.status)};
            }
            break;
        case Request::Message:
            // The text of a message is expected in the log only if the message was answered with 0
            // and was not empty.
            if (o.status == 0 && !o.name.empty()) return LogKey{"The AI says ... " + o.name, ""};
            break;
        default: break;
    }
    return std::nullopt;
}

// Judges one finished run by comparing what the AI was told with what the host left behind: log
// lines, alerts, files and boxes. A fault may change the outcome only in the ways its kind
// explains, and the predicates below say which. It keeps a reference to the Observed, which must
// outlive it.
class Oracle {
public:
    Oracle(Firmware firmware, const Observed& o) : firmware_(firmware), o_(o) {}

    // After a failed start only the checks that still make sense are made: leaks, the reason
    // shown, the old log line and the tap's own findings. Findings pile up in problems_, so call
    // this once for each object.
    std::vector<std::string> Problems() {
        Process();
        Start();
        if (o_.started == 1) {
            RunEnd();
            Board();
            Logs();
            Alerts();
            Data();
            if (firmware_ == Firmware::Console) Console();
            if (firmware_ == Firmware::Boot) Boot();
        }
        Sentinel();
        for (const std::string& p : o_.tapProblems) problems_.push_back("the AI's view: " + p);
        return problems_;
    }

private:
    Kind kind() const { return o_.fault.kind; }
    bool fired() const { return o_.fired; }
    bool persistent() const { return o_.fault.persistent; }
    bool firedAs(Kind k) const { return fired() && kind() == k; }
    // Faults that can cost a log line its own open, seek or write.
    bool lossy() const { return fired() && (kind() == Kind::FileOpen || kind() == Kind::FileSeek || kind() == Kind::FileWrite); }
    // When driver writes fail for good, the host may have done the work of a request, logged it
    // and raised its alert, while the AI never heard of it. The checks allow for one such request.
    bool answerMayBeLost() const { return firedAs(Kind::DriverWrite) && persistent(); }
    // installedAtEnd is 0 after a normal stop too, so it is the text passed to End that tells a
    // receive thread that ended early.
    bool readerDown() const { return o_.installedAtEnd == 0 && Contains(o_.endedHow, "receive thread"); }

    void Add(const std::string& p) { problems_.push_back(p); }

    void Process() {
        if (o_.fdsAfter != o_.fdsBefore) {
            Add("file descriptors: " + std::to_string(o_.fdsBefore) + " before the run, " + std::to_string(o_.fdsAfter) +
                " after it");
        }
        if (o_.threadsAfter != o_.threadsBefore) {
            Add("threads: " + std::to_string(o_.threadsBefore) + " before the run, " + std::to_string(o_.threadsAfter) +
                " after it (" + o_.threadNamesAfter + ")");
        }
        if (o_.installedAtEnd != 0) Add("the server is still marked installed after the stop");
    }

    // The initialiser's result and the boxes of a failed start.
    void Start() {
        // Boxes titled "AI Boot" are collected to be matched with the fault. Of the others only
        // the trace notice is accepted, whatever the firmware.
        std::vector<std::string> bootBoxes;
        for (const auto& box : o_.boxes) {
            if (box.caption == "AI Boot") {
                bootBoxes.push_back(box.text);
            } else if (box.text != "Acquisition trace is enabled. Use only for diagnostics.") {
                Add("unexpected box \"" + box.caption + "\": " + box.text);
            }
        }
        if (o_.started == 1) {
            for (const std::string& text : bootBoxes) Add("the start succeeded but showed \"" + text + "\"");
            return;
        }
        if (!fired()) {
            Add("the start failed with no fault injected");
            return;
        }
        // The texts a start may fail with, by kind of fault. FileWrite, FileClose and DriverRead
        // have none, so a start that fails after one of these is itself a finding.
        std::vector<std::string> allowed;
        switch (kind()) {
            case Kind::FileOpen: allowed = {"Failed to open boot file "}; break;
            case Kind::FileSeek: allowed = {"Error in boot file ", "Failed to read boot file"}; break;
            case Kind::FileRead: allowed = {"Failed to read boot file"}; break;
            case Kind::DriverWrite: allowed = {"Failed to download block"}; break;
            case Kind::Alloc: allowed = {"Failed to reserve enough memory for operation"}; break;
            default: break;
        }
        if (allowed.empty()) {
            Add(std::string("the start failed after a ") + KindName(kind()) + " fault, which it does not depend on");
            return;
        }
        // Without memory for the channel table or the buffer the start fails without a word.
        if (bootBoxes.empty() && kind() == Kind::Alloc) return;
        // A failed start must give its reason exactly once: neither silence nor a second box is
        // accepted.
        if (bootBoxes.size() != 1) {
            Add("a failed start showed " + std::to_string(bootBoxes.size()) + " boot boxes");
            return;
        }
        bool known = false;
        // Compared as a prefix, because some of the texts go on with details such as a file name.
        for (const std::string& text : allowed) known = known || StartsWith(bootBoxes[0], text);
        if (!known) Add(std::string("after a ") + KindName(kind()) + " fault the start failed with \"" + bootBoxes[0] + "\"");
    }

    void RunEnd() {
        if (!o_.ended) Add("the run did not come to an end within its time (board " +
                           std::string(orbexsim::BoardStateName(o_.boardState)) + ")" +
                           (o_.endedHow.empty() ? "" : ": " + o_.endedHow));
        if (!fired() || (firedAs(Kind::DriverWrite) && !persistent())) {
            // Nothing failed for good: the run must be the clean one.
            if (firmware_ != Firmware::Boot && o_.boardState != orbexsim::BoardState::Finished) {
                Add("the firmware did not finish (" + std::string(orbexsim::BoardStateName(o_.boardState)) + ", " +
                    o_.endedHow + ")");
            }
        }
        // The expected error count: 0 without a driver write fault, 1 after a single failed write,
        // and -1, meaning not checked, when the writes keep failing and the number of attempts is
        // open.
        int refused = firedAs(Kind::DriverWrite) ? (persistent() ? -1 : 1) : 0;
        if (refused >= 0 && o_.errorCount != refused) {
            Add("the error count is " + std::to_string(o_.errorCount) + ", expected " + std::to_string(refused));
        }
    }

    void Board() {
        // Parts of the board's messages that no injected fault excuses, since they mean that the
        // host sent something wrong. The board's wording and this list must be changed together.
        static const char* never[] = {"checksum", "is an extended packet", "is a normal packet", "byte 2 is",
                                      "answered a request", "while no request", "bytes answered for a block",
                                      "carries", "console character", "host command", "date answer", "no role"};
        // A single failed driver write is retried by the host and should leave no trace at the
        // board, so such a run is held to the same standard as one without a fault.
        bool clean = !fired() || (firedAs(Kind::DriverWrite) && !persistent());
        for (const std::string& m : o_.mismatches) {
            if (clean) {
                Add("board: " + m);
                continue;
            }
            bool bad = false;
            for (const char* word : never) bad = bad || Contains(m, word);
            // Silence from the host is excused only if its writes fail for good or its receive
            // thread has ended.
            if (Contains(m, "no answer from the host") && !answerMayBeLost() && !readerDown()) bad = true;
            if (bad) Add("board: " + m);
        }
    }

    void Logs() {
        // Answers that lead to the same line are added up first, since the log can be checked only
        // for how many such lines it holds, not for which answer each belongs to.
        std::map<LogKey, int> expected;
        for (const Outcome& outcome : o_.outcomes) {
            if (auto key = LineFor(outcome)) ++expected[*key];
        }
        int missing = 0;
        for (const auto& [key, want] : expected) {
            int have = 0;
            for (const std::string& line : o_.errorLog) have += StartsWith(line, key.prefix) && EndsWith(line, key.suffix);
            // One line too many is accepted if an answer may have been lost: the host logged the
            // failure, but the tap has no answer to set against it.
            if (have > want + (answerMayBeLost() ? 1 : 0)) {
                Add("error log: " + std::to_string(have) + " lines \"" + key.prefix + "..." + key.suffix + "\" for " +
                    std::to_string(want) + " such answers");
            }
            if (have < want) missing += want - have;
        }
        // A fault in opening, seeking or writing may hit the log itself. One such fault can cost
        // one line, a lasting one any number, written as 1 << 30. With 3 lines expected and 2
        // found, a single FileWrite fault passes and a FileRead fault does not.
        int allowed = !lossy() ? 0 : persistent() ? 1 << 30 : 1;
        if (missing > allowed) {
            Add("error log: " + std::to_string(missing) + " lines missing for the answers the AI had");
        }
        int dma = 0;
        for (const std::string& line : o_.errorLog) {
            dma += Contains(line, "dma error");
            // These lines speak of a link out of step, which no injected fault should cause, so
            // each is a finding in every run.
            if (Contains(line, "Checksum Error") || Contains(line, "Going to resynch") || Contains(line, "Lorq Command")) {
                Add("error log: " + line);
            }
        }
        // One line is expected whether the read fails once or for good.
        int wantDma = firedAs(Kind::DriverRead) ? 1 : 0;
        if (dma != wantDma) Add("error log: " + std::to_string(dma) + " dma error lines, expected " + std::to_string(wantDma));
        if (wantDma == 1 && !HasLine("dma error: Error code (31)")) Add("error log: no dma error line with code 31");
        if (firedAs(Kind::DriverRead) && o_.installedAtEnd != 0) Add("the receive thread's failure left the server installed");
    }

    bool HasLine(const std::string& part) const {
        for (const std::string& line : o_.errorLog) {
            if (Contains(line, part)) return true;
        }
        return false;
    }

    void Alerts() {
        // A write or a new directory answered with 251 should raise one disk alert, and a write
        // answered with 249 one communications alert. Two writes and one directory with 251 make
        // three disk alerts.
        int disk = 0, comms = 0;
        for (const Outcome& outcome : o_.outcomes) {
            bool write = outcome.request == Request::Write || outcome.request == Request::NextWrite;
            if ((write || outcome.request == Request::MakeDir) && outcome.status == 251) ++disk;
            if (write && outcome.status == 249) ++comms;
        }
        auto count = [&](WPARAM type) {
            // Looks the type up without adding it: the map is reached through a const reference,
            // and a type never seen counts as 0.
            auto found = o_.alerts.find(type);
            return found == o_.alerts.end() ? 0 : found->second;
        };
        int slack = answerMayBeLost() ? 1 : 0;
        // Accepts from want to want + extra alerts. The extra one is for a request carried out
        // whose answer did not reach the AI; the hardware alert gets none.
        auto check = [&](WPARAM type, int want, int extra) {
            int have = count(type);
            if (have < want || have > want + extra) {
                Add("alerts of type " + std::to_string(type) + ": " + std::to_string(have) + ", expected " +
                    std::to_string(want));
            }
        };
        check(AlertDiskWrite, disk, slack);
        check(AlertCorruptComms, comms, slack);
        check(AlertHardware, firedAs(Kind::DriverRead) ? 1 : 0, 0);
        for (const auto& [type, n] : o_.alerts) {
            if (type != AlertDiskWrite && type != AlertCorruptComms && type != AlertHardware) {
                Add("alert of type " + std::to_string(type));
            }
        }
    }

    // Every acknowledged block is in its file, once, at its place. A file
    // that a request without an answer may have deleted or emptied is left
    // out: the AI does not know what became of it.
    void Data() {
        // Command 4 puts the request's own file in doubt, commands 1 and 11 the file that they
        // name.
        std::set<std::string> unsure;
        for (const Unanswered& u : o_.unanswered) {
            if (u.command == 4) unsure.insert(u.file);
            if (u.command == 1 || u.command == 11) unsure.insert(u.named);
        }
        for (const auto& [name, view] : o_.files) {
            if (view.deleted || unsure.count(name) != 0) continue;
            char host[4096];
            if (!OrbexDosToHostPath(name.c_str(), host, sizeof host)) {
                Add("no host path for " + name);
                continue;
            }
            if (view.unplaced > 0) Add(name + ": " + std::to_string(view.unplaced) + " acknowledged blocks at no known place");
            std::string content = testenv::ReadFile(host);
            bool exists = testenv::FileExists(host);
            int64_t end = 0;
            // The end of the farthest block, not the sum of the sizes, as blocks may overlap: 512
            // bytes at 0 and 100 bytes at 256 give an end of 512.
            for (const AckedBlock& b : view.blocks) end = std::max<int64_t>(end, b.offset + static_cast<int64_t>(b.data.size()));
            if (!exists) {
                Add(name + ": the file is missing after the AI was told it had been opened");
                continue;
            }
            for (int64_t offset = 0; offset < end; ++offset) {
                std::optional<uint8_t> want = LinkTap::ExpectedByte(view, offset);
                // No acknowledged block covers this byte, so nothing can be said about its value.
                // The file's length is still checked below.
                if (!want) continue;
                if (offset >= static_cast<int64_t>(content.size())) {
                    Add(name + ": " + std::to_string(content.size()) + " bytes, but acknowledged blocks reach " +
                        std::to_string(end));
                    // One finding for each file is enough here; without the break each further
                    // byte would add its own.
                    break;
                }
                if (static_cast<uint8_t>(content[static_cast<size_t>(offset)]) != *want) {
                    Add(name + ": byte " + std::to_string(offset) + " differs from the acknowledged block there");
                    break;
                }
            }
            // A block whose answer never reached the AI may be there too.
            bool exact = !view.writeFailed && view.unplaced == 0 && !answerMayBeLost();
            if (exact && static_cast<int64_t>(content.size()) != end) {
                Add(name + ": " + std::to_string(content.size()) + " bytes where the acknowledged blocks make " +
                    std::to_string(end));
            }
        }
    }

    void Console() {
        // Compared for equality in both directions: a character accepted but not delivered is as
        // wrong as one delivered twice.
        if (o_.boardConsoleIn != o_.typedTaken) {
            Add("console: the board took \"" + o_.boardConsoleIn + "\" where the host said it sent \"" + o_.typedTaken +
                "\"");
        }
        // What was shown must be the beginning of what the board sent. It may be shorter, since a
        // run can end before the host has read everything, but a longer text or one in another
        // order fails.
        if (o_.boardConsoleOut.compare(0, o_.screen.size(), o_.screen) != 0) {
            Add("console: the host showed characters the board did not send in that order");
        }
        if (o_.typingRefused && !(firedAs(Kind::DriverWrite) && persistent())) {
            Add("console: a typed character was refused without a lasting driver fault");
        }
    }

    void Boot() {
        if (o_.bootFileName != "C:\\BOOT8.TP") Add("boot file name " + o_.bootFileName);
        bool copyRefused = o_.queueResults.size() == 2 && o_.queueResults[1] == 0;
        // If the receive thread ended early the queue may refuse commands for that reason, so the
        // results are not judged.
        bool installed = !readerDown();
        if (o_.queueResults.size() != 2) {
            Add("the commands were not queued");
        } else if (installed && o_.queueResults[0] != 1) {
            Add("command 40 was refused");
        } else if (installed && copyRefused && !firedAs(Kind::Alloc)) {
            // The only good reason to refuse command 28 is that its data could not be copied. The
            // next branch then requires the library to have said so in its log.
            Add("the queued command was refused without an allocation fault");
        } else if (installed && copyRefused &&
                   !HasLine("Command queue: no memory for the data of command 28 (8 bytes)")) {
            Add("a queued command refused for want of memory, but no error-log line says so");
        }
        bool notice = false;
        for (const auto& box : o_.boxes) notice = notice || box.text == "Acquisition trace is enabled. Use only for diagnostics.";
        if (!notice) Add("no trace notice after a start with tracing on");
    }

    // Also checked after a failed start. It catches a log that was created anew after a failed
    // open, which would lose the lines of earlier sessions.
    void Sentinel() {
        if (o_.errorLog.empty() || o_.errorLog[0] != kSentinel) {
            Add("the error log lost what an earlier session wrote (its first line is now \"" +
                (o_.errorLog.empty() ? std::string() : o_.errorLog[0]) + "\")");
        }
    }

    Firmware firmware_;
    const Observed& o_;
    std::vector<std::string> problems_;
};

// ---- The child process and the sweep ----

struct PointResult {
    bool fired = false;
    std::vector<std::string> problems;
    unsigned long calls = 0;  // of the kind swept, in this run
};

// The pipe carries one finding per line, so line ends inside a finding are written out as \n and
// \r. The parent does not turn them back, as the text is only printed.
inline std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Runs one fault point in a child process. Its findings come back line by
// line: "F 1" (the fault fired), "C n" (calls of the kind), "P text".
inline PointResult RunPoint(Firmware firmware, const Fault& fault, std::chrono::seconds deadline = 90s) {
    PointResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.problems.push_back("no pipe");
        return result;
    }
    // Output still in the buffers would be copied by fork and printed a second time when the child
    // exits.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        result.problems.push_back("no fork");
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        unsigned long before = CallCount(fault.kind);
        ChildRun run(firmware, fault);
        std::vector<std::string> problems =
            run.Go([firmware](const Observed& observed) { return Oracle(firmware, observed).Problems(); });
#if defined(__SANITIZE_ADDRESS__)
        // Run after Go has returned, so that its own objects are gone and only real leaks remain.
        // Asking here puts the finding among the others sent through the pipe.
        if (__lsan_do_recoverable_leak_check() != 0) problems.push_back("memory leaked (see the report above)");
#endif
        std::ostringstream out;
        out << "F " << (run.fired() ? 1 : 0) << "\n";
        out << "C " << (CallCount(fault.kind) - before) << "\n";
        for (const std::string& p : problems) out << "P " << Escape(p) << "\n";
        std::string text = out.str();
        size_t done = 0;
        // write may take only part of the text, so it is repeated from where it stopped. On an
        // error the rest is given up.
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
        // exit, not _exit: the sanitizers' end-of-process checks (leaks, and
        // the exit status of a ThreadSanitizer run that reported) must run.
        std::exit(0);
    }
    // The parent must give up its own copy of the writing end, or read would never report the end
    // of the data and each run would last until its deadline.
    close(fds[1]);
    std::string text;
    auto until = Clock::now() + deadline;
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Waits at most a second at a time. A time-out or an interrupted wait goes round the loop
        // again, where the deadline is checked.
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child, killed or not, so that a long sweep leaves no zombies, and gets the status
    // judged below.
    waitpid(pid, &status, 0);
    if (timedOut) result.problems.push_back("the run hung: killed after " + std::to_string(deadline.count()) + " s");
    // The SIGKILL sent above is not reported as a death by signal, since the hang has already been
    // noted.
    if (WIFSIGNALED(status) && !timedOut) {
        result.problems.push_back("the run died of signal " + std::to_string(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        result.problems.push_back("the run exited with status " + std::to_string(WEXITSTATUS(status)) +
                                  " (a sanitizer report, see above)");
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // If the child died or hung before it reported, there is no F line and fired stays false.
        // The sweep then stops at this point, with the reason among the problems.
        if (StartsWith(line, "F ")) result.fired = line == "F 1";
        if (StartsWith(line, "C ")) result.calls = std::stoul(line.substr(2));
        if (StartsWith(line, "P ")) result.problems.push_back(line.substr(2));
    }
    return result;
}

struct SweepCase {
    Firmware firmware;
    Kind kind;
    bool persistent;
};

// Gives names such as FileReadOnce and FileReadFromThenOn. The firmware is not part of them, so
// cases of two firmwares need separate instantiations.
inline std::string SweepCaseName(const ::testing::TestParamInfo<SweepCase>& info) {
    return std::string(KindName(info.param.kind)) + (info.param.persistent ? "FromThenOn" : "Once");
}

inline std::vector<SweepCase> CasesFor(Firmware firmware) {
    std::vector<SweepCase> cases;
    for (Kind kind : kAllKinds) {
        // Two cases for each of the eight kinds, 16 in all for a firmware.
        cases.push_back({firmware, kind, false});
        cases.push_back({firmware, kind, true});
    }
    return cases;
}

// The base for the sweep tests of the firmwares: a test calls Sweep, which takes the firmware, the
// kind and the persistence from its parameter.
class SweepTest : public ::testing::TestWithParam<SweepCase> {
protected:
    void Sweep() {
        const SweepCase& c = GetParam();
        // fork copies only the calling thread. A lock held by another thread at that moment would
        // stay locked in the child for good.
        ASSERT_EQ(ThreadsSettledTo(1), 1) << "the sweep forks: the test process must have no other thread";
        // The run with n = 0 injects nothing but counts the calls. It must be free of findings, as
        // otherwise those of the later runs could not be put down to their faults.
        PointResult clean = RunPoint(c.firmware, Fault{c.kind, 0, false});
        for (const std::string& p : clean.problems) ADD_FAILURE() << "clean run: " << p;
        ASSERT_TRUE(clean.problems.empty());
        long points = 0;
        int reported = 0;
        for (long n = 1;; ++n) {
            PointResult r = RunPoint(c.firmware, Fault{c.kind, n, c.persistent});
            for (const std::string& p : r.problems) {
                // At most 40 findings are shown, since one defect tends to return at many values
                // of n. The rest are only counted, and the number is given after the loop.
                if (++reported <= 40) ADD_FAILURE() << KindName(c.kind) << " call " << n << (c.persistent ? " on" : "") << ": " << p;
            }
            // The run that no longer reaches its call is the last. Its findings have been reported
            // above all the same, for without a fault it must be clean.
            if (!r.fired) break;
            ++points;
            // Guards against a sweep without end, for instance if a library that keeps retrying
            // makes more calls with each n. With 57 calls in the clean run it stops at n = 258.
            if (n > static_cast<long>(clean.calls) + 200) {
                ADD_FAILURE() << "the runs keep reaching call " << n << ", far beyond the clean run's " << clean.calls;
                break;
            }
        }
        if (reported > 40) ADD_FAILURE() << reported - 40 << " more findings not shown";
        std::cout << "[ SWEEP    ] " << FirmwareName(c.firmware) << ", " << KindName(c.kind)
                  << (c.persistent ? " from then on" : " once") << ": " << points << " fault points (the clean run makes "
                  << clean.calls << " such calls)" << std::endl;
        RecordProperty("fault_points", static_cast<int>(points));
    }
};

}  // namespace sweeps
