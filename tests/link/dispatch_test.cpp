/*
 * Runs LorqCallBack without a receive thread: the fixture fills a channel record and its buffer as
 * a received packet would, calls the dispatcher, then checks the recorded handler call, the
 * record, the error log, the processing flag and the End-of-Command event. A verified packet with
 * a handler leaves the request open until LorqEndOfCommand is called. A packet that gets no
 * handler is ended by the dispatcher itself. The recording hooks stand in for the handlers and end
 * the request themselves unless SetAutoEnd(false) comes first, so a test that looks at the open
 * state must switch that off before dispatching.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/link.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "support/recording_hooks.h"
#include "support/test_env.h"

namespace {

// A channel table as installation leaves it: every channel ready and idle,
// channel 2 waiting for no response, all but channel 2 receiving into the
// communications buffer.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int c = 0; c < LorqChannelCount; ++c) {
            table[c] = LorqChannel{};
            table[c].ready = c == CommandChannel ? 0 : 1;
            table[c].rxBuffer = c == CommandChannel ? responseBuffer.data() : commBuffer.data();
        }
        recording::Clear();
        // LorqEndOfCommand sets this event, so it must exist before the first dispatch; without it
        // every ended request would also leave an error line.
        lorq::CreateEndOfCommandEvent();
    }
    void TearDown() override { lorq::DestroyEndOfCommandEvent(); }

    // Stores an extended packet as the receive thread does, then dispatches it.
    int DispatchExtended(int channel, int command, const std::vector<uint8_t>& data, uint8_t sum) {
        // The checksum goes behind the data, so the buffer needs one byte more than the data: at
        // most 511 bytes of data on channel 2.
        std::vector<uint8_t>& buffer = channel == CommandChannel ? responseBuffer : commBuffer;
        std::memcpy(buffer.data(), data.data(), data.size());
        buffer[data.size()] = sum;
        table[channel].command = static_cast<int16_t>(command);
        table[channel].rxLength = static_cast<int16_t>(data.size());
        // The checksum argument is 0 because an extended packet's sum is taken from the buffer, at
        // index rxLength.
        return LorqCallBack(window, channel, command, data.size() & 0xFF, 0, table);
    }

    // The sum that verifies is channel + command + parameter; a caller passes another value to
    // provoke a mismatch.
    int DispatchNormal(int channel, int command, int parameter, int sum) {
        table[channel].command = static_cast<int16_t>(command);
        table[channel].parameter = static_cast<int16_t>(parameter);
        return LorqCallBack(window, channel, command, parameter, sum, table);
    }

    bool EndOfCommandSignalled() { return lorq::EndOfCommandEvent()->IsSet(); }
    std::vector<std::string> ErrorLogTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : testenv::LogLines(drive / "AiError.Log"))
            texts.push_back(testenv::LogText(line));
        return texts;
    }

    testenv::DriveC drive;
    // No window stands behind this handle; it is merely a value to hand to LorqCallBack.
    HWND window = reinterpret_cast<HWND>(0x1234);
    LorqChannel table[LorqChannelCount];
    // The table keeps raw pointers into these two vectors, so they must not be resized after
    // SetUp.
    std::vector<uint8_t> commBuffer = std::vector<uint8_t>(LorqCommBufferSize);
    std::vector<uint8_t> responseBuffer = std::vector<uint8_t>(512);
};

struct RouteCase {
    int channel;
    const char* handler;
};

class DispatchRoute : public DispatchTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(DispatchRoute, VerifiedPacketReachesItsHandler) {
    const RouteCase& c = GetParam();
    // With automatic ending off, the state between the handler's start and LorqEndOfCommand can be
    // observed.
    recording::SetAutoEnd(false);
    DispatchNormal(c.channel, 6, 2, c.channel + 6 + 2);
    std::vector<recording::Call> calls = recording::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handler, c.handler);
    EXPECT_EQ(calls[0].channel, c.channel);
    EXPECT_EQ(calls[0].command, 6);
    // The handler owns the end of the request.
    EXPECT_EQ(table[c.channel].ready, 0u);
    EXPECT_EQ(AiLorqProcessing(), 1);
    EXPECT_FALSE(EndOfCommandSignalled());
    LorqEndOfCommand();
    EXPECT_EQ(AiLorqProcessing(), 0);
    EXPECT_TRUE(EndOfCommandSignalled());
}

// Channels 1 and 2 have a handler of their own; 4, 57 and 103 sample the many that share the
// filer's. For 57 the sum is 57 + 6 + 2 = 65.
INSTANTIATE_TEST_SUITE_P(Channels, DispatchRoute,
                         ::testing::Values(RouteCase{1, "kernel"}, RouteCase{2, "command"},
                                           RouteCase{4, "filer"}, RouteCase{57, "filer"},
                                           RouteCase{103, "filer"}));

TEST_F(DispatchTest, FilerRequestSetsTheFilerActivityFlag) {
    recording::SetFilerStatus(0);
    DispatchNormal(9, 6, 0, 15);
    EXPECT_EQ(recording::FilerStatus(), 1);
    // Back to 0, since the filer packet has just set it; otherwise the kernel packet could not be
    // shown to leave it alone.
    recording::SetFilerStatus(0);
    DispatchNormal(KernelChannel, 6, 0, 7);
    EXPECT_EQ(recording::FilerStatus(), 0);
}

TEST_F(DispatchTest, FilerHandlerStartsWithThePacketsChecksum) {
    // A stale value that the packet's own sum, 7 + 6 + 2 = 15, has to replace before the handler
    // starts.
    table[7].checksum = 0x55;
    DispatchNormal(7, 6, 2, 15);
    // The first header byte of an extended packet counts with its high bit: 0x88 for channel 8,
    // then command 6, length 2 and data 0x10 + 0x20, together 0xC0.
    DispatchExtended(8, 6, {0x10, 0x20}, 0x88 + 6 + 2 + 0x30);
    std::vector<recording::Call> calls = recording::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].checksumAtEntry, 15);
    EXPECT_EQ(calls[1].checksumAtEntry, 0xC0);
    EXPECT_EQ(AiLorqProcessing(), 0);
}

TEST_F(DispatchTest, MismatchIsLoggedWithoutBeepAndGetsNoHandler) {
    unsigned long beeps = OrbexBeepCount();
    // The true sum is 5 + 3 + 16 = 24, which the log shows in hex as 18, next to the 19 received.
    DispatchNormal(5, 3, 16, 0x19);
    EXPECT_EQ(ErrorLogTexts(), std::vector<std::string>{"Checksum Error Chan: 5, Cmd: 3, Rx: 19, Calc: 18"});
    EXPECT_EQ(OrbexBeepCount(), beeps);
    EXPECT_TRUE(recording::Calls().empty());
    EXPECT_EQ(AiLorqProcessing(), 0);
    EXPECT_TRUE(EndOfCommandSignalled());
}

TEST_F(DispatchTest, ExtendedMismatchLogsTheByteAfterTheData) {
    // 0x81 + 5 + 3 + 0x41 + 0x42 + 0x43 = 0x14F, of which the low byte 4f is compared and logged.
    DispatchExtended(1, 5, {0x41, 0x42, 0x43}, 0x0E);
    EXPECT_EQ(ErrorLogTexts(), std::vector<std::string>{"Checksum Error Chan: 1, Cmd: 5, Rx: e, Calc: 4f"});
}

struct MismatchCase {
    int channel;
    uint32_t readyAfter;
};

class DispatchMismatch : public DispatchTest, public ::testing::WithParamInterface<MismatchCase> {};

// Channel 2 counts its command as finished; the others wait for the AI to repeat.
TEST_P(DispatchMismatch, ChannelIsResetForTheNextPacket) {
    const MismatchCase& c = GetParam();
    // Channel 2 starts at 0 in this fixture; setting 1 here makes its 0 afterwards the work of the
    // dispatch.
    table[c.channel].ready = 1;
    table[c.channel].checksum = 0x33;
    // No case really sums to 0: channel 7, for instance, gives 0x87 + 4 + 3 + 6 = 0x94.
    DispatchExtended(c.channel, 4, {1, 2, 3}, 0);
    EXPECT_EQ(table[c.channel].ready, c.readyAfter);
    EXPECT_EQ(table[c.channel].checksum, 0);
    EXPECT_EQ(table[c.channel].rxLength, 0);
    EXPECT_TRUE(recording::Calls().empty());
    EXPECT_TRUE(EndOfCommandSignalled());
}

INSTANTIATE_TEST_SUITE_P(Channels, DispatchMismatch,
                         ::testing::Values(MismatchCase{2, 0}, MismatchCase{7, 1}, MismatchCase{1, 1}));

TEST_F(DispatchTest, ConsolePacketIsAppendedWhateverItsChecksum) {
    // Both fields start with the opposite of what is expected later, so the reset is visible.
    table[EngConChannel].checksum = 0x42;
    table[EngConChannel].ready = 0;
    // The command byte carries the character. The sum 0x99 is wrong for 'A', while the next
    // packet's sum fits; both are appended.
    DispatchNormal(EngConChannel, 'A', 0, 0x99);
    DispatchNormal(EngConChannel, 0xE9, 0, 0xE9 + 3);
    EXPECT_EQ(recording::ConsoleChars(), "A\xE9");
    EXPECT_EQ(table[EngConChannel].checksum, 0);
    EXPECT_EQ(table[EngConChannel].rxLength, 0);
    EXPECT_EQ(table[EngConChannel].ready, 1u);
    EXPECT_EQ(AiLorqProcessing(), 0);
    EXPECT_TRUE(EndOfCommandSignalled());
    EXPECT_FALSE(testenv::FileExists(drive / "AiError.Log"));
}

TEST_F(DispatchTest, VerifiedPacketOnChannelZeroEndsAtOnce) {
    DispatchNormal(0, 9, 1, 10);
    EXPECT_EQ(table[0].ready, 0u);  // verified: only that path clears ready
    // The verified path keeps the sum, whereas a mismatch sets it to 0.
    EXPECT_EQ(table[0].checksum, 10);
    EXPECT_EQ(AiLorqProcessing(), 0);
    EXPECT_TRUE(EndOfCommandSignalled());
    EXPECT_TRUE(recording::Calls().empty());
}

TEST_F(DispatchTest, ChannelsBeyondTheTableAreDiscardedWithALogLine) {
    LorqChannel before[LorqChannelCount];
    std::memcpy(before, table, sizeof table);
    std::vector<std::string> expected;
    for (int channel = LorqChannelCount; channel <= 127; ++channel) {
        // The event stays set from the previous round; without this reset, later rounds would pass
        // even if nothing signalled it.
        lorq::EndOfCommandEvent()->Reset();
        // Called directly, because DispatchNormal would write to table[channel] beyond the array.
        // The sum is right, so the discard is due to the channel alone.
        LorqCallBack(window, channel, 6, 0, channel + 6, table);
        EXPECT_TRUE(EndOfCommandSignalled()) << channel;
        uint16_t lastChannel = 0, lastCommand = 0;
        AiGetLorqCallBack(&lastChannel, &lastCommand);
        EXPECT_EQ(lastChannel, channel);
        expected.push_back("Packet discarded: no such channel. Chan: " + std::to_string(channel) + ", Cmd: 6");
    }
    EXPECT_EQ(ErrorLogTexts(), expected);
    // A byte comparison of the whole table catches a stray write to any record.
    EXPECT_EQ(std::memcmp(before, table, sizeof table), 0);
    EXPECT_TRUE(recording::Calls().empty());
    EXPECT_EQ(AiLorqProcessing(), 0);
}

TEST_F(DispatchTest, LastCallbackIsRecordedEvenWhenThePacketFails) {
    // The sum should be 9 + 0x42 = 0x4B, so 0 makes the packet fail.
    DispatchNormal(9, 0x42, 0, 0);
    uint16_t channel = 0, command = 0;
    AiGetLorqCallBack(&channel, &command);
    EXPECT_EQ(channel, 9);
    EXPECT_EQ(command, 0x42);
    EXPECT_TRUE(recording::Calls().empty());
}

TEST_F(DispatchTest, EndOfCommandWithoutAnEventIsLoggedAndClearsTheFlag) {
    lorq::DestroyEndOfCommandEvent();
    // Stands for a request in progress; the flag has to fall even though there is no event to set.
    lorq::SetProcessing(1);
    unsigned long beeps = OrbexBeepCount();
    EXPECT_EQ(LorqEndOfCommand(), 0);
    EXPECT_EQ(AiLorqProcessing(), 0);
    EXPECT_EQ(OrbexBeepCount(), beeps + 1);
    EXPECT_EQ(ErrorLogTexts(), std::vector<std::string>{"Could not set EndOfCommand event!"});
}

}  // namespace
