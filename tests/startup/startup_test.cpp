// Starting and stopping the library from AI.INI with the test board as the AI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "startup/startup.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace {

using testbackend::Bytes;

// Starts and stops the library against a simulated board and checks what the start leaves behind:
// settings, message boxes, log files and the bytes the board received. A test writes AI.INI and
// perhaps a boot file into its run directory and sets the board's identify answer before it calls
// the start, because the start reads these while it runs. Message boxes go to a recording
// presenter, so a refused start is checked by the text it showed. Diagnostic warnings, boot names,
// identify answers and block sizes are checked through tables of cases.
LRESULT QuietProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// A run directory that is both the current directory (AI.INI) and drive C:
// (boot files and logs), a window, a recording presenter and the test board.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(drive_.root().c_str()), 0);
        window_ = OrbexCreateWindow(&QuietProc, nullptr);
        ASSERT_NE(window_, nullptr);
        // The identify answer decides which ending the boot file name gets, so the tests that do
        // not set another answer look for a name ending in 8, such as TARVO8.TP.
        board_.SetIdentifyAnswer(0, 0);  // a T800
    }
    void TearDown() override {
        // Both ways of starting are stopped here, whichever one the test used: a stop without a
        // start answers 1 and does not open the board. TearDown runs before the members are
        // destroyed, so the board, the presenter and the directory still exist while the link goes
        // down.
        AiInitialise(window_, 0);
        AiEngConInitialise(window_, 0, nullptr);
    }

    void WriteIni(const std::string& text) { testenv::WriteFile(drive_ / "AI.INI", text); }
    void WriteBootFile(const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        // The bytes run 1, 8, 15 and so on, modulo 256. As 7 is odd, the pattern repeats only
        // after 256 bytes, so blocks of 100 differ from their neighbours and a swapped or repeated
        // block shows in the comparison with the file.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
        testenv::WriteFile(drive_ / name, bytes);
    }
    // Joins caption and text in the order the boxes were shown, so one comparison checks the
    // number of boxes, their order and their words. Style and owner are left out and must be
    // checked on the boxes themselves.
    std::vector<std::string> BoxTexts() {
        std::vector<std::string> texts;
        for (const auto& box : presenter_.boxes()) texts.push_back(box.caption + ": " + box.text);
        return texts;
    }

    // Members are destroyed in reverse order, so the directory declared first outlasts the board
    // and the presenter.
    testenv::DriveC drive_;
    testbackend::TestBoard board_;
    testenv::RecordingPresenter presenter_;
    HWND window_ = nullptr;
};

// With no AI.INI present, the values expected here are the defaults that other tests count on. The
// timeout of 50 must also reach the command channel, not only the settings, and the board is reset
// exactly once.
TEST_F(StartupTest, NoIniFileGivesEveryDefault) {
    WriteBootFile("TARVO8.TP", 10);
    ASSERT_EQ(AiInitialise(window_, 1), 1) << ::testing::PrintToString(BoxTexts());
    const Settings& s = CurrentSettings();
    EXPECT_EQ(s.iconStart, 1);
    EXPECT_EQ(s.hideIcon, 0);
    EXPECT_EQ(s.hideMenu, 0);
    EXPECT_EQ(s.pauseBoot, 0);
    EXPECT_EQ(s.timeout, 10);
    EXPECT_EQ(s.aiTimeout, 50);
    EXPECT_EQ(s.showTraceCmd, 1);
    EXPECT_EQ(s.trace, 0);
    EXPECT_EQ(s.holdOpen, 1);
    EXPECT_EQ(s.syncOnClose, 1);
    EXPECT_EQ(s.bootBufSize, 512u);
    EXPECT_EQ(AiCmdTimeout(), 50);
    EXPECT_STREQ(AiGetBootFileName(), "TARVO8.TP");
    EXPECT_EQ(AiServerIsInstalled(), 1);
    EXPECT_EQ(AiGetTraceState(), 0);
    EXPECT_TRUE(presenter_.boxes().empty());
    EXPECT_EQ(board_.ResetCount(), 1);
}

