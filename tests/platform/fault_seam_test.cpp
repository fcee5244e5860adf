// The fault seams: which calls each way of arming hits, the same at every
// seam and at no other, and that calls made at once from several threads
// each draw their own number, through the seams' real users.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/alloc.h"
#include "platform/fault_seam.h"
#include "platform/sync.h"

using plat::FaultKind;
using plat::FaultOutcome;
using plat::FaultSeam;

namespace {

// The loops below visit every seam only while the enumerators run from 0 without gaps and Count
// comes after the last of them.
constexpr int SeamCount = static_cast<int>(FaultSeam::Count);

FaultSeam SeamAt(int index) { return static_cast<FaultSeam>(index); }

// The next calls at seam as a string: '.' passes, 'x' fails, 's' is short.
std::string NextCalls(FaultSeam seam, size_t count) {
    std::string calls;
    for (size_t i = 0; i < count; ++i) {
        switch (plat::NextCall(seam)) {
            case FaultOutcome::Pass: calls += '.'; break;
            case FaultOutcome::Fail: calls += 'x'; break;
            case FaultOutcome::Short: calls += 's'; break;
        }
    }
    return calls;
}

struct ArmCase {
    const char* name;
    // Takes the seam as a parameter so that one table serves every seam in turn.
    std::function<void(FaultSeam)> arm;
    const char* calls;  // what the next calls at the seam do
};

const ArmCase kArmCases[] = {
    {"the very next, once", [](FaultSeam s) { plat::InjectFault(s, 1, false); }, "x......."},
    {"the third, once", [](FaultSeam s) { plat::InjectFault(s, 3, false); }, "..x....."},
    {"a countdown below 1 is the very next", [](FaultSeam s) { plat::InjectFault(s, -4, false); }, "x......."},
    {"from the second on", [](FaultSeam s) { plat::InjectFault(s, 2, true); }, ".xxxxxxx"},
    {"short, the second", [](FaultSeam s) { plat::InjectFault(s, 2, false, FaultKind::Short); }, ".s......"},
    {"the next three", [](FaultSeam s) { plat::FailNextCalls(s, 3); }, "xxx....."},
    {"the next none", [](FaultSeam s) { plat::FailNextCalls(s, 0); }, "........"},
    {"arming again replaces the stretch",
     [](FaultSeam s) {
         // Leaves five failing calls armed. If any of them outlived the next arming, the string
         // would begin with 'x' instead of three passes.
         plat::FailNextCalls(s, 5);
         plat::InjectFault(s, 4, false);
     },
     "...x...."},
    {"counted from the arming, not from the first call",
     [](FaultSeam s) {
         // Uses up three calls before arming. A countdown of 2 measured from these calls would
         // already be over, so the hit on the second later call shows where counting starts.
         NextCalls(s, 3);
         plat::InjectFault(s, 2, false);
     },
     ".x......"},
    {"cleared",
     [](FaultSeam s) {
         plat::InjectFault(s, 1, true);
         plat::ClearFault(s);
     },
     "........"},
    {"cleared with every seam",
     [](FaultSeam s) {
         plat::FailNextCalls(s, 4);
         plat::ClearFaults();
     },
     "........"},
};

}  // namespace

TEST(FaultSeams, EachWayOfArmingHitsItsCallsAtEverySeamAndNoOther) {
    for (int index = 0; index < SeamCount; ++index) {
        const FaultSeam seam = SeamAt(index);
        for (const ArmCase& c : kArmCases) {
            SCOPED_TRACE(std::string(c.name) + ", seam " + std::to_string(index));
            c.arm(seam);
            // Taken after arming, since an arm function may make calls itself, and as a baseline,
            // since earlier cases have already made calls at this seam.
            const unsigned long before = plat::FaultCallCount(seam);
            // The other seams are not armed by it.
            for (int other = 0; other < SeamCount; ++other) {
                // Probing the armed seam here would use up the calls that the eight-character
                // string describes.
                if (other == index) continue;
                EXPECT_EQ(NextCalls(SeamAt(other), 2), "..") << "seam " << other;
            }
            EXPECT_EQ(NextCalls(seam, 8), c.calls);
            EXPECT_EQ(plat::FaultCallCount(seam), before + 8);  // hit calls are counted too
            // A case armed with persistent set is still failing calls here and would otherwise
            // spill into the next seam's probes.
            plat::ClearFaults();
        }
    }
}

TEST(FaultSeams, TheArmedErrorIsKeptPerSeam) {
    plat::FailNextCalls(FaultSeam::DriverRead, 1, 21);
    plat::InjectFault(FaultSeam::DriverWrite, 1, true, FaultKind::Fail, 55);
    // Arming alone sets the error: no call has been made at either seam yet.
    EXPECT_EQ(plat::FaultError(FaultSeam::DriverRead), 21u);
    EXPECT_EQ(plat::FaultError(FaultSeam::DriverWrite), 55u);
    // Arming without an error must put 0 in place of the earlier 21, not leave it standing.
    plat::FailNextCalls(FaultSeam::DriverRead, 1);
    EXPECT_EQ(plat::FaultError(FaultSeam::DriverRead), 0u);  // none given: the seam's own default
    plat::ClearFaults();
}

// Real callers of a seam, each returning whether its call succeeded.
struct SeamUser {
    const char* name;
    FaultSeam seam;
    // Must make exactly one call at its seam, as the test compares the seam's count with the
    // number of times this runs.
    std::function<bool()> call;
};

const SeamUser kUsers[] = {
    {"allocation", FaultSeam::Allocation,
     [] {
         void* block = plat::Allocate(64);
         plat::Free(block);
         return block != nullptr;
     }},
    {"thread start", FaultSeam::ThreadStart,
     [] {
         plat::Thread thread;
         bool started = thread.Start([] {});
         // Runs whether or not the start succeeded, so a thread that did start has ended before
         // its object goes out of scope.
         thread.Join();
         return started;
     }},
};

TEST(FaultSeams, NextNHitExactlyNCallsMadeFromSeveralThreadsAtOnce) {
    // 4 threads of 25 calls make 100 calls, of which 7 are to fail, whichever threads happen to
    // make them.
    constexpr int Threads = 4, CallsEach = 25, Failing = 7;
    for (const SeamUser& user : kUsers) {
        SCOPED_TRACE(user.name);
        plat::FailNextCalls(user.seam, Failing);
        const unsigned long before = plat::FaultCallCount(user.seam);
        std::atomic<int> failed{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < Threads; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < CallsEach; ++i) {
                    if (!user.call()) failed.fetch_add(1);
                }
            });
        }
        // Both totals are final only once every caller has ended.
        for (std::thread& caller : callers) caller.join();
        // If two threads drew the same number, one armed failure could hit twice or the count
        // could fall below 100.
        EXPECT_EQ(failed.load(), Failing);
        EXPECT_EQ(plat::FaultCallCount(user.seam), before + Threads * CallsEach);
        plat::ClearFaults();
    }
}
