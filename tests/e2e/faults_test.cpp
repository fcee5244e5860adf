// Faults on demand, each met by the real library as it is documented to meet
// it. The faults come from the firmware script ("fault ..."), so each runs in
// process and over a Unix socket alike.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "platform/clock.h"
#include "support/retry.h"
#include "support/test_clock.h"

namespace {

using namespace e2e;

class FaultTest : public ::testing::TestWithParam<Where> {
protected:
    void TearDown() override { plat::UseRealClock(); }
    // Boots a T800 image of script from C:\FAULT8.TP.
    void Boot(const std::string& script, const std::string& options = "") {
        std::vector<uint8_t> image = orbexsim::BuildImage(orbexsim::Transputer::T800, script);
        testenv::WriteFile(run_.Path("FAULT8.TP"), std::string(image.begin(), image.end()));
        run_.WriteIni("[Options]\r\n" + options + "[Boot]\r\nBootFile=FAULT\r\n");
        ASSERT_EQ(AiInitialise(run_.window(), 1), 1);
    }
    void ExpectCleanFinish() {
        ASSERT_TRUE(run_.WaitFinished(20s)) << HostRun::Joined(run_.device().Log());
        EXPECT_TRUE(run_.device().Mismatches().empty()) << HostRun::Joined(run_.device().Mismatches());
    }
    bool WaitNotInstalled() {
        return run_.PumpUntil([] { return AiServerIsInstalled() == 0; }, 10s);
    }
    // Lets a script that begins with "wait command 40" go on, once the start
    // is over (a fault that ends the receive thread must not race the start).
    void Go() { ASSERT_EQ(AiQueueCommand(40, 0, nullptr, nullptr), 1); }
    std::vector<std::string> Errors() { return run_.ErrorLog(); }
    bool Logged(const std::string& text) { return HostRun::HasLine(run_.ErrorLog(), text); }
    // The kernel answers a message before it logs it: the firmware may have
    // finished a moment before the line is written.
    bool LoggedSoon(const std::string& text) {
        return run_.PumpUntil([&] { return Logged(text); }, 10s);
    }