TEST_F(StartupTest, EverySettingIsRead) {
    // Each value differs from its default, so a key that is not read shows up as a failed
    // comparison.
    WriteIni(
        "[Options]\r\nIconStart=0\r\nHideIcon=1\r\nHideMenu=1\r\nPauseBoot=1\r\nTimeout=3\r\n"
        "AiTimeout=20\r\nShowTraceCmd=0\r\nTrace=5\r\n[Filer]\r\nHoldOpen=0\r\nSyncOnClose=0\r\n"
        "[Boot]\r\nBootFile=CORE\r\nBootBufSize=100\r\n");
    WriteBootFile("CORE8.TP", 250);
    testenv::WriteFile(drive_ / "AiTrace.Log", "old lines\r\n");
    ASSERT_EQ(AiInitialise(window_, 1), 1) << ::testing::PrintToString(BoxTexts());
    const Settings& s = CurrentSettings();
    EXPECT_EQ(s.iconStart, 0);
    EXPECT_EQ(s.hideIcon, 1);
    EXPECT_EQ(s.hideMenu, 1);
    EXPECT_EQ(s.pauseBoot, 1);
    EXPECT_EQ(s.timeout, 3);
    EXPECT_EQ(s.aiTimeout, 20);
    EXPECT_EQ(s.showTraceCmd, 0);
    EXPECT_EQ(s.trace, 1);
    EXPECT_EQ(s.holdOpen, 0);
    EXPECT_EQ(s.syncOnClose, 0);
    EXPECT_EQ(s.bootBufSize, 100u);
    EXPECT_EQ(AiCmdTimeout(), 20);
    EXPECT_EQ(AiGetTraceState(), 1);  // Trace=5 turns tracing on as 1 does
    EXPECT_STREQ(AiGetBootFileName(), "CORE8.TP");
    // 250 bytes in blocks of 100 make three writes: 100, 100 and 50.
    EXPECT_EQ(board_.Writes().size(), 3u);
    // The pause box after the last block, then the trace notice (edition Sorrith by default).
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{
                              "Pause Boot: Continue Boot ?",
                              "Sorrith: Acquisition trace is enabled. Use only for diagnostics."}));
    EXPECT_EQ(presenter_.boxes()[1].style, static_cast<UINT>(OrbexBoxIconInformation));
    EXPECT_EQ(presenter_.boxes()[1].owner, window_);
    // The trace log was emptied at the start.
    EXPECT_EQ(testenv::ReadFile(drive_ / "AiTrace.Log"), "");
}

// ---- What AI.INI is told for ------------------------------------------------

void RecordWarning(void* context, int level, const char* text) {
    // The context is the vector given to OrbexSetDiagnosticHook. The text is copied into it as a
    // string, so nothing here depends on how long the caller keeps its buffer.
    if (level == OrbexDiagWarning) static_cast<std::vector<std::string>*>(context)->push_back(text);
}

class IniDiagnosticsTest : public StartupTest {
protected:
    // The warnings of one start with `ini` as AI.INI (the start may fail), each without the
    // "<path>: " that begins every one of them.
    std::vector<std::string> WarningsFor(const std::string& ini) {
        WriteIni(ini);
        char directory[4096];
        // The warnings begin with the full path of AI.INI. The directory is asked of getcwd
        // because that path has its symbolic links resolved and may be spelled differently from
        // the path the test passed to chdir.
        EXPECT_NE(getcwd(directory, sizeof directory), nullptr);
        const std::string prefix = std::string(directory) + "/AI.INI: ";
        std::vector<std::string> told;
        OrbexSetDiagnosticHook(&RecordWarning, &told);
        AiInitialise(window_, 1);  // a time-out of 0, for one, fails the boot: only what is told counts here
        // The hook holds a pointer to the local vector, so it must be taken out before this
        // function returns. Doing it before the stop also keeps anything the stop reports out of
        // the result.
        OrbexSetDiagnosticHook(nullptr, nullptr);
        AiInitialise(window_, 0);
        for (std::string& text : told) {
            // A warning without the prefix fails the test but stays whole in the result, so the
            // comparison that follows shows what was really reported.
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
            if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
        }
        return told;
    }
};

