// What firmware on the simulated AI can do to the host's logs: it cannot
// forge, truncate or silence them through the filer, a flood of one line is
// collapsed, a flood of many keeps each log within its cap and one kept
// predecessor, and control characters in its texts are written visibly.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "e2e_support.h"

namespace {

using namespace e2e;

class LogsTest : public ::testing::TestWithParam<Where> {
protected:
    // Boots a T800 image of script from C:\LOGS8.TP.
    void Boot(const std::string& script, const std::string& options = "") {
        std::vector<uint8_t> image = orbexsim::BuildImage(orbexsim::Transputer::T800, script);
        testenv::WriteFile(run_.Path("LOGS8.TP"), std::string(image.begin(), image.end()));
        run_.WriteIni("[Options]\r\n" + options + "[Boot]\r\nBootFile=LOGS\r\n");
        ASSERT_EQ(AiInitialise(run_.window(), 1), 1);
    }
    void ExpectCleanFinish() {
        ASSERT_TRUE(run_.WaitFinished(60s)) << HostRun::Joined(run_.device().Log());
        EXPECT_TRUE(run_.device().Mismatches().empty()) << HostRun::Joined(run_.device().Mismatches());
    }
    bool Logged(const std::string& text) { return HostRun::HasLine(run_.ErrorLog(), text); }

    HostRun run_{GetParam(), orbexsim::Transputer::T800};
};

constexpr const char* Earlier = "01/02/24 03:04:05 - a line of an earlier session\r\n";

TEST_P(LogsTest, BoardCannotForgeTruncateOrSilenceTheErrorLog) {
    testenv::WriteFile(run_.Path("AiError.Log"), Earlier);
    Boot("open 5 \"C:\\AiError.Log\" mode 4 expect 251\n"
         "seek 5 end expect 249\n"
         "write 5 data \"01/02/24 03:04:06 - Normal dma error: Error code (5)\" 13 10 expect 249\n"
         "open 6 \"c:\\aierror.log\" mode 2 expect 251\n"
         "open 7 \"C:\\AiError.Log\" mode 0\n"
         "delete 7 expect 251\n"
         "mkdir 4 \"C:\\AiError.Log\" expect 251\n"
         "message \"after\"\n");
    ExpectCleanFinish();
    ASSERT_TRUE(run_.PumpUntil([&] { return Logged("The AI says ... after"); }, 10s)) << HostRun::Joined(run_.ErrorLog());
    ASSERT_TRUE(std::filesystem::is_regular_file(run_.Path("AiError.Log")));
    std::string log = testenv::ReadFile(run_.Path("AiError.Log"));
    EXPECT_EQ(log.rfind(Earlier, 0), 0u);
    EXPECT_EQ(log.find("Normal dma error"), std::string::npos) << log;
    for (const char* line : {"FILER - Failed to open file: C:\\AiError.Log", "FILER - Failed to open file: c:\\aierror.log",
                             "FILER - Failed to create directory: C:\\AiError.Log, 251"}) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << log;
    }
}

// Console characters that nobody collects: each one dropped was a line and a
// beep of its own.
TEST_P(LogsTest, ConsoleFloodIsOneLineWithItsCount) {
    unsigned long beeps = OrbexBeepCount();
    Boot("repeat 6000\nconsole \"x\"\nend\nmessage \"flood over\"\n");
    ExpectCleanFinish();
    // The message's beep follows its line.
    ASSERT_TRUE(run_.PumpUntil(
        [&] { return Logged("The AI says ... flood over") && OrbexBeepCount() - beeps >= 2; }, 10s));
    std::vector<std::string> lines = run_.ErrorLog();
    ASSERT_GE(lines.size(), 3u) << HostRun::Joined(lines);
    EXPECT_EQ(lines.front(), "EngCon ring buffer full!");
    EXPECT_EQ(lines.back(), "The AI says ... flood over");
    // Counted across as many seconds as the flood took.
    long repeats = 0;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        long count = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "Last message repeated %ld times", &count), 1) << lines[i];
        repeats += count;
    }
    EXPECT_EQ(repeats, 6000 - 4095 - 1);
    EXPECT_EQ(OrbexBeepCount() - beeps, 2u);  // the full ring's line and the message
}

