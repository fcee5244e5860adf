// A program that links only liborbex32.so: the simulated AI is its default
// device, registered when the library loads, with no call of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "orbex32.h"
#include "orbex_host.h"
#include "support/test_env.h"

namespace {

TEST(SharedLibraryTest, SimIsTheDefaultDeviceAndRunsTheSampleAcquisition) {
    testenv::DriveC drive;
    ASSERT_EQ(chdir(drive.root().c_str()), 0);
    ASSERT_TRUE(OrbexMapDrive('D', ORBEX_SIM_BOOT_DIR));
    testenv::WriteFile(drive / "AI.INI", "[Boot]\r\nBootFile=D:\\TARVO\r\n");
    unsetenv("ORBEX_DEVICE");
    EXPECT_STREQ(OrbexGetDevice(), "sim");
    testenv::RecordingPresenter presenter;
    HWND window = OrbexCreateWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
    ASSERT_EQ(AiInitialise(window, 1), 1);
    EXPECT_STREQ(AiGetBootFileName(), "D:\\TARVO8.TP");
    for (int i = 0; i < 3000; ++i) {
        if (testenv::ReadFile(drive / "AiError.Log").find("Acquisition complete") != std::string::npos) break;
        OrbexPumpMessages(10);
    }
    EXPECT_NE(testenv::ReadFile(drive / "AiError.Log").find("The AI says ... Acquisition complete"),
              std::string::npos);
    EXPECT_EQ(testenv::ReadFile(drive / "RUN0001.DAT").size(), 131072u);
    EXPECT_TRUE(presenter.boxes().empty());
    AiInitialise(window, 0);
}

}  // namespace
