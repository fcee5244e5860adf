// The kernel service on channel 1 through the installed link: date and time,
// messages for the error log, close-all and unknown commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "link_harness.h"
#include "platform/clock.h"
#include "platform/fault_seam.h"
#include "services/services.h"

namespace {

using harness::Bytes;
using harness::ExtendedAnswer;
using harness::LinkFixture;
using harness::NormalAnswer;
using harness::RequestChecksum;
using harness::ToBytes;
using testbackend::ExtendedPacket;
using testbackend::NormalPacket;
using ::testing::Contains;
using ::testing::Not;

class Kernel : public LinkFixture {
protected:
    void TearDown() override {
        OrbexSetBeepHook(nullptr, nullptr);
        plat::UseRealClock();
        LinkFixture::TearDown();
    }
    Bytes ExpectedNormal(const Bytes& request, int status) {
        int seed = RequestChecksum(request);
        return NormalAnswer(&seed, KernelChannel, status);
    }
};

TEST_F(Kernel, DateAndTimeAnswerCarriesTheTwentySixBytesOfCtime) {
    plat::UseTestClock(1700000000);  // Tue Nov 14 22:13:20 2023 UTC
    Bytes request = NormalPacket(1, 4, 0);
    std::string text("Tue Nov 14 22:13:20 2023\n\0", 26);
    int seed = RequestChecksum(request);
    EXPECT_EQ(Exchange(request), ExtendedAnswer(&seed, KernelChannel, StatusOk, ToBytes(text)));
    EXPECT_THAT(TraceLog(), Contains("KERNEL - Sending date/time: Tue Nov 14 22:13:20 2023\n"));
    EXPECT_EQ(table[1].checksum, 0);
    EXPECT_EQ(table[1].ready, 1u);
}

// What the beep of the message line saw of the request's end.
struct BeepWitness {
    LorqChannel* table;
    std::atomic<int> beeps{0};
    std::atomic<int> readyAtBeep{-1};
    std::atomic<int> processingAtBeep{-1};
};

void RecordBeep(void* context, UINT) {
    auto* witness = static_cast<BeepWitness*>(context);
    witness->readyAtBeep = static_cast<int>(witness->table[1].ready);
    witness->processingAtBeep = AiLorqProcessing();
    ++witness->beeps;
}

TEST_F(Kernel, MessageIsAnsweredThenLoggedAfterTheRequestHasEnded) {
    BeepWitness witness;
    witness.table = table;
    OrbexSetBeepHook(&RecordBeep, &witness);
    Bytes request = ExtendedPacket(1, 5, ToBytes("pump 2 at 50%s %d"));
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, StatusOk));
    EXPECT_THAT(ErrorLog(), Contains("The AI says ... pump 2 at 50%s %d"));
    EXPECT_EQ(witness.beeps, 1);
    EXPECT_EQ(witness.readyAtBeep, 1);
    EXPECT_EQ(witness.processingAtBeep, 0);
}

TEST_F(Kernel, LongMessageIsLoggedCutToTheLine) {
    std::string text(5000, 'm');
    Bytes request = ExtendedPacket(1, 5, ToBytes(text));
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, StatusOk));
    std::vector<std::string> log = ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("The AI says ... mmm", 0), 0u);
    EXPECT_LE(log[0].size(), 369u);
}

// The board's text is written visibly: it cannot break the line, forge one
// of the library's, move a viewer's cursor or sound its bell.
TEST_F(Kernel, ControlCharactersInAMessageAreWrittenVisibly) {
    std::string text = "ok\v\f\x1c\x85\x1b[2J\x07\r\n01/02/24 03:04:06 - Normal dma error: Error code (5)\\";
    Bytes request = ExtendedPacket(1, 5, ToBytes(text));
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, StatusOk));
    EXPECT_EQ(ErrorLog(), std::vector<std::string>{"The AI says ... ok\\x0b\\x0c\\x1c\\x85\\x1b[2J\\x07\\x0d\\x0a"
                                                   "01/02/24 03:04:06 - Normal dma error: Error code (5)\\\\"});
}

TEST_F(Kernel, MessageFullOfControlCharactersIsCutBetweenTheirEscapes) {
    Bytes request = ExtendedPacket(1, 5, ToBytes(std::string(1000, '\x1b')));
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, StatusOk));
    std::vector<std::string> log = ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    std::string shown = log[0].substr(std::string("The AI says ... ").size());
    EXPECT_EQ(shown.size() % 4, 0u);
    EXPECT_GE(shown.size(), 369u - 16 - 3);  // as many whole escapes as the line holds
    for (size_t i = 0; i < shown.size(); i += 4) EXPECT_EQ(shown.substr(i, 4), "\\x1b") << i;
}

