/*
 * Writes error and trace lines through the public calls and compares the resulting files, beeps
 * and diagnostics with exact expectations. LogTest gives each test a drive C: and a stopped clock,
 * so a line's stamp is known in advance and time passes only when a test moves it. The first tests
 * cover line format, cutting, beeps and threads; the next cover what is told when a log cannot be
 * written; the last cover collapsed repeats and rotation at the size limit. Clock, trace switch,
 * injected faults, diagnostic hook and size limit are set through global calls, so whatever a test
 * changes must be put back or be reset by a fixture. The error log is created on demand, but the
 * trace log must exist before anything is written to it.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "platform/diagnostic.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "support/test_env.h"

namespace {

// 2024-03-05 14:07:09 UTC.
constexpr time_t Stamp = 1709647629;
// The stamp of Stamp in UTC, 20 characters with the separator. It is right only until a test
// advances the clock.
const std::string Prefix = "03/05/24 14:07:09 - ";

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected stamps are in UTC, so the zone is fixed before anything is logged; tzset
        // makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        plat::UseTestClock(Stamp);
    }
    void TearDown() override { plat::UseRealClock(); }

    std::string errorLog() { return testenv::ReadFile(drive / "AiError.Log"); }
    std::string traceLog() { return testenv::ReadFile(drive / "AiTrace.Log"); }

    testenv::DriveC drive;
};

TEST_F(LogTest, FirstErrorCreatesTheLogWithOneLine) {
    // Shows that the file comes from the call below and not from the fixture.
    ASSERT_FALSE(testenv::FileExists(drive / "AiError.Log"));
    AiErrorMessage(0, "Could not open %s", "C:\\DATA\\RUN1.RAW");
    EXPECT_EQ(errorLog(), Prefix + "Could not open C:\\DATA\\RUN1.RAW\r\n");
}

TEST_F(LogTest, LinesAppendInOrderWithTheirOwnTimes) {
    AiErrorMessage(0, "first");
    // 61 seconds carry into the minute: 14:07:09 becomes 14:08:10, so a stamp kept from the first
    // line would be noticed.
    plat::AdvanceTestClock(61);
    AiErrorMessage(0, "second");
    EXPECT_EQ(errorLog(), Prefix + "first\r\n" + "03/05/24 14:08:10 - second\r\n");
}

TEST_F(LogTest, DirectivesTakeTheirPlatformMeaning) {
    // The value for %1li does not fit in 32 bits, so it comes out whole only if the directive
    // reads a 64-bit long. %-2i pads on the right, giving "5 ".
    AiErrorMessage(0, "%s|%1u|%-2i|%1i|%1li|%1x", "name", 7u, 5, -3, 1234567890123L, 0xabu);
    EXPECT_EQ(errorLog(), Prefix + "name|7|5 |-3|1234567890123|ab\r\n");
}

TEST_F(LogTest, TextWithoutDirectivesIsWrittenUnchanged) {
    AiErrorMessage(0, "EngCon ring buffer full!");
    EXPECT_EQ(errorLog(), Prefix + "EngCon ring buffer full!\r\n");
}

// The interface promises the application's texts are written as given: the
// board's texts are made visible where they enter, not here.
TEST_F(LogTest, ApplicationTextsAreWrittenUnchanged) {
    // The text holds a line feed, a vertical tab, an escape sequence, a backslash and a byte that
    // is not valid UTF-8, none of which may be altered.
    AiErrorMessage(0, "%s", "two\nlines\vand\x1b[1m bold \\x41\x85");
    testenv::WriteFile(drive / "AiTrace.Log", "");
    diag::SetTraceSwitch(1);
    AiTraceMessage(0, "FILER 4  - Open File %s", "C:\\A\nB");
    // The text ends in a line feed of its own, which stays in front of the added CR LF; hence the
    // "\n\r\n" expected below.
    AiTraceMessage(0, "KERNEL - Sending date/time: %s", "Tue Nov 14 22:13:20 2023\n");
    EXPECT_EQ(errorLog(), Prefix + "two\nlines\vand\x1b[1m bold \\x41\x85\r\n");
    EXPECT_EQ(traceLog(), Prefix + "FILER 4  - Open File C:\\A\nB\r\n" + Prefix +
                              "KERNEL - Sending date/time: Tue Nov 14 22:13:20 2023\n\r\n");
}

// The line is built in 392 bytes: 20 of stamp, up to 369 of text, CR LF, NUL.
TEST_F(LogTest, LongTextIsCutSoTheLineEndStillFits) {
    struct Case {
        size_t given;
        size_t kept;
    };
    char letter = 'a';  // a text of its own for each case, so none is a repeat
    // 368 and 369 fit whole, 370 is the first length to lose a character, and 2000 shows that a
    // text far beyond the buffer is cut at the same place.
    for (Case c : {Case{368, 368}, Case{369, 369}, Case{370, 369}, Case{2000, 369}}) {
        // Each case begins without a log, so the whole file can be compared with its one line.
        std::filesystem::remove(drive / "AiError.Log");
        std::string text(c.given, ++letter);
        AiErrorMessage(0, "%s", text.c_str());
        EXPECT_EQ(errorLog(), Prefix + std::string(c.kept, letter) + "\r\n") << c.given;
    }
}

TEST_F(LogTest, ErrorBeepsOnlyWhenAsked) {
    // The beep count runs on across tests, so only the difference from here means anything.
    unsigned long before = OrbexBeepCount();
    AiErrorMessage(0, "quiet");
    EXPECT_EQ(OrbexBeepCount(), before);
    AiErrorMessage(1, "loud");
    EXPECT_EQ(OrbexBeepCount(), before + 1);
}

TEST_F(LogTest, ErrorThatCannotBeWrittenStillBeeps) {
    std::filesystem::create_directory(drive / "AiError.Log");  // neither opens nor creates
    unsigned long before = OrbexBeepCount();
    // The beep does not depend on the write: the operator is alerted even when the line is lost.
    AiErrorMessage(1, "lost");
    EXPECT_EQ(OrbexBeepCount(), before + 1);
    EXPECT_TRUE(std::filesystem::is_directory(drive / "AiError.Log"));
}

TEST_F(LogTest, TraceOffWritesNothingAndStaysSilent) {
    // With the log in place, an empty file afterwards is due to the switch being off and not to a
    // missing log.
    testenv::WriteFile(drive / "AiTrace.Log", "");
    unsigned long before = OrbexBeepCount();
    // A beep is asked for here, and the switch suppresses that as well as the line.
    AiTraceMessage(1, "progress %1i", 1);
    EXPECT_EQ(traceLog(), "");
    EXPECT_EQ(OrbexBeepCount(), before);
}

TEST_F(LogTest, TraceOnAppendsToAnExistingLog) {
    testenv::WriteFile(drive / "AiTrace.Log", "");
    diag::SetTraceSwitch(1);
    AiTraceMessage(0, "Boot file %s", "AIM.TP");
    EXPECT_EQ(traceLog(), Prefix + "Boot file AIM.TP\r\n");
}

TEST_F(LogTest, TraceLogIsNeverCreatedButTheBeepSounds) {
    diag::SetTraceSwitch(1);
    unsigned long before = OrbexBeepCount();
    // With tracing on, the beep sounds although there is no file to take the line; compare the
    // silent call with tracing off.
    AiTraceMessage(1, "lost");
    EXPECT_FALSE(testenv::FileExists(drive / "AiTrace.Log"));
    EXPECT_EQ(OrbexBeepCount(), before + 1);
}

// Raw records go by their length: no stamp or line end is added, and a zero byte inside is data.
// They are also accepted here without the trace switch having been turned on.
TEST_F(LogTest, RawTraceRecordsAppendOnlyToAnExistingLog) {
    EXPECT_FALSE(diag::AppendToTraceLog("abc", 3));
    EXPECT_FALSE(testenv::FileExists(drive / "AiTrace.Log"));
    testenv::WriteFile(drive / "AiTrace.Log", "x");
    EXPECT_TRUE(diag::AppendToTraceLog("a\0c", 3));
    // The length is given because a string built from the literal alone would stop at the zero
    // byte, after "xa".
    EXPECT_EQ(traceLog(), std::string("xa\0c", 4));
}

// Each call opens, seeks to the end and writes: unserialised, two threads can
// seek to the same end and one line overwrites the other.
TEST_F(LogTest, LinesFromTwoThreadsNeverMixOrGetLost) {
    constexpr int PerThread = 150;
    auto writer = [](char tag) {
        // The running number makes each line of a writer differ from its last, so no line is taken
        // for a repeat and folded into a count.
        for (int i = 0; i < PerThread; ++i) AiErrorMessage(0, "%c%1i----------------------------%c", tag, i, tag);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::vector<std::string> lines = testenv::LogLines(drive / "AiError.Log");
    ASSERT_EQ(lines.size(), 2u * PerThread);
    // The next number expected from each writer, indexed by tag: 0 for 'a', 1 for 'b'. The two
    // writers may interleave freely, but each one's lines must appear in the order it wrote them.
    int seen[2] = {0, 0};
    for (const std::string& line : lines) {
        ASSERT_EQ(line.substr(0, Prefix.size()), Prefix);
        std::string text = testenv::LogText(line);
        char tag = text.front();
        ASSERT_TRUE(tag == 'a' || tag == 'b') << line;
        EXPECT_EQ(text.back(), tag) << line;
        // For the first line of writer 'a' this is "a0", 28 dashes and "a". A torn or overwritten
        // line would fail here or at the tag checks above.
        EXPECT_EQ(text, tag + std::to_string(seen[tag - 'a']) + std::string(28, '-') + tag);
        ++seen[tag - 'a'];
    }
}

// Standard error goes to a file for the lifetime of the object.
class CapturedStderr {
public:
    CapturedStderr() {
        // Anything still buffered belongs to the old standard error and has to leave before the
        // descriptor is switched.
        std::fflush(stderr);
        // Keeps the original open under another number so that the destructor can put it back.
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Reads the file by its path, so it can be called repeatedly while the capture is still
    // running, and it returns everything told so far.
    std::vector<std::string> lines() const { return testenv::SplitLines(testenv::ReadFile(path())); }

private:
    std::string path() const { return dir_ / "stderr"; }
    // Members are destroyed after the destructor's body, so standard error is back in place before
    // the directory goes.
    testenv::TempDir dir_;
    int saved_ = -1;
};

// Why a log cannot be written, each told on standard error with the log's
// DOS and host names and the cause.
struct UnwritableCase {
    const char* label;
    // The errno value whose strerror text must appear in the report.
    int error;
    // Brings the failure about, given the host directory that stands for drive C:.
    std::function<void(const std::string& root)> make;
    // Lifts whatever make changed for the whole process; it has to run before the test opens files
    // again.
    std::function<void()> undo;
};

TEST_F(LogTest, LogThatCannotBeWrittenIsReportedWithItsCause) {
    rlimit descriptors{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    const std::vector<UnwritableCase> cases = {
        {"a directory in its place", EISDIR,
         [](const std::string& root) { std::filesystem::create_directory(root + "/AiError.Log"); },
         [] {}},
        {"no descriptors left", EMFILE,
         [&](const std::string&) {
             // dup returns the lowest free number, and the limit is one above the highest number
             // allowed. If dup gives 7, a limit of 7 leaves only 0 to 6, all in use, so the next
             // open fails with EMFILE.
             int lowest = ::dup(0);  // the next descriptor an open would get
             ::close(lowest);
             // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged
             // process can raise the soft one again.
             rlimit low = descriptors;
             low.rlim_cur = static_cast<rlim_t>(lowest);
             setrlimit(RLIMIT_NOFILE, &low);
         },
         [&] { setrlimit(RLIMIT_NOFILE, &descriptors); }},
        {"the file system failing", EIO,
         [](const std::string&) { plat::InjectFault(plat::FaultSeam::FileOpen, 1, true); },
         [] { plat::ClearFaults(); }},
    };
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE(c.label);
        testenv::DriveC fresh;
        // Declared outside the inner block so that the checks run after standard error has been
        // restored.
        std::vector<std::string> told;
        {
            // The capture needs descriptors of its own, so it starts before make may use up the
            // limit.
            CapturedStderr captured;
            c.make(fresh.root());
            AiErrorMessage(1, "lost: %s", c.label);
            // Undone before the captured lines are read, since reading them opens a file and would
            // fail under the lowered limit.
            c.undo();
            told = captured.lines();
        }
        ASSERT_EQ(told.size(), 1u) << testing::PrintToString(told);
        EXPECT_NE(told[0].find("orbex32: cannot write the log C:\\AiError.Log (" + fresh.root() + "/AiError.Log)"),
                  std::string::npos)
            << told[0];
        EXPECT_NE(told[0].find(std::strerror(c.error)), std::string::npos) << told[0];
    }
}

struct Told {
    int level;
    std::string text;
};

void Record(void* context, int level, const char* text) {
    // The text is copied into a string, so the record does not depend on how long the caller's
    // buffer lives.
    static_cast<std::vector<Told>*>(context)->push_back({level, text});
}

TEST_F(LogTest, LogProblemGoesToTheDiagnosticHookInPlaceOfStandardError) {
    testenv::DriveC fresh;
    std::filesystem::create_directory(fresh.root() + "/AiError.Log");
    std::vector<Told> told;
    std::vector<std::string> onStderr;
    {
        CapturedStderr captured;
        OrbexSetDiagnosticHook(&Record, &told);
        AiErrorMessage(0, "lost");
        // The hook holds a pointer to the local vector, so it is removed before that goes out of
        // scope.
        OrbexSetDiagnosticHook(nullptr, nullptr);
        onStderr = captured.lines();
    }
    EXPECT_TRUE(onStderr.empty()) << testing::PrintToString(onStderr);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, OrbexDiagError);
    // Searching backwards from position 0 finds a match only at the very start: the hook gets the
    // message without the "orbex32: " that standard error shows.
    EXPECT_EQ(told[0].text.rfind("cannot write the log C:\\AiError.Log (", 0), 0u) << told[0].text;
}

// A log its user may not write: a missing log in a directory without write
// permission, or a log without it. The system's reason ("Permission
// denied") reaches the hook, and standard error when there is no hook. Root
// ignores permissions, so as root the line is written in a child process
// that has become an unprivileged user.
TEST_F(LogTest, LogWithoutWritePermissionIsReportedWithTheSystemsReason) {
    struct Case {
        const char* label;
        bool logExists;  // else the directory is without write permission
        bool hook;
    };
    const Case cases[] = {
        {"no log, directory read-only, to the hook", false, true},
        {"no log, directory read-only, to standard error", false, false},
        {"log read-only, to the hook", true, true},
        {"log read-only, to standard error", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testenv::DriveC fresh;
        if (c.logExists) {
            testenv::WriteFile(fresh / "AiError.Log", "");
            ASSERT_EQ(::chmod((fresh / "AiError.Log").c_str(), 0444), 0);
            // The directory stays open to other users, so it is the log's own mode that refuses
            // the write.
            ASSERT_EQ(::chmod(fresh.root().c_str(), 0755), 0);
        } else {
            // Mode 0555 lets others look into the directory but not create a file there, and the
            // log does not exist yet.
            ASSERT_EQ(::chmod(fresh.root().c_str(), 0555), 0);
        }
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        // Giving up root cannot be undone, so it happens in a child. The child leaves with _exit,
        // which runs no destructors, so the drive and the test's state stay the parent's to clean
        // up.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(out[1], 2);
            // The groups go first, because after setuid the process no longer has the right to
            // change them. Status 3 tells the parent that the change of user was refused.
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
            if (c.hook) {
                OrbexSetDiagnosticHook(
                    [](void*, int level, const char* text) { std::fprintf(stderr, "hook %d: %s\n", level, text); },
                    nullptr);
            }
            AiErrorMessage(0, "lost");
            ::_exit(0);
        }
        ::close(out[1]);
        // The parent has closed its own write end; otherwise read would never report the end of
        // the data. The pipe is emptied before waitpid, so a child with much to say cannot block
        // on a full pipe while the parent waits for it.
        std::string told;
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::chmod(fresh.root().c_str(), 0755);
        // Skipping leaves the whole test, not just this case. The directory has its write
        // permission back by now, so it can be emptied on this path too.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become uid 65534 here";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << told;
        // The whole output is compared, so a second message or a different wording fails. The
        // hook's line begins with its level, the direct one with "orbex32: ".
        std::string said = std::string(c.hook ? "hook " + std::to_string(OrbexDiagError) + ": " : "orbex32: ") +
                           "cannot write the log C:\\AiError.Log (" + fresh.root() + "/AiError.Log): " +
                           std::strerror(EACCES) + "; its lines are lost until it can be written again\n";
        EXPECT_EQ(told, said);
    }
}

// Without a hook: errors always reach standard error, the other levels only
// while ORBEX_DEBUG asks for them.
TEST(Diagnostics, StandardErrorWithoutAHookFollowsOrbexDebug) {
    struct Case {
        const char* debug;  // null: unset
        int level;
        bool shown;
    };
    // Unset, empty and "0" all count as not asking for more; "1" and "yes" both ask. Errors are
    // shown in either state.
    const Case cases[] = {
        {nullptr, OrbexDiagError, true},   {nullptr, OrbexDiagWarning, false}, {"0", OrbexDiagError, true},
        {"0", OrbexDiagWarning, false},    {"", OrbexDiagNote, false},         {"1", OrbexDiagWarning, true},
        {"yes", OrbexDiagNote, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ORBEX_DEBUG=") + (c.debug != nullptr ? c.debug : "(unset)") + " level " +
                     std::to_string(c.level));
        if (c.debug != nullptr) {
            setenv("ORBEX_DEBUG", c.debug, 1);
        } else {
            unsetenv("ORBEX_DEBUG");
        }
        std::vector<std::string> lines;
        {
            CapturedStderr captured;
            plat::Diagnose(c.level, "something to say");
            lines = captured.lines();
        }
        // Cleared before the checks, so that later tests do not inherit the setting whatever the
        // outcome here.
        unsetenv("ORBEX_DEBUG");
        if (c.shown) {
            EXPECT_EQ(lines, std::vector<std::string>{"orbex32: something to say"});
        } else {
            EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        }
    }
}

TEST_F(LogTest, EachCauseIsToldOnceUntilALineIsWrittenAgain) {
    // The capture lasts for the whole test, so each size checked below is the running total of
    // reports.
    CapturedStderr captured;
    std::filesystem::create_directory(drive / "AiError.Log");
    AiErrorMessage(0, "lost 1");
    // The lost texts all differ, so each one is a fresh attempt to write and not a repeat held
    // back.
    AiErrorMessage(0, "lost 2");
    EXPECT_EQ(captured.lines().size(), 1u);
    plat::InjectFault(plat::FaultSeam::FileOpen, 1, true);  // a second cause
    AiErrorMessage(0, "lost 3");
    AiErrorMessage(0, "lost 4");
    plat::ClearFaults();
    // Going back to a cause already told adds nothing: the total is still 2, not 3. What has been
    // told is remembered per cause, not just for the latest failure.
    AiErrorMessage(0, "lost 5");  // the first cause again
    EXPECT_EQ(captured.lines().size(), 2u);
    // The trace log has problems of its own: tracing on and no trace log.
    diag::SetTraceSwitch(1);
    AiTraceMessage(0, "lost trace 1");
    AiTraceMessage(0, "lost trace 2");
    ASSERT_EQ(captured.lines().size(), 3u);
    EXPECT_NE(captured.lines()[2].find("C:\\AiTrace.Log"), std::string::npos);
    EXPECT_NE(captured.lines()[2].find(std::strerror(ENOENT)), std::string::npos);

    std::filesystem::remove(drive / "AiError.Log");
    // The directory is gone, so this line gets through, and that success makes the log forget
    // which causes it has told.
    AiErrorMessage(0, "written");
    EXPECT_EQ(errorLog(), Prefix + "written\r\n");
    EXPECT_EQ(captured.lines().size(), 3u);
    std::filesystem::remove(drive / "AiError.Log");
    std::filesystem::create_directory(drive / "AiError.Log");
    // The same cause as at the start is told once more, because a line was written in between; the
    // line after it is silent again.
    AiErrorMessage(0, "lost again");
    AiErrorMessage(0, "lost again, twice");
    EXPECT_EQ(captured.lines().size(), 4u);
}

TEST_F(LogTest, TraceLogMissingWhileTracingIsOffIsNoProblem) {
    CapturedStderr captured;
    AiTraceMessage(0, "not traced");
    // The append still returns false, so the caller learns of the missing log, but nobody is told
    // while tracing is off.
    EXPECT_FALSE(diag::AppendToTraceLog("record", 6));
    EXPECT_TRUE(captured.lines().empty());
}

// ---- Repeats and the size limit ---------------------------------------------

// A line, or (text null) the clock moved on by seconds.
struct Step {
    const char* text;
    time_t seconds;
};
Step Line(const char* text) { return {text, 0}; }
Step Later(time_t seconds) { return {nullptr, seconds}; }

struct RepeatCase {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::string> logged;  // the error log's texts, stamps left off
    // Beeps expected from the steps alone, one for each line written at once; a repeat or a count
    // line adds none.
    unsigned long beeps;
};

// As a system log does: the line once, then one line with the count of its
// repeats when another line comes or a second has passed since the first of
// them. The repeats held back do not beep.
TEST_F(LogTest, RepeatedLinesAreCollapsedIntoACount) {
    // The second runs from the first repeat, not from the line itself: in "less than a second"
    // five seconds pass before any repeat, so no count is due. The call that finds the second over
    // is itself counted: a, a, one second, a gives "repeated 2 times". A count does not end the
    // run either, so a further "a" is still held back as a repeat.
    const std::vector<RepeatCase> cases = {
        {"repeats, then another line", {Line("a"), Line("a"), Line("a"), Line("b")},
         {"a", "Last message repeated 2 times", "b"}, 2},
        {"one repeat", {Line("a"), Line("a"), Line("b")}, {"a", "Last message repeated 1 times", "b"}, 2},
        {"no two alike in a row", {Line("a"), Line("b"), Line("a"), Line("b")}, {"a", "b", "a", "b"}, 4},
        {"repeats still held back", {Line("a"), Line("a"), Line("a")}, {"a"}, 1},
        {"a second after the first repeat", {Line("a"), Line("a"), Later(1), Line("a"), Line("a"), Line("b")},
         {"a", "Last message repeated 2 times", "Last message repeated 1 times", "b"}, 2},
        {"less than a second", {Line("a"), Later(5), Line("a"), Line("a"), Line("a")}, {"a"}, 1},
        {"the count is no repeat of its line", {Line("a"), Line("a"), Later(1), Line("a"), Line("a")},
         {"a", "Last message repeated 2 times"}, 1},
    };
    for (const RepeatCase& c : cases) {
        SCOPED_TRACE(c.label);
        testenv::DriveC fresh;
        AiErrorMessage(0, "start");  // no repeat of any case's first line
        // Taken after "start", so that line cannot affect the number of beeps.
        unsigned long before = OrbexBeepCount();
        for (const Step& step : c.steps) {
            if (step.text == nullptr)
                plat::AdvanceTestClock(step.seconds);
            else
                AiErrorMessage(1, "%s", step.text);
        }
        std::vector<std::string> texts;
        for (const std::string& line : testenv::LogLines(fresh / "AiError.Log")) texts.push_back(testenv::LogText(line));
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), "start");
        // "start" is dropped so that only the lines from the steps are compared.
        texts.erase(texts.begin());
        EXPECT_EQ(texts, c.logged);
        EXPECT_EQ(OrbexBeepCount() - before, c.beeps);
        // Without this line, repeats held back by one case would still be pending when the next
        // case begins on another drive.
        AiErrorMessage(0, "end of case");  // what is still held back goes before it
    }
}

TEST_F(LogTest, CountLineHasTheStampOfItsWriting) {
    AiErrorMessage(0, "a");
    AiErrorMessage(0, "a");
    // The repeat happened at 14:07:09, but its count is written only when "b" arrives, so both
    // lines carry 14:08:10.
    plat::AdvanceTestClock(61);
    AiErrorMessage(0, "b");
    EXPECT_EQ(errorLog(), Prefix + "a\r\n" + "03/05/24 14:08:10 - Last message repeated 1 times\r\n" +
                              "03/05/24 14:08:10 - b\r\n");
}

// One line per dropped console character, 35 MB in 20 s, came to one line and
// one count a second, and one beep.
TEST_F(LogTest, FloodOfOneLineComesToACountASecond) {
    unsigned long before = OrbexBeepCount();
    for (int second = 0; second < 20; ++second) {
        for (int i = 0; i < 5000; ++i) AiErrorMessage(1, "EngCon ring buffer full!");
        plat::AdvanceTestClock(1);
    }
    AiErrorMessage(0, "done");
    std::vector<std::string> lines = testenv::LogLines(drive / "AiError.Log");
    // One first line, 19 counts of 5000, a last count of 4999 and "done" make 22. In the first
    // second 4999 repeats are held back; the first call of the next second is the 5000th and
    // releases the count. The same happens up to the last second, whose remaining 4999 repeats
    // wait for "done".
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(testenv::LogText(lines[0]), "EngCon ring buffer full!");
    EXPECT_EQ(testenv::LogText(lines[1]), "Last message repeated 5000 times");  // the second's first repeat to ...
    for (size_t i = 2; i < 20; ++i) EXPECT_EQ(testenv::LogText(lines[i]), "Last message repeated 5000 times") << i;
    EXPECT_EQ(testenv::LogText(lines[20]), "Last message repeated 4999 times");
    EXPECT_EQ(testenv::LogText(lines[21]), "done");
    EXPECT_EQ(OrbexBeepCount() - before, 1u);
}

TEST_F(LogTest, TraceLinesAreNotCollapsed) {
    testenv::WriteFile(drive / "AiTrace.Log", "");
    diag::SetTraceSwitch(1);
    // Three identical lines in a row would leave a single line in the error log; the trace log
    // keeps all three.
    for (int i = 0; i < 3; ++i) AiTraceMessage(0, "FILER 4  - Write Block 4096 bytes");
    EXPECT_EQ(testenv::LogLines(drive / "AiTrace.Log").size(), 3u);
}

// Lines of 29 bytes ("MM/DD/YY HH:MM:SS - line NN" and CR LF).
std::string Numbered(int i) {
    char text[16];
    // Two digits keep each line the same size for 0 to 99, which lets the limits below be given as
    // a number of lines.
    std::snprintf(text, sizeof text, "line %02d", i);
    return text;
}

std::vector<std::string> Texts(const std::string& path) {
    std::vector<std::string> texts;
    for (const std::string& line : testenv::LogLines(path)) texts.push_back(testenv::LogText(line));
    return texts;
}

class LogLimitTest : public LogTest {
protected:
    void TearDown() override {
        // The limit outlives the test, so the default is put back for those that follow.
        diag::SetLogSizeLimit(diag::DefaultLogSizeLimit);
        LogTest::TearDown();
    }
};

// A line that would take a log past its limit first renames the log to its
// .1, replacing the older one, and begins a new one.
TEST_F(LogLimitTest, EachLogKeepsWithinItsLimitAndOnePredecessor) {
    struct Log {
        const char* name;
        std::function<void(const std::string&)> write;
    };
    // Tracing never creates its log, so the file has to be there before the first trace line.
    testenv::WriteFile(drive / "AiTrace.Log", "");
    diag::SetTraceSwitch(1);
    const std::vector<Log> logs = {
        {"AiError.Log", [](const std::string& text) { AiErrorMessage(0, "%s", text.c_str()); }},
        {"AiTrace.Log", [](const std::string& text) { AiTraceMessage(0, "%s", text.c_str()); }},
        {"AiTrace.Log",  // the command trace's records count as lines
         [](const std::string& text) {
             // Raw records are written as they come, so the stamp and the line end are added here
             // to make them the same 29 bytes as the other lines.
             std::string record = Prefix + text + "\r\n";
             ASSERT_TRUE(diag::AppendToTraceLog(record.data(), static_cast<unsigned>(record.size())));
         }},
    };
    for (const Log& log : logs) {
        SCOPED_TRACE(log.name);
        std::string path = drive / log.name;
        // An older predecessor is put in place to show that it survives until the first rotation
        // and is then replaced.
        testenv::WriteFile(path + ".1", "an older predecessor\r\n");
        testenv::WriteFile(path, "");
        // The limit is 87 bytes. Three lines reach it exactly and stay; a fourth would make 116
        // and so starts a new log.
        diag::SetLogSizeLimit(3 * 29);  // three lines exactly
        for (int i = 0; i < 3; ++i) log.write(Numbered(i));
        EXPECT_EQ(Texts(path), (std::vector<std::string>{"line 00", "line 01", "line 02"}));
        EXPECT_EQ(testenv::ReadFile(path + ".1"), "an older predecessor\r\n");
        log.write(Numbered(3));
        EXPECT_EQ(Texts(path + ".1"), (std::vector<std::string>{"line 00", "line 01", "line 02"}));
        EXPECT_EQ(Texts(path), std::vector<std::string>{"line 03"});
        for (int i = 4; i < 40; ++i) log.write(Numbered(i));
        EXPECT_EQ(Texts(path + ".1"), (std::vector<std::string>{"line 36", "line 37", "line 38"}));
        EXPECT_EQ(Texts(path), std::vector<std::string>{"line 39"});
        // Older logs are replaced, not numbered onwards, so one log and its predecessor are all
        // that remain.
        EXPECT_FALSE(testenv::FileExists(path + ".2"));
    }
}

// A log may already be over the limit when the limit is set. All of its 5002 bytes move to the
// predecessor, with nothing cut, and the new line starts an empty log.
TEST_F(LogLimitTest, LogLargerThanTheLimitIsRotatedByItsNextLine) {
    testenv::WriteFile(drive / "AiError.Log", std::string(5000, 'x') + "\r\n");
    diag::SetLogSizeLimit(1024);
    AiErrorMessage(0, "first of the new log");
    EXPECT_EQ(testenv::ReadFile(drive / "AiError.Log.1"), std::string(5000, 'x') + "\r\n");
    EXPECT_EQ(errorLog(), Prefix + "first of the new log\r\n");
}

TEST_F(LogLimitTest, LogThatCannotBeKeptIsToldAndWrittenOn) {
    std::filesystem::create_directory(drive / "AiError.Log.1");
    testenv::WriteFile(drive / "AiError.Log.1/inside", "");  // a directory the rename cannot replace
    // Room for two lines, so each of the last three of the five would call for a rename, and each
    // of those fails.
    diag::SetLogSizeLimit(2 * 29);
    CapturedStderr captured;
    for (int i = 0; i < 5; ++i) AiErrorMessage(0, "%s", Numbered(i).c_str());
    // No line is given up for the failed rename: the log grows past its limit instead.
    EXPECT_EQ(Texts(drive / "AiError.Log").size(), 5u);
    std::vector<std::string> told = captured.lines();
    // Three renames failed, but the problem is told only once.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("cannot rename the log C:\\AiError.Log (" + drive.root() + "/AiError.Log) to C:\\AiError.Log.1"), std::string::npos) << told[0];
}

}  // namespace
