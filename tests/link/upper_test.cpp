// The link with no table of upward calls installed (link/upper.h): each
// packet that would go to a part above is still answered or dropped as a
// link without that part must, and always ended, so the receive thread reads
// on. And a table installed while the link runs serves from the next packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link.h"
#include "link/upper.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "support/recording_hooks.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace {

using testbackend::Bytes;

LRESULT IgnoreMessages(HWND, UINT, WPARAM, LPARAM) { return 0; }

class NoUpperTable : public ::testing::Test {
protected:
    void SetUp() override {
        previous = lorq::InstallUpperHooks(nullptr);
        window = OrbexCreateWindow(IgnoreMessages, nullptr);
        ASSERT_EQ(1, LorqInstallFiler(window, table, 0));
        ASSERT_TRUE(board.WaitUntilReadBlocked());
    }
    void TearDown() override {
        LorqInstallFiler(nullptr, nullptr, 0);
        OrbexDestroyWindow(window);
        lorq::InstallUpperHooks(previous);
    }

    std::vector<std::string> errorLines() {
        std::vector<std::string> texts;
        for (const std::string& line : testenv::LogLines(drive / "AiError.Log"))
            texts.push_back(testenv::LogText(line));
        return texts;
    }

    const lorq::UpperHooks* previous = nullptr;
    testenv::DriveC drive;
    testbackend::TestBoard board;
    LorqChannel table[LorqChannelCount] = {};
    HWND window = nullptr;
};

// The normal answer with status StatusBadCommand to a request whose packet
// ended with requestChecksum: the answer's checksum runs on from it.
Bytes BadCommandAnswer(int channel, int requestChecksum) {
    return Bytes{static_cast<uint8_t>(channel), StatusBadCommand, 0,
                 static_cast<uint8_t>(requestChecksum + channel + StatusBadCommand)};
}

struct MissingEntryCase {
    const char* name;
    Bytes request;
    bool commandOutstanding;  // a host command was sent before the packet came
    bool answered;            // StatusBadCommand goes back on the request's channel
    const char* logLine;      // null: none
};

const MissingEntryCase kMissingEntries[] = {
    {"KernelRequestIsRefused", testbackend::NormalPacket(KernelChannel, 4, 0), false, true,
     "Request refused: no handler installed. Chan: 1, Cmd: 4"},
    {"FilerRequestIsRefused", testbackend::ExtendedPacket(9, 1, {0, 'A'}), false, true,
     "Request refused: no handler installed. Chan: 9, Cmd: 1"},
    {"CommandResponseEndsTheCommandAndIsDropped", testbackend::NormalPacket(CommandChannel, 3, 0), true, false,
     "Packet discarded: no handler installed. Chan: 2, Cmd: 3"},
    {"ConsoleCharacterIsDropped", testbackend::NormalPacket(EngConChannel, 'x', 0), false, false, nullptr},
};

class MissingEntry : public NoUpperTable, public ::testing::WithParamInterface<MissingEntryCase> {};

TEST_P(MissingEntry, PacketIsAnsweredOrDroppedAndEnded) {
    const MissingEntryCase& c = GetParam();
    if (c.commandOutstanding) {
        ASSERT_EQ(0, LorqSendCmd(CommandChannel, 12, 0, nullptr, 0, nullptr));
        ASSERT_EQ(0, LorqCmdReady());
        board.ClearWrites();
    }
    board.Feed(c.request);
    // The thread reads again only once the packet has ended.
    ASSERT_TRUE(board.WaitUntilReadBlocked()) << "the packet was not ended";
    EXPECT_EQ(0, AiLorqProcessing());
    int channel = c.request[0] & 0x7F;
    EXPECT_EQ(c.answered ? BadCommandAnswer(channel, c.request.back()) : Bytes{}, board.WrittenBytes());
    EXPECT_EQ(c.logLine != nullptr ? std::vector<std::string>{c.logLine} : std::vector<std::string>{}, errorLines());
    EXPECT_EQ(1, LorqCmdReady());  // a command the packet answered is over on the link
    lorq::CriticalSectionGuard guard;
    if (channel == CommandChannel) {
        // Channel 2 keeps its running checksum; it waits for no response.
        EXPECT_EQ(0u, table[channel].ready);
        EXPECT_EQ(nullptr, table[channel].rxBuffer);
    } else {
        // Idle and ready for the board's next request.
        EXPECT_EQ(0, table[channel].checksum);
        EXPECT_EQ(0, table[channel].rxLength);
        EXPECT_EQ(1u, table[channel].ready);
    }
}

INSTANTIATE_TEST_SUITE_P(Link, MissingEntry, ::testing::ValuesIn(kMissingEntries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NoUpperTable, TableInstalledWhileTheLinkRunsServesTheNextPacket) {
    board.FeedNormal(KernelChannel, 4, 0);
    ASSERT_TRUE(board.WaitUntilReadBlocked());
    recording::Clear();
    EXPECT_EQ(nullptr, lorq::InstallUpperHooks(&recording::Table()));
    EXPECT_EQ(&recording::Table(), lorq::InstalledUpperHooks());
    board.FeedNormal(KernelChannel, 5, 0);
    ASSERT_TRUE(board.WaitUntilReadBlocked());
    std::vector<recording::Call> calls = recording::Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("kernel", calls[0].handler);
    EXPECT_EQ(5, calls[0].command);
    // Only the first request was refused.
    EXPECT_EQ(std::vector<std::string>{"Request refused: no handler installed. Chan: 1, Cmd: 4"}, errorLines());
}

}  // namespace
