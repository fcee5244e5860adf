// Transmission: the bytes each primitive puts on the wire and the running
// checksum it leaves, host command refusals, the retrying raw write and its
// counters, and whole packets when two threads write at once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace {

using testbackend::Bytes;

LRESULT IgnoreMessages(HWND, UINT, WPARAM, LPARAM) { return 0; }

class TransmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = OrbexCreateWindow(IgnoreMessages, nullptr);
        ASSERT_EQ(1, LorqInstallFiler(window, table, 0));
        ASSERT_TRUE(board.WaitUntilReadBlocked());
    }
    void TearDown() override { LorqInstallFiler(nullptr, nullptr, 0); }

    std::vector<std::string> errorLines() {
        std::vector<std::string> texts;
        for (const std::string& line : testenv::LogLines(drive / "AiError.Log"))
            texts.push_back(testenv::LogText(line));
        return texts;
    }

    testenv::DriveC drive;
    testbackend::TestBoard board;
    LorqChannel table[LorqChannelCount] = {};
    HWND window = nullptr;
};

// ---- Packet forms ----

struct WireCase {
    const char* name;
    std::function<int(LorqChannel* table)> send;  // returns the primitive's result
    std::vector<Bytes> writes;                    // one entry per driver write
    int channel;                                  // whose running checksum to check
    int checksumAfter;
};

const unsigned char kParameter9[] = {9};
const unsigned char kTwoBytes[] = {0x10, 0x20};
const unsigned char kThreeBytes[] = {1, 2, 3};

const WireCase kWireCases[] = {
    {"ResultSeededByVerifiedRequest",
     [](LorqChannel* t) {
         t[1].checksum = 0x4F;  // the request 0x81,5,3,0,'A','B','C',0x4F verified
         return LorqWriteResult(&t[1], 1, 0);
     },
     {{1, 0, 0, 0x50}}, 1, 0x50},
    {"KernelResultLeavesCommandOutOfSum",
     [](LorqChannel* t) {
         t[1].command = 4;
         t[1].checksum = 0x20;
         return LorqWriteKernelResult(&t[1], 0);
     },
     {{1, 4, 0, 0x21}}, 1, 0x21},
    {"ResultSendsLowBytes",
     [](LorqChannel* t) {
         t[7].checksum = 0xF0;
         return LorqWriteResult(&t[7], 7, 0x1FB);
     },
     {{7, 0xFB, 0, 0xF2}}, 7, 0xF2},
    {"CommandWithOneByteIsNormalUnseeded",
     [](LorqChannel* t) {
         t[2].checksum = 0x77;
         return LorqSendCmd(2, 7, 1, kParameter9, 0, nullptr) == 0;
     },
     {{2, 7, 9, 18}}, 2, 18},
    {"CommandWithNoDataSendsHeldParameter",
     [](LorqChannel* t) {
         t[2].parameter = 5;
         return LorqSendCmd(2, 7, 0, nullptr, 0, nullptr) == 0;
     },
     {{2, 7, 5, 14}}, 2, 14},
    {"CommandWithTwoBytesIsThreeWrites",
     [](LorqChannel*) { return LorqSendCmd(2, 7, 2, kTwoBytes, 0, nullptr) == 0; },
     {{0x82, 7, 2, 0}, {0x10, 0x20}, {0xBB}}, 2, 0xBB},
    {"ExtendedReplyChainsFromSeed",
     [](LorqChannel* t) {
         t[5].checksum = 0x10;
         lorq::CriticalSectionGuard whole;
         return LorqWriteExtended(&t[5], 5, 0, 3) && LorqWriteRecord(&t[5], 3, kThreeBytes, 1);
     },
     {{0x85, 0, 3, 0}, {1, 2, 3}, {0x9E}}, 5, 0x9E},
    {"RecordWithoutChecksumLeavesField",
     [](LorqChannel* t) {
         t[6].checksum = 0x33;
         return LorqWriteRecord(nullptr, 3, kThreeBytes, 0);
     },
     {{1, 2, 3}}, 6, 0x33},
};

class WireForms : public TransmitTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireForms, WritesAndRunningChecksum) {
    const WireCase& c = GetParam();
    EXPECT_EQ(1, c.send(table));
    EXPECT_EQ(c.writes, board.Writes());
    EXPECT_EQ(c.checksumAfter, table[c.channel].checksum);
}

