#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "support/test_env.h"

namespace {

// 2024-03-05 14:07:09 UTC.
constexpr time_t Stamp = 1709647629;
const std::string Prefix = "03/05/24 14:07:09 - ";

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        plat::UseTestClock(Stamp);
    }
    void TearDown() override { plat::UseRealClock(); }

    std::string errorLog() { return testenv::ReadFile(drive / "AiError.Log"); }
    std::string traceLog() { return testenv::ReadFile(drive / "AiTrace.Log"); }

    testenv::DriveC drive;
};

TEST_F(LogTest, FirstErrorCreatesTheLogWithOneLine) {
    ASSERT_FALSE(testenv::FileExists(drive / "AiError.Log"));
    AiErrorMessage(0, "Could not open %s", "C:\\DATA\\RUN1.RAW");
    EXPECT_EQ(errorLog(), Prefix + "Could not open C:\\DATA\\RUN1.RAW\r\n");
}

TEST_F(LogTest, LinesAppendInOrderWithTheirOwnTimes) {
    AiErrorMessage(0, "first");
    plat::AdvanceTestClock(61);
    AiErrorMessage(0, "second");
    EXPECT_EQ(errorLog(), Prefix + "first\r\n" + "03/05/24 14:08:10 - second\r\n");
}

TEST_F(LogTest, DirectivesTakeTheirPlatformMeaning) {
    AiErrorMessage(0, "%s|%1u|%-2i|%1i|%1li|%1x", "name", 7u, 5, -3, 1234567890123L, 0xabu);
    EXPECT_EQ(errorLog(), Prefix + "name|7|5 |-3|1234567890123|ab\r\n");
}

TEST_F(LogTest, TextWithoutDirectivesIsWrittenUnchanged) {
    AiErrorMessage(0, "EngCon ring buffer full!");
    EXPECT_EQ(errorLog(), Prefix + "EngCon ring buffer full!\r\n");
}

// Text from the AI (its messages, its file names) reaches the log as sent; a
// line break in it must not start a line of its own that looks like ours.
TEST_F(LogTest, LineBreaksInTheTextCannotForgeLines) {
    AiErrorMessage(0, "The AI says ... %s", "done\r\n03/05/24 14:07:09 - Normal dma error: Error code (5)");
    testenv::WriteFile(drive / "AiTrace.Log", "");
    diag::SetTraceSwitch(1);
    AiTraceMessage(0, "FILER 4  - Open File %s", "C:\\A\nB");
    AiTraceMessage(0, "KERNEL - Sending date/time: %s", "Tue Nov 14 22:13:20 2023\n");
    EXPECT_EQ(errorLog(), Prefix + "The AI says ... done  03/05/24 14:07:09 - Normal dma error: Error code (5)\r\n");
    // A break at the very end starts no line of its own and is kept.
    EXPECT_EQ(traceLog(), Prefix + "FILER 4  - Open File C:\\A B\r\n" + Prefix +
                              "KERNEL - Sending date/time: Tue Nov 14 22:13:20 2023\n\r\n");
}

// The line is built in 392 bytes: 20 of stamp, up to 369 of text, CR LF, NUL.
TEST_F(LogTest, LongTextIsCutSoTheLineEndStillFits) {
    struct Case {
        size_t given;
        size_t kept;
    };
    for (Case c : {Case{368, 368}, Case{369, 369}, Case{370, 369}, Case{2000, 369}}) {
        std::filesystem::remove(drive / "AiError.Log");
        std::string text(c.given, 'x');
        AiErrorMessage(0, "%s", text.c_str());
        EXPECT_EQ(errorLog(), Prefix + std::string(c.kept, 'x') + "\r\n") << c.given;
    }
}

TEST_F(LogTest, ErrorBeepsOnlyWhenAsked) {
    unsigned long before = OrbexBeepCount();
    AiErrorMessage(0, "quiet");
    EXPECT_EQ(OrbexBeepCount(), before);
    AiErrorMessage(1, "loud");
    EXPECT_EQ(OrbexBeepCount(), before + 1);
}

TEST_F(LogTest, ErrorThatCannotBeWrittenStillBeeps) {
    std::filesystem::create_directory(drive / "AiError.Log");  // neither opens nor creates
    unsigned long before = OrbexBeepCount();
    AiErrorMessage(1, "lost");
    EXPECT_EQ(OrbexBeepCount(), before + 1);
    EXPECT_TRUE(std::filesystem::is_directory(drive / "AiError.Log"));
}

TEST_F(LogTest, TraceOffWritesNothingAndStaysSilent) {
    testenv::WriteFile(drive / "AiTrace.Log", "");
    unsigned long before = OrbexBeepCount();
    AiTraceMessage(1, "progress %1i", 1);
    EXPECT_EQ(traceLog(), "");
    EXPECT_EQ(OrbexBeepCount(), before);
}

TEST_F(LogTest, TraceOnAppendsToAnExistingLog) {
    testenv::WriteFile(drive / "AiTrace.Log", "");
    diag::SetTraceSwitch(1);
    AiTraceMessage(0, "Boot file %s", "AIM.TP");
    EXPECT_EQ(traceLog(), Prefix + "Boot file AIM.TP\r\n");
}

TEST_F(LogTest, TraceLogIsNeverCreatedButTheBeepSounds) {
    diag::SetTraceSwitch(1);
    unsigned long before = OrbexBeepCount();
    AiTraceMessage(1, "lost");
    EXPECT_FALSE(testenv::FileExists(drive / "AiTrace.Log"));
    EXPECT_EQ(OrbexBeepCount(), before + 1);
}

TEST_F(LogTest, RawTraceRecordsAppendOnlyToAnExistingLog) {
    EXPECT_FALSE(diag::AppendToTraceLog("abc", 3));
    EXPECT_FALSE(testenv::FileExists(drive / "AiTrace.Log"));
    testenv::WriteFile(drive / "AiTrace.Log", "x");
    EXPECT_TRUE(diag::AppendToTraceLog("a\0c", 3));
    EXPECT_EQ(traceLog(), std::string("xa\0c", 4));
}

// Each call opens, seeks to the end and writes: unserialised, two threads can
// seek to the same end and one line overwrites the other.
TEST_F(LogTest, LinesFromTwoThreadsNeverMixOrGetLost) {
    constexpr int PerThread = 150;
    auto writer = [](char tag) {
        for (int i = 0; i < PerThread; ++i) AiErrorMessage(0, "%c%1i----------------------------%c", tag, i, tag);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::vector<std::string> lines = testenv::LogLines(drive / "AiError.Log");
    ASSERT_EQ(lines.size(), 2u * PerThread);
    int seen[2] = {0, 0};
    for (const std::string& line : lines) {
        ASSERT_EQ(line.substr(0, Prefix.size()), Prefix);
        std::string text = testenv::LogText(line);
        char tag = text.front();
        ASSERT_TRUE(tag == 'a' || tag == 'b') << line;
        EXPECT_EQ(text.back(), tag) << line;
        EXPECT_EQ(text, tag + std::to_string(seen[tag - 'a']) + std::string(28, '-') + tag);
        ++seen[tag - 'a'];
    }
}

}  // namespace
