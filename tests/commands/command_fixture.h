// The command channel's test fixture: drive C: in a temporary directory, the
// scripted test board, the link installed for a window of the test thread,
// the installed flag set, and the test clock. The window records every
// AiMsgResponse it handles with the record's two values read at that moment.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace cmdtest {

using testbackend::Bytes;

// 2026-12-22 15:04:05 UTC (the suites run with TZ=UTC).
constexpr time_t T0 = 1797951845;
constexpr const char* Prefix = "12/22/26 15:04:05 - ";

struct Delivery {
    HWND window;
    WPARAM command;
    int32_t first;   // status, or 0 for a heartbeat
    int32_t second;  // length, or the heartbeat's time
};

inline std::mutex& DeliveryLock() {
    static std::mutex lock;
    return lock;
}

inline std::vector<Delivery>& DeliveryList() {
    static std::vector<Delivery> list;
    return list;
}

inline LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == AiMsgResponse) {
        // Read as the library writes it: another post may be under way.
        AiResponseRecord record = OrbexReadResponseRecord(lParam);
        std::lock_guard<std::mutex> lock(DeliveryLock());
        DeliveryList().push_back({window, wParam, record.status, record.length});
    }
    return 0;
}

// Normal packet of host command on channel 2, as the board sees it.
inline Bytes CommandPacket(int command, int parameter = 0) {
    return testbackend::NormalPacket(CommandChannel, command, parameter);
}

class CommandChannelTest : public ::testing::Test {
protected:
    virtual int TraceFlag() const { return 0; }

    void SetUp() override {
        {
            // What an earlier test of the program received is not this one's.
            std::lock_guard<std::mutex> lock(DeliveryLock());
            DeliveryList().clear();
        }
        plat::UseTestClock(T0);
        window = OrbexCreateWindow(RecordingProc, nullptr);
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(LorqInstallFiler(window, table, 0), 1);
        AiSetServerStatus(1, TraceFlag());
        AiSetAiCmdTimeout(50);
    }

    void TearDown() override {
        LorqInstallFiler(nullptr, table, 0);
        OrbexDestroyWindow(window);
    }

    // Processes whatever is queued for the test thread's windows.
    std::vector<Delivery> Deliveries() {
        OrbexPumpMessages(0);
        std::lock_guard<std::mutex> lock(DeliveryLock());
        return DeliveryList();
    }
    void ClearDeliveries() {
        OrbexPumpMessages(0);
        std::lock_guard<std::mutex> lock(DeliveryLock());
        DeliveryList().clear();
    }

    // Feeds bytes from the board and waits until the receive thread has
    // handled them and waits for more.
    void Receive(const Bytes& bytes) {
        board.Feed(bytes);
        ASSERT_TRUE(board.WaitUntilReadBlocked());
    }
    void Respond(int status) { Receive(testbackend::NormalPacket(CommandChannel, status, 0)); }

    static void Tick() { AiControlEventProc(nullptr, OrbexMsgTimer, 0, 0); }

    uint16_t QueueLength(int* head = nullptr) { return AiGetCmdQueueLength(nullptr, nullptr, head, 0); }

    std::string TraceLog() { return testenv::ReadFile(drive / "AiTrace.Log"); }
    std::vector<std::string> ErrorLog() { return testenv::LogLines(drive / "AiError.Log"); }

    testenv::DriveC drive;
    testbackend::TestBoard board;
    LorqChannel table[LorqChannelCount]{};
    HWND window = nullptr;
};

}  // namespace cmdtest
