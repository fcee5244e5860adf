/*
 * Drives the AI console in both directions over a test board. Characters fed as channel-3 packets
 * pass through the receive thread into a ring, which a collection empties; characters written by
 * the host leave as four-byte packets whose checksums chain. The directions meet in one place: an
 * arriving character restarts the chain of those going out. A test must wait until the receive
 * thread blocks on its next read before it collects, or it may see only part of what was fed.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "services/link_harness.h"

namespace {

using harness::Bytes;

constexpr int RingCapacity = 4095;

class EngConTest : public harness::LinkFixture {
protected:
    // The characters come from the AI as normal packets on channel 3.
    void Receive(const std::string& text) {
        Bytes stream;
        for (unsigned char c : text) {
            Bytes packet = testbackend::NormalPacket(EngConChannel, c, 0);
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
        board.Feed(stream);
        ASSERT_TRUE(board.WaitUntilReadBlocked());
    }

    std::string Collect() {
        // The call is given no buffer size, so the buffer must hold a full ring; the 16 spare
        // bytes let a count slightly over 4095 show up as a longer string.
        std::vector<char> buffer(RingCapacity + 16, '\0');
        int count = AiGetEngConCharBuffer(buffer.data());
        return std::string(buffer.data(), count < 0 ? 0 : count);
    }
};

// Distinct-looking characters in a fixed order, all 256 byte values included.
std::string Pattern(size_t length, int offset = 0) {
    std::string text;
    // 7 is odd, so i * 7 mod 256 goes through all 256 values before it repeats; offset only shifts
    // the start. At offset 0, i = 37 gives 259, stored as 3.
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>((i * 7 + offset) & 0xFF));
    return text;
}

TEST_F(EngConTest, NothingToCollectRightAfterInstallation) { EXPECT_EQ(Collect(), ""); }

TEST_F(EngConTest, TwoCollectionsInARowTheSecondIsEmpty) {
    Receive("hello\r\n\xE9");
    EXPECT_EQ(Collect(), "hello\r\n\xE9");
    EXPECT_EQ(Collect(), "");
}

TEST_F(EngConTest, RingHolds4095AndDropsTheNextWithALogLine) {
    unsigned long beeps = OrbexBeepCount();
    std::string full = Pattern(RingCapacity);
    // 4096 characters: the first 4095 fill the ring and the X finds no room. It costs one log line
    // and one beep, and does not push out an older character.
    Receive(full + "X");
    EXPECT_EQ(ErrorLog(), std::vector<std::string>{"EngCon ring buffer full!"});
    EXPECT_EQ(OrbexBeepCount(), beeps + 1);
    EXPECT_EQ(Collect(), full);
    // The packet was still ended: the receive thread went on to the next one.
    std::string again = Pattern(RingCapacity, 3);
    Receive(again);
    EXPECT_EQ(Collect(), again);
    EXPECT_EQ(ErrorLog().size(), 1u);
}

TEST_F(EngConTest, CollectionAcrossTheWrapKeepsArrivalOrder) {
    // Moves the ring's position on by 3000, so that of the next 2000 characters 1095 go in before
    // the end and 905 after the wrap.
    Receive(Pattern(3000));
    ASSERT_EQ(Collect().size(), 3000u);
    std::string across = Pattern(2000, 1);  // indexes 3001..4095, then 0..904
    Receive(across);
    EXPECT_EQ(Collect(), across);
}

TEST_F(EngConTest, InstallationEmptiesTheRing) {
    Receive("lost");
    ASSERT_EQ(LorqInstallFiler(nullptr, nullptr, 0), 1);
    ASSERT_EQ(LorqInstallFiler(window, table, 0), 1);
    ASSERT_TRUE(board.WaitUntilReadBlocked());
    EXPECT_EQ(Collect(), "");
}

TEST_F(EngConTest, WrittenCharactersChainTheirChecksumsUntilOneArrives) {
    board.ClearWrites();
    EXPECT_EQ(AiWriteEngConChar('a'), 1);
    EXPECT_EQ(AiWriteEngConChar(0xE9), 1);
    // Without the restart the next 'a' would continue from 0x50 and carry 0xB4; with it the sum is
    // 3 + 0x61 = 0x64 again.
    Receive("z");
    board.ClearWrites();
    EXPECT_EQ(AiWriteEngConChar('a'), 1);
    EXPECT_EQ(board.Writes(), (std::vector<Bytes>{{3, 'a', 0, 0x64}}));
}

TEST_F(EngConTest, WriteSendsOnePacketBetweenLockAndUnlock) {
    board.ClearWrites();
    size_t opsBefore = board.Ops().size();
    EXPECT_EQ(AiWriteEngConChar('a'), 1);
    EXPECT_EQ(AiWriteEngConChar(0xE9), 1);
    // 3 + 'a' = 0x64; 0x64 + 3 + 0xE9 = 0x150.
    EXPECT_EQ(board.Writes(), (std::vector<Bytes>{{3, 'a', 0, 0x64}, {3, 0xE9, 0, 0x50}}));
    std::vector<std::string> ops = board.Ops();
    std::vector<std::string> mine(ops.begin() + opsBefore, ops.end());
    EXPECT_EQ(mine, (std::vector<std::string>{"lock", "write", "unlock", "lock", "write", "unlock"}));
}

TEST_F(EngConTest, WriteThatTimesOutReturnsZeroAndStillUnlocks) {
    plat::UseTestClock(1000000);
    board.FailWrites(-1);
    // A write attempt moves the test clock on, so the time limit is reached without real waiting.
    board.OnWriteAttempt([](const Bytes&, bool) { plat::AdvanceTestClock(1); });
    EXPECT_EQ(AiWriteEngConChar('q'), 0);
    board.OnWriteAttempt(nullptr);
    board.FailWrites(0);
    EXPECT_EQ(board.LockCount(), board.UnlockCount());
    plat::UseRealClock();
}

// The date and time go out as an extended reply in several driver writes; a
// console character written meanwhile must not fall between them.
TEST_F(EngConTest, ConsoleWritesNeverSplitAnExtendedReply) {
    constexpr int Requests = 60;
    constexpr int Characters = 300;
    board.ClearWrites();
    std::thread console([] {
        for (int i = 0; i < Characters; ++i) AiWriteEngConChar(static_cast<unsigned char>('0' + i % 10));
    });
    // Each request brings a reply with 26 data bytes. A console packet caught inside one would be
    // taken for data, and the parsing or the checks below would fail.
    for (int i = 0; i < Requests; ++i) board.Feed(testbackend::NormalPacket(KernelChannel, 4, 0));
    console.join();
    ASSERT_TRUE(board.WaitUntilReadBlocked());
    std::vector<harness::Packet> packets;
    ASSERT_TRUE(harness::ParsePackets(board.WrittenBytes(), &packets));
    int replies = 0;
    std::string characters;
    for (const harness::Packet& packet : packets) {
        if (packet.extended()) {
            EXPECT_EQ(packet.channel(), KernelChannel);
            EXPECT_EQ(packet.data.size(), 26u);
            ++replies;
        } else {
            ASSERT_EQ(packet.channel(), EngConChannel);
            characters.push_back(static_cast<char>(packet.status()));
        }
    }
    EXPECT_EQ(replies, Requests);
    ASSERT_EQ(characters.size(), static_cast<size_t>(Characters));
    for (int i = 0; i < Characters; ++i) EXPECT_EQ(characters[i], '0' + i % 10);
}

TEST(EngConWithoutLink, CallsAnswerZeroAndTouchNothing) {
    // A plain TEST has no fixture to install a link; the board is here to show that neither call
    // reaches it.
    testbackend::TestBoard board;
    char buffer[RingCapacity];
    EXPECT_EQ(AiGetEngConCharBuffer(buffer), 0);
    EXPECT_EQ(AiWriteEngConChar('a'), 0);
    EXPECT_TRUE(board.Ops().empty());
}

}  // namespace
