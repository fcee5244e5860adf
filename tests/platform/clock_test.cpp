#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/sync.h"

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

TEST(Clock, PauseAdvancesTheTestClock) {
    plat::UseTestClock(1000);
    plat::ManualResetEvent never;
    EXPECT_FALSE(plat::PauseUnlessSet(never, 5000));
    EXPECT_EQ(plat::Now(), 1005);
    plat::PauseUnlessSet(never, 600);
    plat::PauseUnlessSet(never, 600);
    EXPECT_EQ(plat::Now(), 1006);
    plat::ManualResetEvent set;
    set.Set();
    EXPECT_TRUE(plat::PauseUnlessSet(set, 5000)) << "a set event ends the pause, also under the test clock";
}

TEST(Clock, CtimePadsTheDayWithABlank) {
    char text[26];
    plat::CTime(1780444800 + 3600 * 5, text);  // 2026-06-03 05:00:00 UTC
    EXPECT_EQ(std::string(text, 24), "Wed Jun  3 05:00:00 2026");
}
