// The clock: the date strings, the test clock's date and monotonic time, and
// the timed waits it drives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "support/test_clock.h"

TEST(Clock, TestClockGivesFixedStrings) {
    // 2026-12-22 15:04:05 UTC (the suites run with TZ=UTC).
    plat::UseTestClock(1797951845);
    char date[9], time[9], text[26];
    plat::StrDate(date);
    plat::StrTime(time);
    plat::CTime(plat::Now(), text);
    EXPECT_STREQ(date, "12/22/26");
    EXPECT_STREQ(time, "15:04:05");
    EXPECT_EQ(std::string(text, 25), "Tue Dec 22 15:04:05 2026\n");
    EXPECT_EQ(text[25], '\0');
}

class TestClock : public ::testing::Test {
protected:
    void TearDown() override { plat::UseRealClock(); }
};

using std::chrono::milliseconds;

// A pause on the stopped test clock lasts until the test has advanced the
// clock by its whole length: 1 ms short, it blocks again.
TEST_F(TestClock, PauseLastsUntilTheClockIsAdvancedPastIt) {
    plat::UseTestClock(1000);
    const plat::MonotonicTime start = plat::MonotonicNow();
    plat::ManualResetEvent never;
    std::future<bool> pause = std::async(std::launch::async, [&] { return plat::PauseUnlessSet(never, 5000); });
    uint64_t blocked = testclock::AwaitBlocked("pause");
    ASSERT_NE(blocked, 0u);
    plat::AdvanceTestClockMs(4999);
    ASSERT_NE(testclock::AwaitBlocked("pause", blocked), 0u) << "the pause ended before its time";
    EXPECT_EQ(plat::Now(), 1004);
    plat::AdvanceTestClockMs(1);
    ASSERT_EQ(pause.wait_for(testclock::kPatience), std::future_status::ready);
    EXPECT_FALSE(pause.get());
    EXPECT_EQ(plat::Now(), 1005);
    EXPECT_EQ(plat::MonotonicNow() - start, milliseconds(5000));
}

TEST_F(TestClock, SettingTheEventEndsAPauseWithoutAnAdvance) {
    plat::UseTestClock(1000);
    plat::ManualResetEvent wake;
    std::future<bool> pause = std::async(std::launch::async, [&] { return plat::PauseUnlessSet(wake, 5000); });
    ASSERT_NE(testclock::AwaitBlocked("pause"), 0u);
    wake.Set();
    ASSERT_EQ(pause.wait_for(testclock::kPatience), std::future_status::ready);
    EXPECT_TRUE(pause.get());
    EXPECT_EQ(plat::Now(), 1000);
    EXPECT_TRUE(plat::PauseUnlessSet(wake, 5000)) << "an event already set ends the pause at once";
}

// The date moves by whole seconds as milliseconds gather; the monotonic
// clock moves by exactly what was advanced, and only then.
TEST_F(TestClock, AdvancesMoveTheDateAndTheMonotonicClockTogether) {
    plat::UseTestClock(1000);
    const plat::MonotonicTime start = plat::MonotonicNow();
    EXPECT_EQ(plat::MonotonicNow(), start) << "the stopped clock moved by itself";
    plat::AdvanceTestClockMs(600);
    EXPECT_EQ(plat::Now(), 1000);
    plat::AdvanceTestClockMs(600);
    EXPECT_EQ(plat::Now(), 1001);
    plat::AdvanceTestClock(2);
    EXPECT_EQ(plat::Now(), 1003);
    EXPECT_EQ(plat::MonotonicNow() - start, milliseconds(3200));
    EXPECT_EQ(plat::MonotonicMs() - static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(
                                        start.time_since_epoch()).count()),
              3200u);

    plat::UseTestClock(5000);
    EXPECT_EQ(plat::Now(), 5000) << "a new date starts at its whole second";
    EXPECT_EQ(plat::MonotonicNow() - start, milliseconds(3200)) << "a new date is no time passing";
}

// Changing clocks never takes the monotonic clock back, however far the test
// clock ran ahead: a deadline set on one clock is still ahead on the other.
TEST_F(TestClock, MonotonicClockNeverGoesBackAcrossAChangeOfClock) {
    const plat::MonotonicTime real = plat::MonotonicNow();
    plat::UseTestClock(1000);
    EXPECT_GE(plat::MonotonicNow(), real);
    plat::AdvanceTestClock(3600);
    const plat::MonotonicTime ahead = plat::MonotonicNow();
    plat::UseRealClock();
    EXPECT_GE(plat::MonotonicNow(), ahead);
    EXPECT_FALSE(plat::TestClockActive());
    EXPECT_GT(plat::Now(), 1000000000) << "the real date is back";
}

// With its timers running, the test clock's timed waits end in real time,
// while the date stays where the test put it; an advance still ends a long
// wait at once.
TEST_F(TestClock, RunningTimersEndWaitsInRealTimeAndLeaveTheDate) {
    plat::UseTestClock(1000, plat::TestTime::TimersRunning);
    plat::ManualResetEvent never;
    EXPECT_FALSE(never.WaitFor(1));
    EXPECT_EQ(plat::Now(), 1000);
    std::future<bool> pause = std::async(std::launch::async, [&] { return plat::PauseUnlessSet(never, 3600000); });
    ASSERT_NE(testclock::AwaitBlocked("pause"), 0u);
    plat::AdvanceTestClock(3600);
    ASSERT_EQ(pause.wait_for(testclock::kPatience), std::future_status::ready);
    EXPECT_FALSE(pause.get());
    EXPECT_EQ(plat::Now(), 4600);
}

// Tests see each wait under way: its name, its thread, whether it is blocked.
TEST_F(TestClock, WaitsUnderWayAreSeenWithTheirThreadAndDeadline) {
    plat::UseTestClock(1000);
    plat::ManualResetEvent wake;
    std::promise<std::thread::id> id;
    std::thread waiter([&] {
        id.set_value(std::this_thread::get_id());
        wake.WaitFor(250, "named wait");
    });
    const std::thread::id thread = id.get_future().get();
    const plat::MonotonicTime due = plat::MonotonicNow() + milliseconds(250);
    ASSERT_NE(testclock::AwaitBlocked("named wait", 0, thread), 0u);
    bool seen = plat::AwaitClockWaiters(
        [&](const std::vector<plat::ClockWaiter>& waiters) {
            return waiters.size() == 1 && waiters[0].blocked && waiters[0].thread == thread &&
                   waiters[0].deadline == due;
        },
        testclock::kPatience);
    EXPECT_TRUE(seen);
    wake.Set();
    waiter.join();
    EXPECT_TRUE(plat::AwaitClockWaiters([](const auto& waiters) { return waiters.empty(); }, testclock::kPatience))
        << "an ended wait is still registered";
}

TEST(Clock, CtimePadsTheDayWithABlank) {
    char text[26];
    plat::CTime(1780444800 + 3600 * 5, text);  // 2026-06-03 05:00:00 UTC
    EXPECT_EQ(std::string(text, 24), "Wed Jun  3 05:00:00 2026");
}