// A doubtful number is handled in one of two ways. Timeout and AiTimeout are used even when out of
// range, so AiTimeout=100000 stays 100000, while LogSizeLimit and BootBufSize fall back to 65536
// and 512. Text after the digits is dropped, so 12s reads as 12. Expected warnings stand in file
// order, and an empty list means that nothing may be reported.
TEST_F(IniDiagnosticsTest, EachDoubtfulEntryIsToldWithTheValueUsed) {
    struct Case {
        std::string ini;
        std::vector<std::string> told;
    };
    // One character more than the 128 that are used, which makes it the shortest name to be
    // reported. The warning itself quotes only the first 64.
    const std::string longName(129, 'B');
    const Case cases[] = {
        {"[Options]\nTimeout=abc\n", {"[Options] Timeout=abc is not a number (it reads as 0); using 0"}},
        {"[Options]\nTimeout=12s\n", {"[Options] Timeout=12s is not a number (it reads as 12); using 12"}},
        {"[Options]\nTimeout=0\n", {"[Options] Timeout=0 is outside 1..86400; using 0"}},
        {"[Options]\nAiTimeout=-3\n", {"[Options] AiTimeout=-3 is outside 1..86400; using -3"}},
        {"[Options]\nAiTimeout=100000\n", {"[Options] AiTimeout=100000 is outside 1..86400; using 100000"}},
        {"[Options]\nTrace=yes\n", {"[Options] Trace=yes is not a number (it reads as 0); using off"}},
        {"[Options]\nLogSizeLimit=0\n", {"[Options] LogSizeLimit=0 is below 1; using 65536"}},
        {"[Options]\nLogSizeLimit=64MB\n", {"[Options] LogSizeLimit=64MB is not a number (it reads as 64); using 64"}},
        {"[Boot]\nBootBufSize=0\n", {"[Boot] BootBufSize=0 is outside 1..32767; using 512"}},
        {"[Boot]\nBootBufSize=40000\n", {"[Boot] BootBufSize=40000 is outside 1..32767; using 512"}},
        {"[Boot]\nBootBufSize=\"big\"\n", {"[Boot] BootBufSize=big is not a number (it reads as 0); using 512"}},
        {"[Boot]\nBootFile=" + longName + "\n",
         {"[Boot] BootFile=" + longName.substr(0, 64) + "... is 129 characters long; the first 128 are used"}},
        {"[Options]\nTimout=5\n", {"[Options] Timout=5 is not a key of [Options]; ignored"}},
        {"[filer]\nKeepOpen=1\n", {"[Filer] KeepOpen=1 is not a key of [Filer]; ignored"}},
        {"[Boot]\nBootFile=TARVO\nBootFile=CORE\n",
         {"[Boot] BootFile=CORE repeats the key; only its first entry is used"}},
        {"[Options]\nTimeout=\x01\xff\n",
         {"[Options] Timeout=\\x01\\xFF is not a number (it reads as 0); using 0"}},
        {"Timeout=5\nnot an entry\n[Options]\n\x7f\x80\n",
         {"2 lines are neither a [section], a key=value entry nor a ; comment (first: line 2); ignored"}},
        {"[Options]\nTimeout=abc\nAiTimeout=0\n[Boot]\nBootSize=1\n",
         {"[Options] Timeout=abc is not a number (it reads as 0); using 0",
          "[Options] AiTimeout=0 is outside 1..86400; using 0", "[Boot] BootSize=1 is not a key of [Boot]; ignored"}},
        // What is not told: empty values (the default), hex, other sections,
        // a key outside any section, on/off values other than 0 and 1.
        {"Stray=1\n[Options]\nTimeout=\nAiTimeout= 0x1E \nTrace=5\n[Other]\nTimout=1\n", {}},
    };
    WriteBootFile("TARVO8.TP", 10);
    for (const Case& c : cases) {
        // PrintToString escapes control and non-ASCII bytes, so the cases that hold them stay
        // readable in a failure message.
        SCOPED_TRACE(::testing::PrintToString(c.ini));
        EXPECT_EQ(WarningsFor(c.ini), c.told);
    }
}