    HostRun run_{GetParam(), orbexsim::Transputer::T800};
};

// A request with a wrong checksum is logged and dropped; the board sends it
// again and the run goes on.
TEST_P(FaultTest, WrongChecksumIsLoggedAndTheRequestRepeated) {
    Boot("fault checksum\ndate\nmessage \"after\"\n");
    ExpectCleanFinish();
    EXPECT_TRUE(Logged("Checksum Error Chan: 1, Cmd: 4, Rx: 16, Calc: 5")) << HostRun::Joined(Errors());
    EXPECT_TRUE(LoggedSoon("The AI says ... after"));
    EXPECT_TRUE(run_.Alerts().empty());
}

TEST_P(FaultTest, ZeroHeaderMakesTheHostResync) {
    Boot("fault resync\nmessage \"after\"\n");
    ExpectCleanFinish();
    EXPECT_TRUE(Logged("Going to resynch comms...")) << HostRun::Joined(Errors());
    EXPECT_TRUE(HostRun::HasLine(run_.device().Log(), "the host resynchronised the link"));
    EXPECT_TRUE(LoggedSoon("The AI says ... after"));
}

// 21: the receive thread waits 5 s and reads again, without a word. The 5 s
// pass on the test clock (its timers running, so that the rest of the run
// goes on in real time) once the thread is seen pausing.
TEST_P(FaultTest, NotReadyReadIsRetried) {
    plat::UseTestClock(time(nullptr), plat::TestTime::TimersRunning);
    Boot("fault readerror 21\nmessage \"after\"\n");
    ASSERT_NE(testclock::AwaitBlocked("pause"), 0u) << "the receive thread did not pause";
    EXPECT_FALSE(Logged("The AI says ... after")) << "read again before the pause ended";
    plat::AdvanceTestClockMs(5000);
    ExpectCleanFinish();
    EXPECT_TRUE(LoggedSoon("The AI says ... after"));
    EXPECT_FALSE(Logged("dma error")) << HostRun::Joined(Errors());
    EXPECT_EQ(AiServerIsInstalled(), 1);
}

// 55: the device is gone; the receive thread ends without a word.
TEST_P(FaultTest, DeviceGoneEndsTheReceiveThreadQuietly) {
    Boot("wait command 40\nfault readerror 55\n");
    Go();
    ASSERT_TRUE(run_.WaitFinished());
    ASSERT_TRUE(WaitNotInstalled());
    run_.PumpUntil([] { return false; }, 100ms);
    EXPECT_FALSE(Logged("dma error")) << HostRun::Joined(Errors());
    EXPECT_TRUE(run_.Alerts().empty());
}

// Any other code is logged and alerted, and ends the receive thread.
TEST_P(FaultTest, OtherReadFailureIsLoggedAndAlerted) {
    Boot("wait command 40\nfault readerror 1167\n");
    Go();
    ASSERT_TRUE(run_.WaitFinished());
    ASSERT_TRUE(WaitNotInstalled());
    ASSERT_TRUE(run_.PumpUntil([&] { return !run_.Alerts().empty(); }, 5s));
    EXPECT_TRUE(Logged("Normal dma error: Error code (1167)")) << HostRun::Joined(Errors());
    EXPECT_EQ(run_.Alerts(), std::vector<WPARAM>{AlertHardware});
}

// Refused writes are tried again at once and counted.
TEST_P(FaultTest, RefusedWritesAreRetriedAndCounted) {
    int errorsBefore = AiGetErrorCount();
    Boot("fault refuse 3\ncloseall\n");
    ExpectCleanFinish();
    EXPECT_EQ(AiGetErrorCount() - errorsBefore, 3);
    EXPECT_EQ(AiGetMaxErrorCount(), 3u);
}

// A board that refuses every write: the host gives up at its write time-out.
TEST_P(FaultTest, WritesRefusedPastTheTimeoutAreLogged) {
    Boot("timeout 2\nopen 5 \"C:\\R.DAT\" mode 3\nfault refuse 1000000000\nstatus 5\n", "Timeout=1\r\n");
    ASSERT_TRUE(run_.WaitForBoardLog("the firmware has stopped", 20s));
    EXPECT_TRUE(Logged("FILER - Status result failed on timeout: C:\\R.DAT, ")) << HostRun::Joined(Errors());
    EXPECT_GT(AiGetErrorCount(), 0);
    std::vector<std::string> mismatches = run_.device().Mismatches();
    ASSERT_EQ(mismatches.size(), 1u) << HostRun::Joined(mismatches);
    EXPECT_NE(mismatches[0].find("status on channel 5: no answer from the host"), std::string::npos);
    AiInitialise(run_.window(), 0);
    EXPECT_EQ(run_.device().Finish(), 1);  // the server reports the mismatch
}

// A capped link rate slows the run down and changes nothing else.
TEST_P(FaultTest, RateCapKeepsEveryByte) {
    Boot("fault rate 400000\nopen 5 \"C:\\SLOW.DAT\" mode 3\nwrite 5 blocks 8 size 4096 pattern 1\nclose 5\n");
    ExpectCleanFinish();
    EXPECT_EQ(testenv::ReadFile(run_.Path("SLOW.DAT")), Pattern(1, 32768));
}

// A dropped connection is a failure the host logs and alerts; the link is down.
TEST_P(FaultTest, DroppedConnectionIsLoggedAndAlerted) {
    Boot("wait command 40\ndate\nfault drop\n");  // the date proves the host's reader is connected
    Go();
    ASSERT_TRUE(WaitNotInstalled());
    ASSERT_TRUE(run_.PumpUntil([&] { return !run_.Alerts().empty(); }, 5s));
    EXPECT_TRUE(Logged("Normal dma error: Error code (31)")) << HostRun::Joined(Errors());
    EXPECT_EQ(run_.Alerts(), std::vector<WPARAM>{AlertHardware});
}

// The board breaks every connection while command 41 is outstanding and 42
// and 43 wait behind it. None of them can time out (time-out 0), so their
// results come from the link's end, as soon as the reader finds it broken.
// The board sends nothing until the commands are queued; its date then
// proves the host's reader is connected before the drop.
TEST_P(FaultTest, DroppedConnectionEndsTheOutstandingAndQueuedCommands) {
    Boot("answer 41 silent\nwait console chars 1\ndate\nfault drop\n");
    for (unsigned command : {41u, 42u, 43u}) {
        int never = 0;
        AiRegisterEventPostBack(run_.window(), command, &never, 0);
    }
    for (int command : {41, 42, 43}) ASSERT_EQ(AiQueueCommand(command, 0, nullptr, nullptr), 1);
    EXPECT_EQ(AiOutstandingCommand(), 1);
    ASSERT_EQ(AiWriteEngConChar('x'), 1);  // the board goes on once it has this
    for (int command : {41, 42, 43}) {
        AiResponseRecord record{};
        ASSERT_TRUE(run_.WaitResponse(command, record))
            << command << "\n" << HostRun::Joined(Errors()) << HostRun::Joined(run_.device().Log());
        EXPECT_EQ(record.status, ResultTimeout);
        EXPECT_EQ(record.length, 0);
    }
    EXPECT_TRUE(run_.PumpUntil(
        [&] { return Logged("Link removed - commands ended without a response: 1 outstanding, 2 queued"); }, 10s))
        << HostRun::Joined(Errors());
    EXPECT_TRUE(Logged("Normal dma error: Error code (31)")) << HostRun::Joined(Errors());
    EXPECT_EQ(AiServerIsInstalled(), 0);
}

// The receive thread can end while the start is still under way: here the
// board's first read fails while the "Continue Boot ?" box is up. The link is
// down from then on, so the start must leave the server not installed.
TEST_P(FaultTest, ReceiveThreadEndingDuringTheStartLeavesTheServerNotInstalled) {
    std::vector<uint8_t> image = orbexsim::BuildImage(orbexsim::Transputer::T800, "fault readerror 1167\n");
    testenv::WriteFile(run_.Path("FAULT8.TP"), std::string(image.begin(), image.end()));
    run_.WriteIni("[Options]\r\nPauseBoot=1\r\n[Boot]\r\nBootFile=FAULT\r\n");
    struct Waiter {
        HostRun* run;
    } waiter{&run_};
    // The box stays up until the receive thread has logged its failed read.
    run_.presenter().onShow(
        [](void* context) {
            HostRun* run = static_cast<Waiter*>(context)->run;
            testenv::AwaitFileText(run->Path("AiError.Log"), [](const std::string& log) {
                return log.find("dma error") != std::string::npos;
            });
        },
        &waiter);
    ASSERT_EQ(AiInitialise(run_.window(), 1), 1);
    ASSERT_TRUE(Logged("Normal dma error: Error code (1167)"));
    // The thread logs its failed read before it ends; a start that marks the
    // server installed while the thread is still on its way out is followed
    // by the thread's own reset of the status, so the status is awaited.
    EXPECT_TRUE(testenv::RetryUntil([] { return AiServerIsInstalled() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Devices, FaultTest, ::testing::Values(Where::InProcess, Where::UnixSocket), WhereName);

}  // namespace
