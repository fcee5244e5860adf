// The sample filer workout (TARVO.TP on the other transputer kind): every
// filer request against real files, checked byte for byte, with the refusals,
// log lines and the one disk alert the workout provokes.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.h"

namespace {

using namespace e2e;

// Holds no state: the parameter only picks where the simulated device runs, and the test builds
// its own HostRun from it.
class FilerTest : public ::testing::TestWithParam<Where> {};

TEST_P(FilerTest, WorkoutLeavesTheFilesItWrote) {
    HostRun run(GetParam(), orbexsim::Transputer::Other);
    run.WriteIni("[Boot]\r\nBootFile=D:\\TARVO\r\nBootBufSize=100\r\n");
    ASSERT_EQ(AiInitialise(run.window(), 1), 1);
    // The ini names the boot file without an extension; the host completes it for the transputer
    // found, here to TARVO.TP, where a T800 would get a name ending in 8.TP.
    EXPECT_STREQ(AiGetBootFileName(), "D:\\TARVO.TP");
    ASSERT_TRUE(run.WaitFinished()) << HostRun::Joined(run.device().Log());
    // The alert may arrive after the firmware has finished, so messages are pumped for up to 5 s
    // before the alerts are compared below.
    ASSERT_TRUE(run.PumpUntil([&] { return !run.Alerts().empty(); }, 5s));

    EXPECT_EQ(testenv::ReadFile(run.Path("WORK/DATA.BIN")), Pattern(3, 32768));
    EXPECT_EQ(testenv::ReadFile(run.Path("WORK/LINES.TXT")), "first line\r\nsecond\n\nthird\n");
    // The literal is split because a hex escape takes every hex digit after it: "\x03C" would be
    // one escape, not byte 3 and a C. The file is 1000 pattern bytes, that byte and the 17
    // characters of the next part's path, 1018 in all.
    EXPECT_EQ(testenv::ReadFile(run.Path("WORK/PART1.DAT")), Pattern(11, 1000) + "\x03" "C:\\WORK\\PART2.DAT");
    EXPECT_EQ(testenv::ReadFile(run.Path("WORK/PART2.DAT")), Pattern(11, 1000));
    EXPECT_EQ(testenv::ReadFile(run.Path("WORK/KEPT.TXT")), "kept\n");
    for (const char* gone : {"WORK/SCRATCH.DAT", "WORK/MISSING.DAT", "WORK/X.DAT"}) {
        EXPECT_FALSE(testenv::FileExists(run.Path(gone))) << gone;
    }
    // The temporary file closed by its channel went; the one close-all closed stayed.
    std::vector<std::filesystem::directory_entry> temporary;
    for (const auto& entry : std::filesystem::directory_iterator(run.Path("TEMP"))) temporary.push_back(entry);
    ASSERT_EQ(temporary.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(temporary[0].path().filename().string().rfind("AI", 0), 0u);
    EXPECT_EQ(temporary[0].file_size(), 0u);

    std::vector<std::string> errors = run.ErrorLog();
    for (const char* line : {"FILER - Failed to create directory: C:\\WORK, 251",
                             "FILER - Failed to open file: C:\\WORK\\MISSING.DAT",
                             "FILER - Seek failed: C:\\WORK\\SCRATCH.DAT, 251",
                             "The AI says ... Filer workout complete"}) {
        EXPECT_TRUE(HostRun::HasLine(errors, line)) << line << "\n" << HostRun::Joined(errors);
    }
    EXPECT_EQ(run.Alerts(), std::vector<WPARAM>{AlertDiskWrite});
    EXPECT_TRUE(run.device().Mismatches().empty()) << HostRun::Joined(run.device().Mismatches());
    // The link is removed before the device is asked for its result, which is 0 when no mismatch
    // was recorded.
    AiInitialise(run.window(), 0);
    EXPECT_EQ(run.device().Finish(), 0) << HostRun::Joined(run.device().Log());
}

INSTANTIATE_TEST_SUITE_P(Devices, FilerTest, ::testing::Values(Where::InProcess, Where::UnixSocket), WhereName);

}  // namespace