TEST_F(IniDiagnosticsTest, AGoodFileGivesNone) {
    WriteBootFile("CORE8.TP", 10);
    // Holds the accepted keys of all three sections, so one dropped from the list of known keys
    // would be reported as not a key. The comment line, the blank line, the CRLF endings and the
    // quoted value must pass without a warning too.
    EXPECT_EQ(WarningsFor("; AI.INI\r\n[Options]\r\nIconStart=1\r\nHideIcon=0\r\nHideMenu=0\r\nPauseBoot=0\r\n"
                          "Timeout=10\r\nAiTimeout=50\r\nShowTraceCmd=1\r\nTrace=0\r\nLogSizeLimit=65536\r\n\r\n"
                          "[Filer]\r\nHoldOpen=1\r\nSyncOnClose=1\r\n[Boot]\r\nBootFile=\"CORE\"\r\n"
                          "BootBufSize=512\r\n"),
              std::vector<std::string>{});
}

TEST_F(IniDiagnosticsTest, RandomBytesAreNotTakenSilently) {
    std::string bytes(2000, '\0');
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a generator modulo a power of two repeat
        // after short periods.
        byte = static_cast<char>(state >> 24);
    }
    WriteBootFile("TARVO8.TP", 10);
    std::vector<std::string> told = WarningsFor(bytes);
    ASSERT_FALSE(told.empty());
    // The report on unreadable lines must come first, ahead of warnings about single entries that
    // the random bytes may happen to form.
    EXPECT_NE(told.front().find("neither a [section]"), std::string::npos) << told.front();
}

// The logs' size limit, in KB, is read at every start: a start without the
// key goes back to the default.
TEST_F(StartupTest, LogSizeLimitIsReadAtEachStart) {
    struct Case {
        const char* ini;
        uint64_t bytes;
        const char* logged;  // the error-log line of a value not taken, or null
    };
    // The order matters: the file without the key follows a limit of 1 KB, so a limit left over
    // from the start before would show. 2097152 KB is 2147483648 bytes, one more than a signed
    // 32-bit number holds, so the product must be computed in a wider type.
    const Case cases[] = {
        {"[Options]\nLogSizeLimit=1\n", 1024, nullptr},
        {"", diag::DefaultLogSizeLimit, nullptr},
        {"[Options]\nLogSizeLimit=0x100\n", 256 * 1024, nullptr},
        {"[Options]\nLogSizeLimit=2097152\n", 2048ull * 1024 * 1024, nullptr},
        {"[Options]\nLogSizeLimit=0\n", diag::DefaultLogSizeLimit, "LogSizeLimit 0 is below 1 KB; using 65536"},
        {"[Options]\nLogSizeLimit=-5\n", diag::DefaultLogSizeLimit, "LogSizeLimit -5 is below 1 KB; using 65536"},
    };
    WriteBootFile("TARVO8.TP", 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        WriteIni(c.ini);
        // Removes the error log of the case before, so the lines read below come from this start
        // alone.
        std::filesystem::remove(drive_ / "AiError.Log");
        ASSERT_EQ(AiInitialise(window_, 1), 1);
        EXPECT_EQ(diag::LogSizeLimit(), c.bytes);
        // The setting stays in KB while diag holds bytes: 0x100 gives 256 in the settings and
        // 262144 in diag.
        EXPECT_EQ(CurrentSettings().logSizeLimit, static_cast<int>(c.bytes / 1024));
        std::vector<std::string> errors;
        for (const std::string& line : testenv::LogLines(drive_ / "AiError.Log")) errors.push_back(testenv::LogText(line));
        EXPECT_EQ(errors, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
        AiInitialise(window_, 0);
    }
    diag::SetLogSizeLimit(diag::DefaultLogSizeLimit);
}

TEST_F(StartupTest, TraceNoticeCaptionFollowsTheEdition) {
    WriteIni("[Options]\nTrace=1\n");
    WriteBootFile("TARVO8.TP", 1);
    // The edition must be set before the start, since the notice is shown during it.
    OrbexSetEdition(1);
    ASSERT_EQ(AiInitialise(window_, 1), 1) << ::testing::PrintToString(BoxTexts());
    ASSERT_EQ(presenter_.boxes().size(), 1u);
    EXPECT_EQ(presenter_.boxes()[0].caption, "Delvaro");
}

TEST_F(StartupTest, FailedBootLeavesTheServerNotInstalled) {
    ASSERT_EQ(AiInitialise(window_, 1), 0);  // no boot file on the drive
    EXPECT_EQ(AiServerIsInstalled(), 0);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"AI Boot: Failed to open boot file TARVO8.TP"}));
    EXPECT_EQ(presenter_.boxes()[0].style, static_cast<UINT>(OrbexBoxIconError));
    // Stopping after a failed start does nothing and still answers 1.
    EXPECT_EQ(AiInitialise(window_, 0), 1);
}

