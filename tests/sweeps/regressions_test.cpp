// Faults the sweeps found, each pinned down on its own.
#include <gtest/gtest.h>

#include "image.h"
#include "link_codec.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "orbex_sim.h"
#include "platform/clock.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "support/test_backend.h"
#include "support/test_clock.h"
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
        plat::InjectFault(plat::FaultSeam::FileOpen, 1, c.persistent);
        AiErrorMessage(0, "after a failed open");
        plat::ClearFaults();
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
    ASSERT_NE(testclock::AwaitBlocked("pause"), 0u) << "no pause after the failed read";
    EXPECT_TRUE(board.Writes().empty()) << "answered during the pause";
    plat::AdvanceTestClockMs(5000);
    EXPECT_TRUE(board.WaitForWrites(1));
    EXPECT_TRUE(board.WaitUntilReadBlocked());
    EXPECT_EQ(AiServerIsInstalled(), 1);
    LorqInstallFiler(nullptr, nullptr, 0);
    OrbexDestroyWindow(window);
    EXPECT_EQ(plat::Now(), 1000005);  // the pause, on the test clock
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
// the board sees only at the host's next read; characters typed meanwhile may
// fall on either side. The board settled on one reading too early, so that a
// character rightly chained (or rightly started from 0) was reported as a
// mismatch (found by the console sweep under ThreadSanitizer's timing).
TEST(SimulatorConsoleChain, KeepsEveryReadingTheHostsCharactersFit) {
    struct Case {
        const char* name;
        const char* fromBoard;  // what the firmware sends to the console
        // Steps: R reads a character from the board, r is a read that finds
        // none, Xz types X starting the chain from 0, Xc types X chained from
        // the host's previous character, X! types X with a checksum neither fits.
        const char* steps;
        size_t mismatches;
    };
    const Case cases[] = {
        {"typed before the restart, chained after it", "A", "R xz r yc", 0},
        {"typed before the restart, restarted after it", "A", "R xz r yz", 0},
        {"two restarts in flight while typing", "qui", "xz yc R R iz R tz \rz", 0},
        {"a checksum that fits no reading", "A", "R xz r y!", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orbexsim::Board board(orbexsim::Transputer::T800);
        orbexsim::Connection* connection = board.Open();
        uint32_t returned = 0, error = 0;
        board.Control(connection, 0x9C402008, nullptr, 0, nullptr, 0, &returned, &error);  // reset
        std::string script = std::string("console \"") + c.fromBoard + "\"\nwait console chars 2\n";
        std::vector<uint8_t> image = orbexsim::BuildImage(orbexsim::Transputer::T800, script);
        ASSERT_EQ(board.Control(connection, 0x9C402010, image.data(), static_cast<uint32_t>(image.size()), nullptr, 0,
                                &returned, &error),
                  1);
        uint8_t last = 0;  // the host's previous checksum
        std::string steps = c.steps;
        for (size_t i = 0; i < steps.size(); ++i) {
            char step = steps[i];
            if (step == ' ') continue;
            uint8_t fromBoard[4];
            if (step == 'R') {
                ASSERT_EQ(board.Read(connection, fromBoard, 4, &error), 1);
                continue;
            }
            if (step == 'r') {
                bool timedOut = false;
                board.ReadFor(connection, fromBoard, 4, &error, std::chrono::milliseconds(20), &timedOut);
                EXPECT_TRUE(timedOut);
                continue;
            }
            uint8_t character = static_cast<uint8_t>(step);
            char how = steps[++i];
            uint8_t seed = how == 'c' ? last : how == 'z' ? 0 : static_cast<uint8_t>(last + 1);
            uint8_t packet[4] = {3, character, 0, static_cast<uint8_t>(seed + 3 + character)};
            board.Control(connection, 0x9C402010, packet, 4, nullptr, 0, &returned, &error);
            last = packet[3];
        }
        board.WaitFinished(std::chrono::seconds(5));
        EXPECT_EQ(board.Mismatches().size(), c.mismatches) << (board.Mismatches().empty() ? "" : board.Mismatches()[0]);
        board.Close(connection);
    }
}

}  // namespace