INSTANTIATE_TEST_SUITE_P(Link, WireForms, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Host commands ----

TEST_F(TransmitTest, SecondCommandIsBusyUntilFinished) {
    ASSERT_EQ(0, LorqSendCmd(2, 7, 1, kParameter9, 0, nullptr));
    EXPECT_EQ(0, LorqCmdReady());
    EXPECT_EQ(ResultBusy, LorqSendCmd(2, 8, 1, kParameter9, 0, nullptr));
    EXPECT_EQ(1u, board.Writes().size());
    EXPECT_EQ(7, table[2].command);

    int status = -100, length = -100;
    EXPECT_EQ(0, LorqFinished(2, &status, &length, 0));  // response not in: ready still 1
    EXPECT_EQ(-100, status);
    EXPECT_EQ(0, LorqCmdReady());

    EXPECT_EQ(1, LorqFinished(2, &status, &length, 1));
    EXPECT_EQ(7, status);  // the command that was sent
    EXPECT_EQ(0, length);
    EXPECT_EQ(0u, table[2].ready);
    EXPECT_EQ(1, LorqCmdReady());
    EXPECT_EQ(0, LorqSendCmd(2, 8, 1, kParameter9, 0, nullptr));
}

TEST_F(TransmitTest, UnforcedFinishTakesArrivedResponse) {
    ASSERT_EQ(0, LorqSendCmd(2, 7, 1, kParameter9, 0, nullptr));
    table[2].ready = 0;  // as dispatch leaves it when the response arrives
    table[2].command = 0x30;
    EXPECT_EQ(1, LorqFinished(2, nullptr, nullptr, 0));
    EXPECT_EQ(1, LorqCmdReady());
}

struct RefusalCase {
    const char* name;
    int length;            // 1: normal packet, 2: extended
    uint32_t readyBefore;
    const char* logLine;   // null: refused without a line
    uint32_t readyAfter;
};

const RefusalCase kRefusals[] = {
    {"NormalWhileRequestHandled", 1, 0, "Lorq Command 1 - A Kernel/Filer request is outstanding", 0},
    {"ExtendedWhileRequestHandled", 2, 0, "Lorq Command 2 - A Kernel/Filer request is outstanding", 0},
    {"ReadyAndProcessingRefusedQuietly", 1, 1, nullptr, 1},
};

class Refusals : public TransmitTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, RefusedSendIsReportedAndClearsMark) {
    const RefusalCase& c = GetParam();
    table[2].ready = c.readyBefore;
    lorq::SetProcessing(1);
    unsigned long beeps = OrbexBeepCount();
    EXPECT_EQ(ResultSendFailed, LorqSendCmd(2, 7, c.length, kTwoBytes, 0, nullptr));
    lorq::SetProcessing(0);
    EXPECT_TRUE(board.Writes().empty());
    EXPECT_EQ(c.readyAfter, table[2].ready);
    EXPECT_EQ(1, LorqCmdReady());
    if (c.logLine != nullptr) {
        EXPECT_EQ(std::vector<std::string>{c.logLine}, errorLines());
        EXPECT_EQ(beeps + 1, OrbexBeepCount());
    } else {
        EXPECT_TRUE(errorLines().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Link, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransmitTest, UnusableCommandsAreRefusedWithoutSending) {
    EXPECT_EQ(ResultSendFailed, LorqSendCmd(2, 7, -1, kTwoBytes, 0, nullptr));
    EXPECT_EQ(ResultSendFailed, LorqSendCmd(2, 7, 4, nullptr, 0, nullptr));
    EXPECT_EQ(ResultSendFailed, LorqSendCmd(LorqChannelCount, 7, 1, kTwoBytes, 0, nullptr));
    EXPECT_EQ(1, LorqCmdReady());
    EXPECT_TRUE(board.Writes().empty());
}

// ---- The raw write: retries, time-out, counters ----

struct RetryCase {
    const char* name;
    int failures;          // attempts refused before one is taken (-1: all)
    int secondsPerAttempt; // test clock advanced at each attempt
    int result;
    int errorsAdded;
    unsigned maxAfter;
};

const RetryCase kRetries[] = {
    {"EveryWriteFailsUntilTimeOut", -1, 1, 0, 10, 0},
    {"ThreeFailuresThenSuccess", 3, 0, 1, 3, 3},
    {"SuccessAtDeadlineIsTimeOut", 0, 10, 0, 0, 0},
};

class Retries : public TransmitTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, CountsAttemptsAgainstDeadline) {
    const RetryCase& c = GetParam();
    plat::UseTestClock(1000000);
    AiSetLorqCmdTimeout(10);
    board.FailWrites(c.failures);
    board.OnWriteAttempt([&](const Bytes&, bool) { plat::AdvanceTestClock(c.secondsPerAttempt); });
    int errorsBefore = AiGetErrorCount();