TEST_F(StartupTest, StopWithoutStartReturnsOne) {
    // Stopping is allowed at any time: both stops answer 1, and the open count of 0 shows that
    // they leave the board alone.
    EXPECT_EQ(AiInitialise(window_, 0), 1);
    EXPECT_EQ(AiEngConInitialise(window_, 0, nullptr), 1);
    EXPECT_EQ(board_.OpenCount(), 0);
}

TEST_F(StartupTest, ConsoleAttachDoesNotResetOrBoot) {
    // Sets the status first, so that the 0 read after the attach shows that the attach cleared it.
    AiSetTimeOutStatus(1);
    // There is no boot file on the drive, yet the attach succeeds, because it neither resets nor
    // downloads. The name is kept as given, without the 8 or M and the .TP that a boot adds.
    ASSERT_EQ(AiEngConInitialise(window_, 2, "MYBOOT.B4"), 1);
    EXPECT_EQ(board_.ResetCount(), 0);
    EXPECT_TRUE(board_.Writes().empty());
    EXPECT_EQ(AiGetTimeOutStatus(), 0);
    EXPECT_STREQ(AiGetBootFileName(), "MYBOOT.B4");
    EXPECT_EQ(AiServerIsInstalled(), 1);
}

TEST_F(StartupTest, ConsoleTraceNoticeHasItsOwnCaption) {
    WriteIni("[Options]\nTrace=1\n");
    ASSERT_EQ(AiEngConInitialise(window_, 2, nullptr), 1);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{
                              "ZI VarOde: Acquisition trace is enabled. Use only for diagnostics."}));
}

TEST_F(StartupTest, ConsoleOverrideLongerThanTheSettingIsCut) {
    std::string longName(200, 'A');
    // The name given by the caller is held to the same 128 characters as BootFile in AI.INI, so
    // 200 letters come back as the first 128.
    ASSERT_EQ(AiEngConInitialise(window_, 2, longName.c_str()), 1);
    EXPECT_EQ(std::string(AiGetBootFileName()), std::string(128, 'A'));
}

// The filer follows SyncOnClose as each start reads it: a file written and
// closed through the link is flushed to the disk unless the setting is 0.
TEST_F(StartupTest, SyncOnCloseIsReadAtEachStart) {
    struct {
        // The start without the key follows one that set 0, so its one flush shows that the
        // default came back and the old value was not kept.
        const char* ini;
        unsigned long syncs;
    } const starts[] = {{"[Filer]\r\nSyncOnClose=0\r\n", 0}, {"", 1}, {"[Filer]\r\nSyncOnClose=1\r\n", 1}};
    // Braces make this one byte of value 2, not two bytes. The file name follows it without a
    // terminating zero.
    Bytes open{2};
    for (char c : std::string("F.DAT")) open.push_back(static_cast<uint8_t>(c));
    // In order: open F.DAT, write ten bytes, close. Only the close can add the flush that is
    // counted, so the three must be sent one after the other. The parentheses in Bytes(10, 'x')
    // mean ten copies of x.
    const Bytes requests[] = {testbackend::ExtendedPacket(4, 1, open), testbackend::ExtendedPacket(4, 6, Bytes(10, 'x')),
                              testbackend::NormalPacket(4, 3, 0)};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.ini);
        WriteIni(start.ini);
        // No stop is needed between the rounds, as a new start stops the link of the one before.
        ASSERT_EQ(AiEngConInitialise(window_, 2, nullptr), 1);
        ASSERT_TRUE(board_.WaitUntilReadBlocked());
        // The count runs on across the starts, so only the difference over one round is compared.
        unsigned long before = plat::FaultCallCount(plat::FaultSeam::FileSync);
        for (const Bytes& request : requests) {
            // The clearing must come before the feed: the answer is written by another thread and
            // could otherwise be wiped out. After it, the first write is the answer to this
            // request, and its second byte is the status.
            board_.ClearWrites();
            board_.Feed(request);
            ASSERT_TRUE(board_.WaitForWrites(1));
            EXPECT_EQ(board_.Writes()[0][1], 0) << "status";
        }
        EXPECT_EQ(plat::FaultCallCount(plat::FaultSeam::FileSync) - before, start.syncs);
    }
}

