// Faults the sweeps found, each pinned down on its own.
#include <gtest/gtest.h>

#include "image.h"
#include "link_codec.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "orbex_sim.h"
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

// The simulator's check of the console chain. The host starts its chain of
// console checksums again when it handles a character from the board, which
// the board sees only at the host's next read; a character typed before that
// read whose checksum fits both chains (the chain stood at 0) left the board
// sure the chain had restarted after it, so the next character, rightly
// chained from it, was reported as a mismatch (found by the console sweep).
TEST(SimulatorConsoleChain, ACharacterThatFitsBothChainsLeavesBothOpen) {
    struct Case {
        const char* name;
        bool chainFromFirst;  // the second character chains from the first, else starts from 0
        bool garbled;         // the second character's checksum fits neither
        size_t mismatches;
    };
    const Case cases[] = {
        {"the host started again before the first character", true, false, 0},
        {"the host started again after it", false, false, 0},
        {"a checksum that fits neither chain", true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orbexsim::Board board(orbexsim::Transputer::T800);
        orbexsim::Connection* connection = board.Open();
        uint32_t returned = 0, error = 0;
        board.Control(connection, 0x9C402008, nullptr, 0, nullptr, 0, &returned, &error);  // reset
        std::vector<uint8_t> image =
            orbexsim::BuildImage(orbexsim::Transputer::T800, "console \"A\"\nwait console chars 2\n");
        ASSERT_EQ(board.Control(connection, 0x9C402010, image.data(), static_cast<uint32_t>(image.size()), nullptr, 0,
                                &returned, &error),
                  1);
        uint8_t fromBoard[4];
        ASSERT_EQ(board.Read(connection, fromBoard, 4, &error), 1);  // the board's 'A'
        auto type = [&](uint8_t character, uint8_t seed) {
            uint8_t packet[4] = {3, character, 0, static_cast<uint8_t>(seed + 3 + character)};
            board.Control(connection, 0x9C402010, packet, 4, nullptr, 0, &returned, &error);
            return packet[3];
        };
        uint8_t first = type('x', 0);  // chained from 0 and started from 0 alike
        bool timedOut = false;
        board.ReadFor(connection, fromBoard, 4, &error, std::chrono::milliseconds(20), &timedOut);  // the next read
        EXPECT_TRUE(timedOut);
        uint8_t seed = c.chainFromFirst ? first : 0;
        type('y', static_cast<uint8_t>(seed + (c.garbled ? 1 : 0)));
        EXPECT_TRUE(board.WaitFinished(std::chrono::seconds(5)));
        EXPECT_EQ(board.Mismatches().size(), c.mismatches) << (board.Mismatches().empty() ? "" : board.Mismatches()[0]);
        board.Close(connection);
    }
}

}  // namespace
