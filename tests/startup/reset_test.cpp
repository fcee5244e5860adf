// The reset between the tests of one program (support/reset_all.h): whatever
// a test changes, the next test meets the value it had at load. Each case
// changes one piece of state the way a test would, checks that the change
// took, resets, and finds the value from before the change again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "diag/diag.h"
#include "link/link.h"
#include "link/upper.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/appinfo.h"
#include "platform/cursor.h"
#include "platform/messages.h"
#include "services/services.h"
#include "startup/startup.h"
#include "support/reset_all.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace {

LRESULT QuietProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// What a case may use: a window of the test's thread (the test board behind
// the device), a channel table, and a directory of its own.
struct Scene {
    HWND window;
    LorqChannel* table;
    const testenv::TempDir& directory;
};

struct ResetCase {
    const char* name;
    std::function<void(Scene&)> change;
    std::function<std::string()> observe;
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

std::string Number(long long value) { return std::to_string(value); }

void InstallLink(Scene& scene) {
    ASSERT_EQ(LorqInstallFiler(scene.window, scene.table, 0), 1);
    AiSetServerStatus(1, 0);
}

const ResetCase kCases[] = {
    // ---- diagnostics and shared status ----
    {"InstalledFlag", [](Scene&) { AiSetServerStatus(1, 1); }, [] { return Number(AiServerIsInstalled()); }},
    {"CommandTraceFlag", [](Scene&) { AiSetServerStatus(1, 1); }, [] { return Number(diag::CommandTraceFlag()); }},
    {"TraceSwitch", [](Scene&) { diag::SetTraceSwitch(1); }, [] { return Number(AiGetTraceState()); }},
    {"LogSizeLimit", [](Scene&) { diag::SetLogSizeLimit(4096); },
     [] { return Number(static_cast<long long>(diag::LogSizeLimit())); }},
    {"SequenceSampleStart", [](Scene&) { AiSetSequenceSampleStart(9); },
     [] { return Number(AiGetSequenceSampleStart()); }},
    // ---- the link ----
    {"InstalledLink", InstallLink, [] { return Number(lorq::ReceiveThreadRunning() || lorq::ChannelTable()); }},
    {"ErrorCount", [](Scene&) { AiSetErrorCount(); }, [] { return Number(AiGetErrorCount()); }},
    {"WritesInProgress", [](Scene&) { AiSetLorqWriteBytes(1); }, [] { return Number(AiGetLorqWriteBytes()); }},
    {"ProcessingFlag", [](Scene&) { lorq::SetProcessing(1); }, [] { return Number(AiLorqProcessing()); }},
    {"LastCallback", [](Scene&) { LorqCallBack(nullptr, 5, 6, 0, 0, nullptr); },
     [] {
         uint16_t channel = 0, command = 0;
         AiGetLorqCallBack(&channel, &command);
         return Number(channel) + "/" + Number(command);
     }},
    {"BootingMark", [](Scene&) { lorq::SetBooting(true); }, [] { return Number(lorq::Booting()); }},
    {"EndOfCommandEvent", [](Scene&) { lorq::CreateEndOfCommandEvent(); },
     [] { return Number(lorq::EndOfCommandEvent() != nullptr); }},
    {"TableOfUpwardCalls", [](Scene&) { lorq::InstallUpperHooks(nullptr); },
     [] { return Number(reinterpret_cast<intptr_t>(lorq::InstalledUpperHooks())); }},
    {"CommandInFlight",
     [](Scene& scene) {
         InstallLink(scene);
         ASSERT_EQ(LorqSendCmd(CommandChannel, 7, 0, nullptr, 0, nullptr), 0);
     },
     [] { return Number(LorqCmdReady()); }},
    // ---- the services ----
    {"FilerActivity", [](Scene&) { AiSetFilerStatus(1); }, [] { return Number(AiGetFilerStatus()); }},
    {"FilerSlot", [](Scene&) { FilerSlot(0)->open = 1; }, [] { return Number(FilerSlot(0)->open); }},
    // ---- the command channel ----
    {"DefaultCommandTimeout", [](Scene&) { AiSetAiCmdTimeout(9); }, [] { return Number(AiCmdTimeout()); }},
    {"TimeOutStatus", [](Scene&) { AiSetTimeOutStatus(1); }, [] { return Number(AiGetTimeOutStatus()); }},
    {"EventProcedure", [](Scene&) { ASSERT_EQ(AiInstallControlEventProc(), 1); },
     [] { return Number(PostBackEntryAt(5).timeout); }},
    {"PostBackWindow", [](Scene& scene) { AiRegisterEventPostBack(scene.window, 3, nullptr, 0); },
     [] { return Number(PostBackEntryAt(3).window != nullptr); }},
    {"QueuedCommand",
     [](Scene& scene) {
         InstallLink(scene);
         ASSERT_EQ(AiQueueCommand(7, 0, nullptr, nullptr), 1);  // sent
         ASSERT_EQ(AiQueueCommand(8, 2, "ab", nullptr), 1);     // queued behind it, its data copied
     },
     [] { return Number(AiGetCmdQueueLength(nullptr, nullptr, nullptr, 0)); }},
    // ---- start-up ----
    {"BootFileName", [](Scene&) { std::snprintf(BootFileName(), BootFileNameSize, "%s", "OTHER"); },
     [] { return std::string(AiGetBootFileName()); }},
    // ---- the platform ----
    {"Edition", [](Scene&) { OrbexSetEdition(plat::IsVorl() ? 0 : 1); }, [] { return Number(plat::IsVorl()); }},
    {"MainWindow", [](Scene& scene) { OrbexSetMainWindow(scene.window); },
     [] { return Number(reinterpret_cast<intptr_t>(OrbexGetMainWindow())); }},
    {"BeepCount", [](Scene&) { plat::MessageBeep(0); }, [] { return Number(static_cast<long long>(OrbexBeepCount())); }},
    {"Device", [](Scene&) { OrbexSetDevice("tcp:localhost:1"); }, [] { return std::string(OrbexGetDevice()); }},
    {"TestClock", [](Scene&) { plat::UseTestClock(1000); }, [] { return Number(plat::TestClockActive()); }},
    {"BusyCursor", [](Scene&) { plat::ShowBusyCursor(); }, [] { return Number(plat::BusyCursorShown()); }},
    {"DriveMapping", [](Scene& scene) { ASSERT_EQ(OrbexMapDrive('Q', scene.directory.path().c_str()), 1); },
     [] {
         char path[4096];
         return Number(OrbexDosToHostPath("Q:\\", path, sizeof path));
     }},
    {"WindowsOfTheTestThread", [](Scene&) {},  // the scene's window is the change
     [] { return Number(static_cast<long long>(plat::WindowRecordCount())); }},
};

class Reset : public ::testing::TestWithParam<ResetCase> {
protected:
    testenv::DriveC drive;
    testenv::TempDir directory;
    LorqChannel table[LorqChannelCount] = {};
};

TEST_P(Reset, PutsBackTheValueAtLoad) {
    const ResetCase& c = GetParam();
    // Before the board and the window: the test meets the state at load.
    const std::string atLoad = c.observe();
    std::optional<testbackend::TestBoard> board;
    board.emplace();
    HWND window = OrbexCreateWindow(QuietProc, nullptr);
    ASSERT_NE(window, nullptr);
    Scene scene{window, table, directory};
    c.change(scene);
    ASSERT_NE(c.observe(), atLoad) << "the change did not take: the case shows nothing";
    orbex::ResetAllForTests();
    EXPECT_EQ(c.observe(), atLoad);
}

INSTANTIATE_TEST_SUITE_P(State, Reset, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A repeat of the error log's last line is held back and counted with the
// next line: a count held when a test ends is not written into the log of the
// next one.
TEST(ResetLogs, HeldBackRepeatIsNotCountedIntoTheNextTestsLog) {
    {
        testenv::DriveC before;
        AiErrorMessage(0, "the same line");
        AiErrorMessage(0, "the same line");
    }
    orbex::ResetAllForTests();
    testenv::DriveC after;
    AiErrorMessage(0, "the next test's line");
    EXPECT_EQ(testenv::LogTextsWithRepeats(after / "AiError.Log"),
              std::vector<std::string>{"the next test's line"});
}

}  // namespace