TEST_F(StartupTest, ASecondStartStopsTheFirstLink) {
    WriteBootFile("TARVO8.TP", 1);
    ASSERT_EQ(AiInitialise(window_, 1), 1) << ::testing::PrintToString(BoxTexts());
    ASSERT_EQ(AiEngConInitialise(window_, 2, nullptr), 1);
    // One release belongs to the first link, which the second start took down. The second link is
    // still up, so a count of 2 would mean that it had been released as well.
    EXPECT_EQ(board_.ReleaseCount(), 1);
    EXPECT_EQ(AiServerIsInstalled(), 1);
}

// The line of the Trace key, and the file with that line taken out.
std::pair<std::string, std::string> SplitTraceLine(const std::string& ini) {
    // Takes the first "Trace" in the text, so the file must not have ShowTraceCmd or other text
    // with that word ahead of the key.
    size_t start = ini.find("Trace");
    // Goes back to the start of the line. If the key stands on the first line, rfind gives npos
    // and adding 1 wraps to 0, which is the right start.
    start = ini.rfind('\n', start) + 1;
    size_t end = ini.find("\r\n", start);
    // The line ending stays in the rest: "A\r\nTrace=0\r\nB" gives "Trace=0" and "A\r\n\r\nB". Two
    // files that differ only in the key's value therefore have equal rests.
    return {ini.substr(start, end - start), ini.substr(0, start) + ini.substr(end)};
}

TEST_F(StartupTest, TraceToggleWritesTheKeyAndEmptiesTheLogOncePerSwitchOn) {
    const std::string ini =
        "; acquisition settings\r\n[Options]\r\nTrace=0\r\nTimeout=10\r\n\r\n[Boot]\r\nBootFile=TARVO\r\n";
    WriteIni(ini);
    testenv::WriteFile(drive_ / "AiTrace.Log", "before\r\n");
    EXPECT_EQ(AiTrace(), 1);
    EXPECT_EQ(AiGetTraceState(), 1);
    EXPECT_EQ(testenv::ReadFile(drive_ / "AiTrace.Log"), "");
    auto [onLine, onRest] = SplitTraceLine(testenv::ReadFile(drive_ / "AI.INI"));
    EXPECT_EQ(onLine, "Trace=1");
    // Comments, other keys, blank lines and line endings must survive the rewrite, since only the
    // Trace line may change.
    EXPECT_EQ(onRest, SplitTraceLine(ini).second);

    // New text is put into the log so that the switch-off can be seen to leave it alone: only
    // switching on empties the log.
    testenv::WriteFile(drive_ / "AiTrace.Log", "kept\r\n");
    EXPECT_EQ(AiTrace(), 1);
    EXPECT_EQ(AiGetTraceState(), 0);
    EXPECT_EQ(testenv::ReadFile(drive_ / "AiTrace.Log"), "kept\r\n");
    // After on and off the file must be byte for byte what it was, with Trace=0 back in its place.
    EXPECT_EQ(testenv::ReadFile(drive_ / "AI.INI"), ini);
    EXPECT_EQ(AiServerIsInstalled(), 1);  // the toggle records the server as installed
}

// One name from AI.INI together with the board type that decides its ending.
struct NameCase {
    const char* label;
    const char* bootFile;
    uint8_t identifyByte0;
    const char* expectedBox;  // the box that names the file the boot looked for, or the refusal
};

