// Removal while the receive thread is in one of its 5 s pauses (a read that
// failed with 21, a packet that came before the channel table): the pause
// ends on the removal, which returns at once, on the real clock.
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
#include "support/hang_guard.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

LRESULT IgnoreMessages(HWND, UINT, WPARAM, LPARAM) { return 0; }

// The pause removal must end rather than sit out: a removal that waited for
// it would take 5 s, so the bound here is half of that, not the usual one.
constexpr auto kPause = 5000ms;
constexpr auto kPauseBound = kPause / 2;

// Polls cond every millisecond until it holds, for up to ten seconds.
bool Eventually(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + testenv::kHangBound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int Reads(testbackend::TestBoard& board) {
    std::vector<std::string> ops = board.Ops();
    return static_cast<int>(std::count(ops.begin(), ops.end(), "read"));
}

// How the receive thread is brought into its pause. In each, the read that
// starts the pause takes the last byte fed, so that no byte left means the
// thread has read it and is pausing (or about to).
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
        window_ = OrbexCreateWindow(IgnoreMessages, nullptr);
        OrbexSetMainWindow(window_);
    }
    void TearDown() override {
        LorqInstallFiler(nullptr, nullptr, 0);
        OrbexDestroyWindow(window_);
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
                bool taken = Eventually([&] { return board_.PendingInput() == 0; });
                AiLeaveCriticalSection();
                installer.join();
                ASSERT_TRUE(taken);
                ASSERT_EQ(installed, 1);
                break;
            }
        }
        ASSERT_TRUE(Eventually([&] { return board_.PendingInput() == 0; }));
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
        testenv::HangGuard guard("removal during the receive thread's pause", kPauseBound);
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
