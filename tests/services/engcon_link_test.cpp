// Console characters through an installed link: the channel-3 checksum chain
// in both directions, top-bit characters, packets kept whole on the wire
// while console characters and filer answers are written at the same time,
// and the console used on other threads while the link stops and starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link_harness.h"
#include "support/watchdog.h"

namespace {

using harness::Bytes;
using harness::ExtendedAnswer;
using harness::LinkFixture;
using harness::NormalAnswer;
using harness::Packet;
using harness::ParsePackets;
using harness::ReadRequest;
using harness::RequestChecksum;
using harness::SeekRequest;
using testbackend::NormalPacket;

class EngConLink : public LinkFixture {
protected:
    // Writes one character and returns the packet that went out.
    Bytes WriteChar(unsigned char c) {
        board.ClearWrites();
        EXPECT_EQ(AiWriteEngConChar(c), 1);
        EXPECT_TRUE(board.WaitForWrites(1));
        return board.WrittenBytes();
    }
    // The AI sends a character; waits until it has been handled.
    void ReceiveChar(unsigned char c) {
        board.FeedNormal(EngConChannel, c, 0);
        ASSERT_TRUE(board.WaitUntilReadBlocked());
    }
    std::string Collect() {
        std::vector<char> buffer(4095);
        int count = AiGetEngConCharBuffer(buffer.data());
        return std::string(buffer.data(), static_cast<size_t>(count > 0 ? count : 0));
    }
};

TEST_F(EngConLink, HostCharactersChainUntilACharacterArrivesFromTheAi) {
    int seed = 0;
    EXPECT_EQ(WriteChar('a'), NormalAnswer(&seed, 3, 'a'));
    EXPECT_EQ(WriteChar('b'), NormalAnswer(&seed, 3, 'b'));
    ReceiveChar('x');
    seed = 0;  // restarted by the character from the AI
    EXPECT_EQ(WriteChar('c'), NormalAnswer(&seed, 3, 'c'));
    EXPECT_EQ(WriteChar('d'), NormalAnswer(&seed, 3, 'd'));
    EXPECT_EQ(Collect(), "x");
    EXPECT_EQ(Collect(), "");
}

TEST_F(EngConLink, TopBitCharacterTravelsAsTheSameByte) {
    EXPECT_EQ(WriteChar(0xE9), (Bytes{3, 0xE9, 0, 0xEC}));
    ReceiveChar(0xE9);
    ReceiveChar(0x80);
    EXPECT_EQ(Collect(), "\xE9\x80");
}

TEST_F(EngConLink, CharactersFromTheAiAreCollectedInOrderWithoutAnswers) {
    board.ClearWrites();
    for (char c : std::string("status ok\r\n")) ReceiveChar(static_cast<unsigned char>(c));
    EXPECT_EQ(Collect(), "status ok\r\n");
    EXPECT_TRUE(board.WrittenBytes().empty());
}

// Console characters written on one thread while the receive thread answers
// read requests with extended replies: every packet arrives whole, and each
// stream keeps its own checksum chain.
TEST_F(EngConLink, PacketsNeverInterleaveWithExtendedReplies) {
    std::string content(300, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    testenv::WriteFile(drive / "FEED.BIN", content);
    ASSERT_EQ(StatusOf(harness::OpenRequest(4, 1, "FEED.BIN")), StatusOk);
    diag::SetTraceSwitch(0);  // keep the receive thread quick
    board.ClearWrites();

    constexpr int Rounds = 150;
    constexpr int Characters = 600;
    Bytes expectedFiler;
    Bytes requests;
    const Bytes data(content.begin(), content.begin() + 250);
    for (int round = 0; round < Rounds; ++round) {
        Bytes seek = SeekRequest(4, 0);
        Bytes read = ReadRequest(4, 250);
        int seed = RequestChecksum(seek);
        Bytes seekAnswer = NormalAnswer(&seed, 4, StatusOk);
        seed = RequestChecksum(read);
        Bytes readAnswer = ExtendedAnswer(&seed, 4, StatusOk, data);
        requests.insert(requests.end(), seek.begin(), seek.end());
        requests.insert(requests.end(), read.begin(), read.end());
        expectedFiler.insert(expectedFiler.end(), seekAnswer.begin(), seekAnswer.end());
        expectedFiler.insert(expectedFiler.end(), readAnswer.begin(), readAnswer.end());
    }

    std::thread console([] {
        for (int i = 0; i < Characters; ++i) AiWriteEngConChar(static_cast<unsigned char>(i & 0xFF));
    });
    board.Feed(requests);
    console.join();
    ASSERT_TRUE(board.WaitUntilReadBlocked(20000));

    std::vector<Packet> packets;
    ASSERT_TRUE(ParsePackets(board.WrittenBytes(), &packets));
    Bytes filer;
    int consoleSeed = 0;
    int consoleCount = 0;
    for (const Packet& packet : packets) {
        if (packet.channel() == EngConChannel && !packet.extended()) {
            ASSERT_EQ(packet.header[1], consoleCount & 0xFF) << "console character out of order";
            consoleSeed = (consoleSeed + 3 + packet.header[1]) & 0xFF;
            ASSERT_EQ(packet.checksum, consoleSeed) << "console chain broken at " << consoleCount;
            ++consoleCount;
            continue;
        }
        ASSERT_EQ(packet.channel(), 4) << "a packet that is neither console nor filer";
        filer.insert(filer.end(), packet.header.begin(), packet.header.end());
        if (packet.extended()) {
            filer.insert(filer.end(), packet.data.begin(), packet.data.end());
            filer.push_back(static_cast<uint8_t>(packet.checksum));
        }
    }
    EXPECT_EQ(consoleCount, Characters);
    EXPECT_EQ(filer, expectedFiler);
}

// Threads that run until the end of their scope, however the test ends.
class Loops {
public:
    ~Loops() {
        done_.store(true);
        for (std::thread& thread : threads_) thread.join();
    }
    void Run(std::function<void()> pass) {
        threads_.emplace_back([this, pass] {
            while (!done_.load()) pass();
        });
    }

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

bool WaitUntil(const std::function<bool()>& done) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

// A writer and a collector on threads of their own while the link is
// stopped and started again and again, with characters coming from the AI.
// Each call works on the link installed at that moment or finds none: no
// call reaches a device handle that removal closed, installation publishes
// the channel table, the handle and the emptied ring whole, every packet on
// the wire is a whole console packet, and each link carries characters.
TEST_F(EngConLink, ConsoleUsedOnOtherThreadsWhileTheLinkStopsAndStarts) {
    constexpr int Cycles = 100;
    diag::SetTraceSwitch(0);
    std::atomic<int> sent{0};
    std::string collected;
    std::string fed;
    {
        Loops loops;
        loops.Run([&sent] {
            if (AiWriteEngConChar('k') == 1) sent.fetch_add(1);
        });
        loops.Run([&collected] {
            char buffer[4096];
            int count = AiGetEngConCharBuffer(buffer);
            if (count > 0) collected.append(buffer, static_cast<size_t>(count));
        });
        testenv::Watchdog watchdog("stopping and starting the link under the console", std::chrono::seconds(20));
        for (int cycle = 0; cycle < Cycles; ++cycle) {
            const char character = static_cast<char>('a' + cycle % 26);
            fed += character;
            board.FeedNormal(EngConChannel, character, 0);
            const int before = sent.load();
            ASSERT_TRUE(WaitUntil([&] { return sent.load() > before && board.PendingInput() == 0; })) << cycle;
            LorqInstallFiler(nullptr, nullptr, 0);
            for (const Bytes& block : board.Writes()) {
                ASSERT_EQ(block.size(), 4u) << cycle;
                ASSERT_EQ(block[0], EngConChannel) << cycle;
                ASSERT_EQ(block[1], 'k') << cycle;
                ASSERT_EQ(block[2], 0) << cycle;
            }
            board.ClearWrites();
            ASSERT_EQ(LorqInstallFiler(window, table, 0), 1) << cycle;
        }
    }
    EXPECT_EQ(collected.find_first_not_of(fed), std::string::npos) << collected;
}

}  // namespace