// No boot file is written, so each start fails and its only box tells how the name came out:
// either the completed name that could not be opened, or the refusal of a name made for the other
// type.
class BootNameTest : public StartupTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(BootNameTest, NameIsCutCheckedAndCompleted) {
    const NameCase& c = GetParam();
    WriteIni(std::string("[Boot]\nBootFile=") + c.bootFile + "\n");
    board_.SetIdentifyAnswer(c.identifyByte0, 0);
    EXPECT_EQ(AiInitialise(window_, 1), 0);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{c.expectedBox}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, BootNameTest,
    ::testing::Values(
        NameCase{"TarvoOnT800", "TARVO", 0x00, "AI Boot: Failed to open boot file TARVO8.TP"},
        NameCase{"TarvoOnT425", "TARVO", 0x05, "AI Boot: Failed to open boot file TARVOM.TP"},
        NameCase{"TarvoOnOther", "TARVO", 0x21, "AI Boot: Failed to open boot file TARVO.TP"},
        NameCase{"T800NameOnT800", "TARVO8.TP", 0x00, "AI Boot: Failed to open boot file TARVO8.TP"},
        NameCase{"T800NameOnT425", "TARVO8.TP", 0x05, "AI Boot: Boot file TARVO8 is incorrect for T800 transputer"},
        NameCase{"T425NameOnT800", "TARVOM.TP", 0x00, "AI Boot: Boot file TARVOM is incorrect for T425 transputer"},
        NameCase{"LowerCaseM", "firmm", 0x05, "AI Boot: Failed to open boot file firmm.TP"},
        NameCase{"OtherLastCharacter", "firmx", 0x05, "AI Boot: Failed to open boot file firmxM.TP"},
        NameCase{"DotFirst", ".\\BOOT", 0x00, "AI Boot: Failed to open boot file TARVO8.TP"},
        NameCase{"DotDotBackslash", "..\\BOOT", 0x00, "AI Boot: Failed to open boot file ..\\BOOT8.TP"},
        NameCase{"DotInDirectory", "DIR.V2\\BOOT", 0x00, "AI Boot: Failed to open boot file DIR8.TP"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST_F(StartupTest, EmptyBootFileNameIsTakenAsTheDefault) {
    // A key with nothing after the equals sign counts as absent, so the boot looks for the same
    // file as it does without AI.INI.
    WriteIni("[Boot]\nBootFile=\n");
    EXPECT_EQ(AiInitialise(window_, 1), 0);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"AI Boot: Failed to open boot file TARVO8.TP"}));
}

struct IdentifyCase {
    uint8_t statusByte;
    int started;
};

class IdentifyStatusTest : public StartupTest, public ::testing::WithParamInterface<IdentifyCase> {};

// 0x80 without its top bit is 0 and the boot goes on. 0x01 and 0x40 keep a bit set and end the
// start before any download, although the boot file is there.
TEST_P(IdentifyStatusTest, OnlyTheTopBitIsIgnored) {
    WriteBootFile("TARVO8.TP", 5);
    board_.SetIdentifyAnswer(0, GetParam().statusByte);
    EXPECT_EQ(AiInitialise(window_, 1), GetParam().started);
    if (!GetParam().started) {
        EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"AI Boot: Failed to identify target transputer"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Status, IdentifyStatusTest,
                         ::testing::Values(IdentifyCase{0x00, 1}, IdentifyCase{0x80, 1}, IdentifyCase{0x01, 0},
                                           IdentifyCase{0x40, 0}),
                         [](const ::testing::TestParamInfo<IdentifyCase>& info) {
                             // gtest accepts only letters, digits and underscores in these names.
                             // "Status80" with its terminating zero takes 9 of the 16 bytes.
                             char name[16];
                             std::snprintf(name, sizeof name, "Status%02X", info.param.statusByte);
                             return std::string(name);
                         });

struct BlockCase {
    size_t fileSize;
    std::vector<size_t> blocks;
};

class BootBlockTest : public StartupTest, public ::testing::WithParamInterface<BlockCase> {};

// Checks the cutting and the content separately: the list of sizes catches a wrong split, the
// joined bytes catch lost, repeated or reordered data.
TEST_P(BootBlockTest, FileGoesOutInBlocksExactlyAsOnDisk) {
    WriteIni("[Boot]\nBootBufSize=100\n");
    WriteBootFile("TARVO8.TP", GetParam().fileSize);
    ASSERT_EQ(AiInitialise(window_, 1), 1) << ::testing::PrintToString(BoxTexts());
    std::vector<size_t> sizes;
    Bytes all;
    for (const Bytes& block : board_.Writes()) {
        sizes.push_back(block.size());
        all.insert(all.end(), block.begin(), block.end());
    }
    EXPECT_EQ(sizes, GetParam().blocks);
    std::string onDisk = testenv::ReadFile(drive_ / "TARVO8.TP");
    EXPECT_EQ(std::string(all.begin(), all.end()), onDisk);
}

// The three sizes cover the edges: 201 leaves a last block of one byte, 200 must not be followed
// by an empty block, and an empty file sends nothing yet still counts as a good start.
INSTANTIATE_TEST_SUITE_P(Sizes, BootBlockTest,
                         ::testing::Values(BlockCase{201, {100, 100, 1}}, BlockCase{200, {100, 100}},
                                           BlockCase{0, {}}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                             return "Bytes" + std::to_string(info.param.fileSize);
                         });

TEST_F(StartupTest, OutOfRangeBlockSizeFallsBackTo512) {
    WriteIni("[Boot]\nBootBufSize=40000\n");
    WriteBootFile("TARVO8.TP", 600);
    ASSERT_EQ(AiInitialise(window_, 1), 1) << ::testing::PrintToString(BoxTexts());
    // 600 bytes at the default size go out as 512 and 88. At the 40000 asked for, they would have
    // fitted into one write.
    ASSERT_EQ(board_.Writes().size(), 2u);
    EXPECT_EQ(board_.Writes()[0].size(), 512u);
    auto lines = testenv::LogLines(drive_ / "AiError.Log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testenv::LogText(lines[0]), "BootBufSize 40000 is outside 1..32767; using 512");
}

TEST_F(StartupTest, RefusedBlockFailsTheBoot) {
    WriteIni("[Options]\nTimeout=1\n[Boot]\nBootBufSize=100\n");
    WriteBootFile("TARVO8.TP", 150);
    plat::UseTestClock(1000000);
    board_.FailWrites(-1);
    // The test clock moves on by 1 with each write attempt, so the Timeout of 1 set above runs out
    // through attempts and not through real waiting.
    board_.OnWriteAttempt([](const Bytes&, bool) { plat::AdvanceTestClock(1); });
    EXPECT_EQ(AiInitialise(window_, 1), 0);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"AI Boot: Failed to download block"}));
    EXPECT_EQ(AiServerIsInstalled(), 0);
}

