// The critical section's timed entry: recursive for its owner, it gives up
// while another thread holds it, and a timed wait takes it once it is let go.
// Under ThreadSanitizer it is a lock that it sees taken and let go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sync.h"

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