    EXPECT_EQ(c.result, LorqWriteResult(&table[4], 4, 0));
    EXPECT_EQ(errorsBefore + c.errorsAdded, AiGetErrorCount());
    EXPECT_EQ(c.errorsAdded, board.FailedWriteAttempts());
    EXPECT_EQ(c.maxAfter, AiGetMaxErrorCount());
    EXPECT_EQ(0, AiGetLorqWriteBytes());
    board.OnWriteAttempt(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Link, Retries, ::testing::ValuesIn(kRetries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransmitTest, MaximumErrorsOnlyGrows) {
    board.FailWrites(3);
    ASSERT_EQ(1, LorqWriteResult(&table[4], 4, 0));
    board.FailWrites(1);
    ASSERT_EQ(1, LorqWriteResult(&table[4], 4, 0));
    EXPECT_EQ(3u, AiGetMaxErrorCount());
    EXPECT_EQ(4, AiGetErrorCount());
}

TEST_F(TransmitTest, FailedHeaderWriteSendsNoChecksumByte) {
    plat::UseTestClock(1000000);
    AiSetLorqCmdTimeout(2);
    board.FailWrites(-1);
    board.OnWriteAttempt([](const Bytes&, bool) { plat::AdvanceTestClock(1); });
    lorq::CriticalSectionGuard whole;
    EXPECT_EQ(0, LorqWriteRecord(&table[5], 3, kThreeBytes, 1));
    EXPECT_EQ(2, board.FailedWriteAttempts());  // data only, never the checksum byte
    board.OnWriteAttempt(nullptr);
}

TEST(TransmitCounters, ErrorCountAndWriteBytesExports) {
    EXPECT_EQ(1, AiSetErrorCount());
    EXPECT_EQ(2, AiSetErrorCount());
    EXPECT_EQ(2, AiGetErrorCount());
    AiSetLorqWriteBytes(0);
    EXPECT_EQ(-1, AiGetLorqWriteBytes());  // no floor
    AiSetLorqWriteBytes(1);
    AiSetLorqWriteBytes(5);
    EXPECT_EQ(1, AiGetLorqWriteBytes());
    EXPECT_EQ(25, AiSetLorqCmdTimeout(25));
}

TEST(TransmitCounters, NoLinkMeansNothingWritten) {
    testenv::DriveC drive;
    LorqChannel record = {};
    EXPECT_EQ(0, LorqWriteResult(&record, 4, 0));
    EXPECT_EQ(ResultSendFailed, LorqSendCmd(2, 7, 1, kParameter9, 0, nullptr));
    EXPECT_EQ(0, AiGetErrorCount());
    EXPECT_EQ(0, AiGetLorqWriteBytes());
}

// ---- Whole packets between threads ----

// One thread sends extended replies as the pair under the critical section
// while another sends console-style normal packets: on the wire every header
// is followed by its own data and checksum byte.
TEST_F(TransmitTest, PacketsFromTwoThreadsNeverInterleave) {
    constexpr int rounds = 300;
    std::thread extended([&] {
        for (int i = 0; i < rounds; ++i) {
            lorq::CriticalSectionGuard whole;
            LorqWriteExtended(&table[5], 5, 0, 3);
            LorqWriteRecord(&table[5], 3, kThreeBytes, 1);
        }
    });
    for (int i = 0; i < rounds; ++i) LorqWriteResult(&table[3], 3, 'x');
    extended.join();

    std::vector<Bytes> writes = board.Writes();
    ASSERT_EQ(size_t{rounds * 4}, writes.size());
    int extendedSeen = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        ASSERT_EQ(4u, writes[i].size()) << "at write " << i;
        if (writes[i][0] == 3) continue;
        ASSERT_EQ(0x85, writes[i][0]) << "at write " << i;
        ASSERT_LT(i + 2, writes.size());
        EXPECT_EQ((Bytes{1, 2, 3}), writes[i + 1]) << "data after header " << i;
        EXPECT_EQ(1u, writes[i + 2].size()) << "checksum after header " << i;
        i += 2;
        ++extendedSeen;
    }
    EXPECT_EQ(rounds, extendedSeen);
}

}  // namespace