// A console character sent while a start resets the board and downloads
// the boot file would reach the board as boot image: it is refused until
// the download is done, then goes out as usual. The character is typed on
// another thread as each block goes out, the way a console thread types
// while the application's thread starts the link.
TEST_F(StartupTest, ConsoleCharactersAreRefusedWhileTheBootFileDownloads) {
    WriteIni("[Boot]\r\nBootBufSize=100\r\n");
    WriteBootFile("TARVO8.TP", 250);
    std::vector<int> typed;
    std::vector<std::thread> typists;
    board_.OnWrite([&](const Bytes&) {
        // Shared with the typing thread, so the promise still exists if that thread answers after
        // the bounded wait has ended and this callback has returned.
        auto result = std::make_shared<std::promise<int>>();
        std::future<int> done = result->get_future();
        typists.emplace_back([result] { result->set_value(AiWriteEngConChar('x')); });
        // A character that waits for the download to end would go out after
        // this block: the bound only keeps the start from hanging.
        typed.push_back(done.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? done.get() : -1);
    });
    ASSERT_EQ(AiInitialise(window_, 1), 1) << ::testing::PrintToString(BoxTexts());
    // Taken out before the last part of the test, where one more character is written and must not
    // start another typing thread.
    board_.OnWrite(nullptr);
    // A std::thread that is still joinable when it is destroyed ends the program, so each one is
    // joined here.
    for (std::thread& t : typists) t.join();
    // 250 bytes in blocks of 100 make three writes, so three characters were typed and each must
    // be refused with 0.
    EXPECT_EQ(typed, (std::vector<int>{0, 0, 0})) << "-1: the character waited for the block to go out";
    std::string image = testenv::ReadFile(drive_ / "TARVO8.TP");
    EXPECT_EQ(board_.WrittenBytes(), Bytes(image.begin(), image.end())) << "the boot stream holds other bytes";

    // Drops the boot blocks, so that the comparison below sees only the character's own packet.
    board_.ClearWrites();
    EXPECT_EQ(AiWriteEngConChar('x'), 1);
    // The character goes out as one packet of four bytes. The last is the sum of the others: 3 +
    // 120 + 0 = 123 for x.
    EXPECT_EQ(board_.Writes(), (std::vector<Bytes>{{3, 'x', 0, 3 + 'x'}}));
}

}  // namespace
