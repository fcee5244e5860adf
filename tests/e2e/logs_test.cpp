// What firmware on the simulated AI can do to the host's logs: it cannot
// forge, truncate or silence them through the filer, a flood of one line is
// collapsed, a flood of many keeps each log within its cap and one kept
// predecessor, and control characters in its texts are written visibly.
#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Devices, LogsTest, ::testing::Values(Where::InProcess, Where::UnixSocket), WhereName);

}  // namespace