TEST_F(Kernel, EmptyMessageAnswersNoDataAndTheNextRequestIsServed) {
    Bytes request = NormalPacket(1, 5, 0);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, StatusNoData));
    EXPECT_THAT(ErrorLog(), Contains("KERNEL - Null message length"));
    EXPECT_THAT(TraceLog(), Not(Contains("KERNEL - Null message length")));
    EXPECT_EQ(table[1].ready, 1u);
    Bytes next = ExtendedPacket(1, 5, ToBytes("ok"));
    EXPECT_EQ(Exchange(next), ExpectedNormal(next, StatusOk));
    EXPECT_THAT(ErrorLog(), Contains("The AI says ... ok"));
}

class KernelBadCommand : public Kernel, public ::testing::WithParamInterface<int> {};

TEST_P(KernelBadCommand, AnswersBadCommandAndLogsOnBothLogs) {
    Bytes request = NormalPacket(1, GetParam(), 0);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, StatusBadCommand));
    std::string line = "KERNEL - Bad command: " + std::to_string(GetParam());
    EXPECT_THAT(TraceLog(), Contains(line));
    EXPECT_THAT(ErrorLog(), Contains(line));
    EXPECT_EQ(table[1].ready, 1u);
    EXPECT_EQ(AiLorqProcessing(), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, KernelBadCommand, ::testing::Values(0, 2, 3, 6, 7, 128, 255));

TEST_F(Kernel, CloseAllClosesEverySlotAndKeepsTemporaryFiles) {
    ASSERT_EQ(StatusOf(harness::OpenRequest(4, 2, "ONE.DAT")), StatusOk);
    ASSERT_EQ(StatusOf(NormalPacket(5, 2, 6)), StatusOk);
    ASSERT_EQ(StatusOf(harness::OpenRequest(103, 6, "LAST.DAT")), StatusOk);
    std::string temporary = FilerSlot(1)->name;

    Bytes request = NormalPacket(1, 1, 0);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, StatusOk));
    for (int channel : {4, 5, 103}) EXPECT_EQ(StatusOf(NormalPacket(channel, 9, 0)), StatusNotOpen) << channel;
    ASSERT_EQ(temporary.rfind("C:\\TEMP\\", 0), 0u);
    EXPECT_TRUE(testenv::FileExists(drive / ("TEMP/" + temporary.substr(8))));
    EXPECT_TRUE(testenv::FileExists(drive / "ONE.DAT"));
    // The slots keep their last status through close-all.
    EXPECT_EQ(FilerSlot(0)->lastStatus, StatusOk);
    // The files were really closed: a new open on the slot is accepted.
    EXPECT_EQ(StatusOf(harness::OpenRequest(4, 2, "TWO.DAT")), StatusOk);
}

TEST_F(Kernel, CloseAllWithNothingOpenAnswersOk) {
    Bytes request = NormalPacket(1, 1, 0);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, StatusOk));
}

TEST_F(Kernel, CloseAllReportsAFailedCloseAndStillClosesEverything) {
    ASSERT_EQ(StatusOf(harness::OpenRequest(4, 2, "ONE.DAT")), StatusOk);
    ASSERT_EQ(StatusOf(harness::OpenRequest(6, 2, "TWO.DAT")), StatusOk);
    diag::SetTraceSwitch(0);
    plat::InjectFault(plat::FaultSeam::FileClose, 1, false);
    Bytes request = NormalPacket(1, 1, 0);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, StatusBadCommand));
    plat::ClearFaults();
    EXPECT_EQ(StatusOf(NormalPacket(4, 9, 0)), StatusNotOpen);
    EXPECT_EQ(StatusOf(NormalPacket(6, 9, 0)), StatusNotOpen);
}

// Removal does not wait for an answer the board keeps refusing: the kernel
// handler retries its write, inside the critical section, until the write
// time-out (an hour here); removal makes it give up at once.
TEST_F(Kernel, RemovalEndsAnAnswerTheBoardKeepsRefusing) {
    AiSetLorqCmdTimeout(3600);
    board.FailWrites(-1);
    board.Feed(NormalPacket(1, 1, 0));  // close-all, answered at once
    ASSERT_TRUE(board.WaitForFailedWriteAttempts(1)) << "the answer was never tried";

    std::promise<void> removed;
    std::future<void> done = removed.get_future();
    std::thread remover([&] {
        LorqInstallFiler(nullptr, nullptr, 0);
        removed.set_value();
    });
    // A generous bound: a removal that waits for the write would take an hour.
    bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    board.FailWrites(0);  // lets such a removal go on
    remover.join();
    AiSetLorqCmdTimeout(10);
    EXPECT_TRUE(ended) << "removal waited for the refused answer";
    EXPECT_EQ(AiServerIsInstalled(), 0);
}

}  // namespace
