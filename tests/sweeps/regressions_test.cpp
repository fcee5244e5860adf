// Faults the sweeps found, each pinned down on its own.
#include <gtest/gtest.h>

#include "orbex32.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace {

LRESULT Ignore(HWND, UINT, WPARAM, LPARAM) { return 0; }

// An error log that exists but fails to open was created again, which
// emptied it: one failed open cost every line of earlier sessions.
TEST(ErrorLogOpenFailure, KeepsWhatEarlierSessionsWrote) {
    struct Case {
        const char* name;
        bool persistent;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one failed open: the second open writes the line", false, {"earlier", "after a failed open"}},
        {"every open fails: the line is lost, the log kept", true, {"earlier"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::DriveC drive;
        testenv::WriteFile(drive / "AiError.Log", "01/01/70 00:00:00 - earlier\r\n");
        plat::InjectFileFault(plat::FileOp::Open, 1, plat::FaultKind::Fail, c.persistent);
        AiErrorMessage(0, "after a failed open");
        plat::ClearFileFaults();
        std::vector<std::string> texts;
        for (const std::string& line : testenv::LogLines(drive / "AiError.Log")) texts.push_back(testenv::LogText(line));
        EXPECT_EQ(texts, c.lines);
    }
}

// A read that failed with 21 (not ready) after the header of an extended
// packet sent the receive thread back for a header, so that the packet's data
// were read as headers: the link lost its framing (found by the soak).
TEST(NotReadyInsideAPacket, TheRestOfThePacketIsReadAfterThePause) {
    testenv::DriveC drive;
    testbackend::TestBoard board;
    plat::UseTestClock(1000000);
    HWND window = OrbexCreateWindow(Ignore, nullptr);
    OrbexSetMainWindow(window);
    LorqChannel table[LorqChannelCount] = {};
    ASSERT_EQ(LorqInstallFiler(window, table, 0), 1);
    ASSERT_TRUE(board.WaitUntilReadBlocked());
    AiSetServerStatus(1, 0);

    testbackend::Bytes message = testbackend::ExtendedPacket(1, 5, {'h', 'e', 'l', 'l', 'o'});
    board.Feed(testbackend::Bytes(message.begin(), message.begin() + 4));
    board.FeedReadFailure(21);
    board.Feed(testbackend::Bytes(message.begin() + 4, message.end()));
    EXPECT_TRUE(board.WaitForWrites(1));
    EXPECT_TRUE(board.WaitUntilReadBlocked());
    EXPECT_EQ(AiServerIsInstalled(), 1);
    LorqInstallFiler(nullptr, nullptr, 0);
    OrbexDestroyWindow(window);
    EXPECT_GE(plat::Now(), 1000005);  // the pause, on the test clock
    plat::UseRealClock();

    ASSERT_EQ(board.Writes().size(), 1u);
    ASSERT_EQ(board.Writes()[0].size(), 4u);
    EXPECT_EQ(board.Writes()[0][0], 1);
    EXPECT_EQ(board.Writes()[0][1], 0) << "the message is answered 0";
    std::vector<std::string> texts;
    for (const std::string& line : testenv::LogLines(drive / "AiError.Log")) texts.push_back(testenv::LogText(line));
    EXPECT_EQ(texts, std::vector<std::string>{"The AI says ... hello"});
}

}  // namespace
