// Removal while the receive thread is in one of its 5 s pauses (a read that
// failed with 21, a packet that came before the channel table): the pause
// ends on the removal, which returns at once. The test clock stands still, so
// nothing but the removal can end the pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "support/hang_guard.h"
#include "support/test_backend.h"
#include "support/test_clock.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

LRESULT IgnoreMessages(HWND, UINT, WPARAM, LPARAM) { return 0; }


int Reads(testbackend::TestBoard& board) {
    std::vector<std::string> ops = board.Ops();
    return static_cast<int>(std::count(ops.begin(), ops.end(), "read"));
}

// How the receive thread is brought into its pause; the test goes on once the
// thread is seen blocked in it.
enum class Pause { NotReadyInHeader, NotReadyInData, NoChannelTable };

std::string PauseName(const ::testing::TestParamInfo<Pause>& info) {
    switch (info.param) {
        case Pause::NotReadyInHeader: return "NotReadyInHeader";
        case Pause::NotReadyInData: return "NotReadyInData";
        case Pause::NoChannelTable: return "NoChannelTable";
    }
    return "?";
}

class RemovalDuringPause : public ::testing::TestWithParam<Pause> {
protected:
    void SetUp() override {
        plat::UseTestClock(1000000);
        window_ = OrbexCreateWindow(IgnoreMessages, nullptr);
        OrbexSetMainWindow(window_);
    }
    void TearDown() override {
        LorqInstallFiler(nullptr, nullptr, 0);
        OrbexDestroyWindow(window_);
        plat::UseRealClock();
    }

    // Installs the link and brings the receive thread into the pause.
    void InstallIntoPause() {
        switch (GetParam()) {
            case Pause::NotReadyInHeader:
                // Two bytes of a header, then the read fails with 21.
                board_.Feed({1, 2});
                board_.FeedReadFailure(21);
                ASSERT_EQ(LorqInstallFiler(window_, table_, 0), 1);
                break;
            case Pause::NotReadyInData:
                // An extended packet's header, one byte of its data, then 21.
                ASSERT_EQ(LorqInstallFiler(window_, table_, 0), 1);
                ASSERT_TRUE(board_.WaitUntilReadBlocked());
                board_.Feed({0x85, 6, 16, 0, 0xAA});
                board_.FeedReadFailure(21);
                break;
            case Pause::NoChannelTable: {
                // The installation holds off publishing the table while this
                // thread has the critical section; the packet is read first.
                board_.FeedNormal(4, 2, 0);
                AiEnterCriticalSection();
                int installed = -1;
                std::thread installer([&] { installed = LorqInstallFiler(window_, table_, 0); });
                bool paused = testclock::AwaitBlocked("pause") != 0;
                AiLeaveCriticalSection();
                installer.join();
                ASSERT_TRUE(paused) << "no pause for the missing table";
                ASSERT_EQ(installed, 1);
                break;
            }
        }
        ASSERT_NE(testclock::AwaitBlocked("pause"), 0u) << "the receive thread did not pause";
        EXPECT_EQ(board_.PendingInput(), 0u);
    }

    testenv::DriveC drive_;
    testenv::RecordingPresenter presenter_;
    testbackend::TestBoard board_;
    LorqChannel table_[LorqChannelCount] = {};
    HWND window_ = nullptr;
};

TEST_P(RemovalDuringPause, EndsThePauseAndReturnsAtOnce) {
    InstallIntoPause();
    const int readsBefore = Reads(board_);
    {
        testenv::HangGuard guard("removal during the receive thread's pause");
        EXPECT_EQ(LorqInstallFiler(nullptr, nullptr, 0), 1);
        testenv::RecordLatency("removal during the pause", guard.Done());
    }
    EXPECT_EQ(lorq::Device(), nullptr);
    // The pause ended in the thread's end, not in another read.
    EXPECT_EQ(Reads(board_), readsBefore);
    EXPECT_EQ(board_.ReleaseCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Link, RemovalDuringPause,
                         ::testing::Values(Pause::NotReadyInHeader, Pause::NotReadyInData, Pause::NoChannelTable),
                         PauseName);

}  // namespace
