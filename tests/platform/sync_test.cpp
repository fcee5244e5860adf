// The critical section's timed entry: recursive for its owner, it gives up
// while another thread holds it, and a timed wait takes it once it is let go.
// Under ThreadSanitizer it is a lock that it sees taken and let go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "support/test_clock.h"

namespace {

constexpr int GenerousMs = 20000;

TEST(CriticalSection, TimedEntryWaitsForTheOwnersLastLeave) {
    plat::CriticalSection section;
    section.Enter();
    EXPECT_TRUE(section.TryEnterFor(0));  // the owner enters again at once
    EXPECT_TRUE(section.TryEnter());
    bool held = false;
    std::thread([&] { held = !section.TryEnterFor(10) && !section.TryEnter(); }).join();
    EXPECT_TRUE(held);
    section.Leave();
    section.Leave();
    std::thread([&] { held = !section.TryEnterFor(10); }).join();
    EXPECT_TRUE(held) << "entered twice more, left twice: still held once";

    bool entered = false;
    std::thread waiter([&] {
        entered = section.TryEnterFor(GenerousMs);
        if (entered) section.Leave();
    });
    section.Leave();
    waiter.join();
    EXPECT_TRUE(entered);
}

// On the test clock a timed entry waits out its whole time-out: 1 ms short
// it is still waiting, and it gives up once the clock has passed it.
TEST(CriticalSection, TimedEntryGivesUpWhenTheClockPassesItsTimeOut) {
    plat::UseTestClock(1000);
    plat::CriticalSection section;
    section.Enter();
    std::future<bool> entered = std::async(std::launch::async, [&] { return section.TryEnterFor(50); });
    uint64_t blocked = testclock::AwaitBlocked("critical section");
    ASSERT_NE(blocked, 0u);
    plat::AdvanceTestClockMs(49);
    ASSERT_NE(testclock::AwaitBlocked("critical section", blocked), 0u) << "gave up early";
    plat::AdvanceTestClockMs(1);
    ASSERT_EQ(entered.wait_for(testclock::kPatience), std::future_status::ready);
    EXPECT_FALSE(entered.get());

    // Let go before its time-out, the section is taken at once.
    std::future<bool> second = std::async(std::launch::async, [&] {
        bool in = section.TryEnterFor(50);
        if (in) section.Leave();
        return in;
    });
    ASSERT_NE(testclock::AwaitBlocked("critical section", blocked), 0u);
    section.Leave();
    ASSERT_EQ(second.wait_for(testclock::kPatience), std::future_status::ready);
    EXPECT_TRUE(second.get());
    plat::UseRealClock();
}

// Four threads, entering plainly, with a time limit and without waiting:
// no increment made inside is lost.
TEST(CriticalSection, KeepsOutEveryOtherThread) {
    plat::CriticalSection section;
    int count = 0;
    std::atomic<int> entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            int mine = 0;
            for (int i = 0; i < 5000; ++i) {
                bool entered = true;
                if (t == 0) {
                    section.Enter();
                } else {
                    entered = t == 1 ? section.TryEnterFor(GenerousMs) : section.TryEnter();
                }
                if (!entered) continue;
                section.Enter();  // nested
                ++count;
                ++mine;
                section.Leave();
                section.Leave();
            }
            entries.fetch_add(mine);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(count, entries.load());
    EXPECT_GE(count, 10000);  // the two threads that wait got in every time
}

}  // namespace