// Lines that differ, many more than the limit holds: each log keeps its
// latest lines within the limit and one predecessor with those before them.
TEST_P(LogsTest, FloodOfManyLinesKeepsEachLogWithinItsLimit) {
    Boot("repeat 100\nmessage \"alpha\"\nmessage \"beta\"\ndate\nend\nmessage \"done\"\n",
         "Trace=1\r\nLogSizeLimit=1\r\n");
    ExpectCleanFinish();
    ASSERT_TRUE(run_.PumpUntil([&] { return Logged("The AI says ... done"); }, 10s));
    for (const char* name : {"AiError.Log", "AiTrace.Log"}) {
        SCOPED_TRACE(name);
        std::string current = testenv::ReadFile(run_.Path(name));
        std::string kept = testenv::ReadFile(run_.Path(std::string(name) + ".1"));
        EXPECT_LE(current.size(), 1024u);
        EXPECT_LE(kept.size(), 1024u);
        EXPECT_GT(kept.size(), 1024u - 100);  // full enough that the next line did not fit
        EXPECT_FALSE(testenv::FileExists(run_.Path(std::string(name) + ".2")));
        for (const std::string& line : testenv::LogLines(run_.Path(name))) EXPECT_EQ(line[2], '/') << line;
    }
    // The error log's lines run on from the predecessor into the log.
    std::vector<std::string> lines = testenv::LogLines(run_.Path("AiError.Log.1"));
    std::vector<std::string> after = testenv::LogLines(run_.Path("AiError.Log"));
    lines.insert(lines.end(), after.begin(), after.end());
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(testenv::LogText(lines.back()), "The AI says ... done");
    for (size_t i = lines.size() - 1; i-- > 0;) {
        bool beta = (lines.size() - 2 - i) % 2 == 0;
        EXPECT_EQ(testenv::LogText(lines[i]), beta ? "The AI says ... beta" : "The AI says ... alpha") << i;
    }
    for (const std::string& line : run_.TraceLog()) EXPECT_EQ(line.rfind("KERNEL - Sending date/time: ", 0), 0u) << line;
}

// Control characters in the board's message and in a file name it gives.
TEST_P(LogsTest, ControlCharactersFromTheBoardAreWrittenVisibly) {
    Boot("message \"a\" 11 12 28 0x85 27 \"[2J\" 7 13 10 \"01/02/24 03:04:06 - forged\"\n"
         "filer 5 1 data 0 \"C:\\\" 27 \"[1mX\" 10 \"Y\" expect 251\n"
         "message \"after\"\n");
    ExpectCleanFinish();
    ASSERT_TRUE(run_.PumpUntil([&] { return Logged("The AI says ... after"); }, 10s));
    EXPECT_EQ(run_.ErrorLog(),
              (std::vector<std::string>{"The AI says ... a\\x0b\\x0c\\x1c\\x85\\x1b[2J\\x07\\x0d\\x0a01/02/24 03:04:06 - forged",
                                        "FILER - Failed to open file: C:\\\\\\x1b[1mX\\x0aY",
                                        "The AI says ... after"}));
    // Nothing but printable text between the stamps and the line ends.
    std::string log = testenv::ReadFile(run_.Path("AiError.Log"));
    size_t controls = 0;
    for (unsigned char c : log) controls += (c < 0x20 && c != '\r' && c != '\n') || c == 0x7F || c >= 0x80;
    EXPECT_EQ(controls, 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Devices, LogsTest, ::testing::Values(Where::InProcess, Where::UnixSocket), WhereName);

}  // namespace
