// The sample acquisition (TARVO8.TP on a T800), in-process and over a Unix
// socket and TCP: the boot, the data file byte for byte, the log lines, the built-in
// commands and their boxes, and not one mismatch on the board's side.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

using namespace e2e;

class AcquisitionTest : public ::testing::TestWithParam<Where> {};

// Keeps the order in which the presenter lists its boxes, so the last text belongs to the newest
// box.
std::vector<std::string> BoxTexts(testenv::RecordingPresenter& presenter) {
    std::vector<std::string> texts;
    for (const auto& box : presenter.boxes()) texts.push_back(box.caption + ": " + box.text);
    return texts;
}

TEST_P(AcquisitionTest, RunsAndAnswersTheBuiltInCommands) {
    HostRun run(GetParam(), orbexsim::Transputer::T800);
    // HostRun has already made the run directory current, and AI.INI must be there before
    // AiInitialise. BootFile gives neither the 8 nor the extension; the library completes the name
    // to D:\TARVO8.TP.
    run.WriteIni("[Options]\r\nTrace=1\r\nTimeout=5\r\nAiTimeout=10\r\n[Boot]\r\nBootFile=D:\\TARVO\r\n");
    ASSERT_EQ(AiInitialise(run.window(), 1), 1) << HostRun::Joined(BoxTexts(run.presenter()));
    EXPECT_STREQ(AiGetBootFileName(), "D:\\TARVO8.TP");
    // Pumps messages until the board log reports the end, for at most 30 seconds. The data file
    // and the log lines checked below are complete only after that.
    ASSERT_TRUE(run.WaitFinished()) << HostRun::Joined(run.device().Log());

    EXPECT_EQ(testenv::ReadFile(run.Path("RUN0001.DAT")), Pattern(17, 131072));
    std::vector<std::string> errors = run.ErrorLog();
    EXPECT_TRUE(HostRun::HasLine(errors, "The AI says ... TARVO8 acquisition firmware 2.3 started")) << HostRun::Joined(errors);
    EXPECT_TRUE(HostRun::HasLine(errors, "The AI says ... Acquisition complete: 8 scans, 131072 bytes"));
    std::vector<std::string> trace = run.TraceLog();
    EXPECT_TRUE(HostRun::HasLine(trace, "KERNEL - Sending date/time: ")) << HostRun::Joined(trace);
    EXPECT_TRUE(HostRun::HasLine(trace, "FILER 5  - Open File C:\\RUN0001.DAT, mode: 3"));
    // HasLine is content with one partial match, so the writes are counted by whole-line equality:
    // 131072 / 4096 = 32.
    size_t writes = 0;
    for (const std::string& line : trace) writes += line == "FILER 5  - Write Block 4096 bytes";
    EXPECT_EQ(writes, 32u);
    EXPECT_TRUE(HostRun::HasLine(trace, "FILER 5  - Tell 131072 bytes"));

    // The built-in commands, each answered by the firmware and shown in its box.
    ASSERT_EQ(AiInstallControlEventProc(), 1);
    HWND previous = nullptr;
    AiResponseRecord record{};
    struct Case {
        int command;
        const char* box;
    };
    const Case cases[] = {
        {CmdBootFileVersion, "Boot File Version: TARVO8 acquisition firmware 2.3 (simulated)"},
        {CmdVerifySerialComms, "Verify Serial Comms: Comm 1 Baud Rate: 9600\nComm 2 Baud Rate: 9600\n\n"
                               "No inlet devices detected"},
        {CmdHalt, "Halt: ...Halted"},
    };
    // The box count is taken before the command, so exactly one new box must come from this round.
    // WaitResponse searches the recorded messages from the first one, so each case needs a
    // different command, or an earlier response would match.
    for (const Case& c : cases) {
        size_t boxes = run.presenter().boxes().size();
        ASSERT_EQ(AiCommand(run.window(), c.command, &previous), c.command);
        ASSERT_TRUE(run.WaitResponse(c.command, record)) << c.command;
        EXPECT_EQ(record.status, 0) << c.command;
        AiCmdResponse(run.window(), c.command, record.status, 0);
        std::vector<std::string> texts = BoxTexts(run.presenter());
        ASSERT_EQ(texts.size(), boxes + 1) << c.command;
        EXPECT_EQ(texts.back(), c.box);
    }
    ASSERT_EQ(AiSetParaValue(3, 2, "AB", 500), 1);
    ASSERT_TRUE(run.WaitForBoardLog("host command 28 with 8 data bytes: answered status 0"));
    // board() is null when the simulator runs in another process; those runs rest on the log line
    // above.
    if (orbexsim::Board* board = run.board()) {
        std::vector<orbexsim::HostCommand> commands = board->Commands();
        ASSERT_FALSE(commands.empty());
        // The bytes are 3, 2, the two letters and 500 (0x1F4) as four bytes, lowest first. The
        // literal is split because \x02AB would read as a single hex escape, and the explicit
        // length 8 keeps the zero bytes.
        EXPECT_EQ(commands.back().data, std::string("\x03\x02" "AB\xF4\x01\x00\x00", 8));
    }

    EXPECT_TRUE(run.Alerts().empty());
    EXPECT_EQ(AiServerIsInstalled(), 1);
    EXPECT_TRUE(run.device().Mismatches().empty()) << HostRun::Joined(run.device().Mismatches());
    // The host must let go of the device before Finish, which for a server process waits up to 10
    // seconds for it to exit.
    AiRemoveControlEventProc();
    AiInitialise(run.window(), 0);
    EXPECT_EQ(run.device().Finish(), 0) << HostRun::Joined(run.device().Log());
}

INSTANTIATE_TEST_SUITE_P(Devices, AcquisitionTest, ::testing::Values(Where::InProcess, Where::UnixSocket, Where::Tcp),
                         WhereName);

}  // namespace
