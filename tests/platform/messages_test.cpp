// The message layer: queues, sent messages, quit, destroyed windows, timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orbex_host.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "support/test_clock.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // generous: only a hang should ever reach it

// One call of a recording procedure. The thread is kept because several tests check on whose
// thread a sent message or a destroy was handled.
struct Seen {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::thread::id thread;
};

// What every test window procedure records; guarded for the threaded tests.
std::mutex seenMutex;
// Recorder appends here from whichever thread runs it. SetUp empties the list, and the tests read
// it through SeenSoFar, which takes the lock.
std::vector<Seen> seen;

// Hands out a copy made under the lock, so a caller can walk it while another thread is still
// recording.
std::vector<Seen> SeenSoFar() {
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen;
}

// Answers with twice wParam, so a sender can tell that the procedure really ran: wParam 21 gives
// 42, while a send that fails gives 0. A test that relies on this has to send a wParam other than
// 0.
LRESULT Recorder(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back({window, message, wParam, lParam, std::this_thread::get_id()});
    return static_cast<LRESULT>(wParam) * 2;
}

// Keeps the order of the records and reduces them to message numbers, so that a whole history can
// be compared with a literal list.
std::vector<UINT> MessagesOf(const std::vector<Seen>& all, UINT except = OrbexMsgNull) {
    std::vector<UINT> numbers;
    for (const Seen& s : all)
        if (s.message != except) numbers.push_back(s.message);
    return numbers;
}

// The quit call takes neither a thread nor a window, so it has to run on the thread whose loop is
// to end. A message to a window of that thread gets it there.
LRESULT QuitOnRequest(HWND, UINT, WPARAM, LPARAM) {
    OrbexPostQuitMessage(0);
    return 0;
}

// A thread that owns a window with the given procedure and runs a message loop
// until its second, private window is asked to end it.
class WindowThread {
public:
    // Returns only when both windows exist, so window() can be used at once. The promise lives on
    // this stack frame and is captured by reference, which is why the constructor has to wait for
    // the value.
    explicit WindowThread(OrbexWindowProc proc) {
        std::promise<std::pair<HWND, HWND>> made;
        auto windows = made.get_future();
        thread_ = std::thread([proc, &made] {
            // Both windows are made inside the new thread because the thread that creates a window
            // owns it and handles its messages.
            made.set_value({OrbexCreateWindow(proc, nullptr), OrbexCreateWindow(QuitOnRequest, nullptr)});
            // The null filter lets one loop serve both windows. It ends when the getter returns 0
            // for a quit, and would also end on -1, an error.
            OrbexMsg msg;
            while (OrbexGetMessage(&msg, nullptr, 0, 0) > 0) OrbexDispatchMessage(&msg);
        });
        std::tie(window_, control_) = windows.get();
        id_ = thread_.get_id();
    }
    // The send makes the owner run QuitOnRequest, whose quit ends the loop so that the join can
    // finish. Joining without it would wait forever, because nothing else here ends that loop.
    ~WindowThread() {
        OrbexSendMessage(control_, OrbexMsgUser, 0, 0);
        thread_.join();
    }
    HWND window() const { return window_; }
    std::thread::id id() const { return id_; }

private:
    std::thread thread_;
    HWND window_ = nullptr;
    HWND control_ = nullptr;
    // Copied while the thread is running, since a std::thread that has been joined no longer
    // reports its id.
    std::thread::id id_;
};

// The arguments of one timer callback, in the order in which CountTick receives them.
struct Tick {
    HWND window;
    UINT message;
    uintptr_t id;
    uint32_t time;
};
// Has no lock of its own: CountTick runs inside the dispatch, and the timer tests dispatch on the
// test's own thread.
std::vector<Tick> ticks;
void CountTick(HWND window, UINT message, uintptr_t id, uint32_t time) { ticks.push_back({window, message, id, time}); }

// Each test starts with empty records, also when the suite runs in one process.
class Messages : public testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
        ticks.clear();
    }
    // Runs even when a failed ASSERT leaves the test early, so a test clock does not leak into the
    // next test.
    void TearDown() override { plat::UseRealClock(); }
};
using Timers = Messages;

using std::chrono::milliseconds;

// Milliseconds of the clock since start.
milliseconds Since(plat::MonotonicTime start) {
    // The cast cuts off fractions of a millisecond, so the result is the number of whole
    // milliseconds passed.
    return std::chrono::duration_cast<milliseconds>(plat::MonotonicNow() - start);
}

// The id of a thread, handed over once it runs.
class ThreadId {
public:
    // Has to be called on the thread whose id is wanted, and only once: a promise throws when it
    // is set a second time.
    void Set() { id_.set_value(std::this_thread::get_id()); }
    // Blocks until Set has run. It can be called once, as getting the value uses up the future.
    std::thread::id Get() { return future_.get(); }

private:
    std::promise<std::thread::id> id_;
    // Initialised from id_, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    std::future<std::thread::id> future_ = id_.get_future();
};

// Takes and dispatches until a peek finds nothing, then returns how many messages that took.
// Messages without a window count too. A handler that posts again each time would keep this loop
// going forever.
int DispatchAllPending() {
    int handled = 0;
    OrbexMsg msg;
    while (OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove)) {
        OrbexDispatchMessage(&msg);
        ++handled;
    }
    return handled;
}

TEST_F(Messages, PostedMessagesArriveInOrder) {
    HWND window = OrbexCreateWindow(Recorder, nullptr);
    // Each post has its own number, so a swapped, lost or doubled message shows up in the list
    // compared below.
    for (UINT i = 0; i < 5; ++i) ASSERT_EQ(OrbexPostMessage(window, OrbexMsgUser + i, i, 0), 1);
    EXPECT_EQ(DispatchAllPending(), 5);
    EXPECT_EQ(MessagesOf(SeenSoFar()), (std::vector<UINT>{0x400, 0x401, 0x402, 0x403, 0x404}));
}

TEST_F(Messages, PostsFromManyThreadsKeepEachSendersOrder) {
    HWND window = OrbexCreateWindow(Recorder, nullptr);
    constexpr int kSenders = 3, kEach = 200;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([=] {
            for (int i = 0; i < kEach; ++i) OrbexPostMessage(window, OrbexMsgUser + s, i, 0);
        });
    // All posts are in the queue before the first dispatch, so the count below is exact: 3 * 200 =
    // 600.
    for (auto& t : senders) t.join();
    EXPECT_EQ(DispatchAllPending(), kSenders * kEach);
    // Holds, for each sender, the wParam expected next. The senders may interleave in whatever
    // way, but the values of each one have to run 0, 1, 2 and so on up to 199.
    std::vector<WPARAM> next(kSenders, 0);
    for (const Seen& s : SeenSoFar()) EXPECT_EQ(s.wParam, next[s.message - OrbexMsgUser]++);
}

TEST_F(Messages, ThreadMessagesHaveNoWindowAndDispatchToNothing) {
    ASSERT_EQ(OrbexPostThreadMessage(OrbexMsgUser + 1, 7, 8), 1);
    OrbexMsg msg;
    ASSERT_EQ(OrbexGetMessage(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.window, nullptr);
    EXPECT_EQ(msg.message, OrbexMsgUser + 1);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(msg.lParam, 8);
    // A message without a window has no procedure to run, so the dispatch answers 0.
    EXPECT_EQ(OrbexDispatchMessage(&msg), 0);
}

struct PeekCase {
    const char* name;
    bool byWindow;  // filter on the second window
    // Both 0 stands for no limit on the number. Otherwise both ends belong to the range: 0x404 to
    // 0x404 finds 0x404.
    UINT first, last;
    UINT expected;  // OrbexMsgNull: nothing found
};

class PeekFilter : public testing::TestWithParam<PeekCase> {};

// Queue: thread 0x401, window A 0x402, window B 0x403, window A 0x404.
TEST_P(PeekFilter, FindsTheFirstMatchAndLeavesItWithoutRemove) {
    const PeekCase& c = GetParam();
    HWND a = OrbexCreateWindow(Recorder, nullptr);
    HWND b = OrbexCreateWindow(Recorder, nullptr);
    OrbexPostThreadMessage(0x401, 0, 0);
    OrbexPostMessage(a, 0x402, 0, 0);
    OrbexPostMessage(b, 0x403, 0, 0);
    OrbexPostMessage(a, 0x404, 0, 0);
    // A null filter matches thread messages and those of both windows; a window as filter passes
    // over the thread message and the other window's.
    HWND filter = c.byWindow ? b : nullptr;
    OrbexMsg msg{};
    int found = OrbexPeekMessage(&msg, filter, c.first, c.last, OrbexPeekNoRemove);
    ASSERT_EQ(found, c.expected != OrbexMsgNull ? 1 : 0);
    if (!found) return;
    EXPECT_EQ(msg.message, c.expected);
    OrbexMsg again{};
    ASSERT_EQ(OrbexPeekMessage(&again, filter, c.first, c.last, OrbexPeekRemove), 1);
    EXPECT_EQ(again.message, c.expected) << "no-remove must leave the message in place";
    // The remove above took one message, so three of the four are left to dispatch, and 3 + 1
    // gives 4.
    EXPECT_EQ(DispatchAllPending() + 1, 4) << "remove takes exactly that one";
}

INSTANTIATE_TEST_SUITE_P(Messages, PeekFilter,
                         testing::Values(PeekCase{"Any", false, 0, 0, 0x401},
                                         PeekCase{"RangeSkipsEarlier", false, 0x403, 0x404, 0x403},
                                         PeekCase{"SingleNumber", false, 0x404, 0x404, 0x404},
                                         PeekCase{"EmptyRange", false, 0x405, 0x4FF, OrbexMsgNull},
                                         PeekCase{"WindowSkipsThreadMessages", true, 0, 0, 0x403},
                                         PeekCase{"WindowAndRange", true, 0x404, 0x404, OrbexMsgNull}),
                         [](const testing::TestParamInfo<PeekCase>& info) { return info.param.name; });

TEST_F(Messages, QuitEndsGetMessageAfterWhatWasPostedBefore) {
    HWND window = OrbexCreateWindow(Recorder, nullptr);
    OrbexPostMessage(window, OrbexMsgUser, 0, 0);
    // The code given here comes back in wParam of the quit message, though the getter returns 0
    // for it.
    OrbexPostQuitMessage(7);
    OrbexMsg msg;
    ASSERT_EQ(OrbexGetMessage(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, OrbexMsgUser);
    ASSERT_EQ(OrbexGetMessage(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, OrbexMsgQuit);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove), 0) << "the quit is taken once";
}

TEST_F(Messages, PumpReportsQuitAndLeavesItForTheOuterLoop) {
    OrbexPostQuitMessage(3);
    // The pump answers -1 instead of a count. Had it used up the quit, the get below would find
    // nothing and block.
    EXPECT_EQ(OrbexPumpMessages(0), -1);
    OrbexMsg msg;
    ASSERT_EQ(OrbexGetMessage(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(Messages, BusyWaitHelpersNeverTakeTheQuit) {
    OrbexPostQuitMessage(5);
    // With a quit pending both helpers still report nothing to do, and the get afterwards proves
    // that it is still there.
    EXPECT_FALSE(plat::WaitForMessage(0));
    EXPECT_FALSE(plat::PumpOneMessage());
    OrbexMsg msg;
    EXPECT_EQ(OrbexGetMessage(&msg, nullptr, 0, 0), 0);
}

TEST_F(Messages, PumpHandlesWhatIsDueAndNoMore) {
    static HWND window;
    // Static because the procedure is a plain function pointer: only a lambda without captures
    // converts to one, so its state has to live outside it.
    static int reposts;
    reposts = 0;  // counted afresh when the test is repeated
    window = OrbexCreateWindow(
        [](HWND w, UINT message, WPARAM, LPARAM) -> LRESULT {
            if (message == OrbexMsgUser) {
                ++reposts;
                OrbexPostMessage(w, OrbexMsgUser, 0, 0);  // a handler that always posts again
            }
            return 0;
        },
        nullptr);
    // With nothing queued and a time-out of 0 the pump returns at once and reports 0 messages
    // handled.
    EXPECT_EQ(OrbexPumpMessages(0), 0);
    OrbexPostMessage(window, OrbexMsgUser, 0, 0);
    OrbexPostMessage(window, OrbexMsgUser + 1, 0, 0);
    // The two messages posted above are handled, while the one the handler posts meanwhile is
    // left. A pump that ran until the queue was empty would not return here. The next call handles
    // that one re-post, which brings the handler's count to 2.
    EXPECT_EQ(OrbexPumpMessages(0), 2);
    EXPECT_EQ(OrbexPumpMessages(0), 1) << "the re-posted message waits for the next call";
    EXPECT_EQ(reposts, 2);
}

// The wait lasts its whole time-out on the clock: 1 ms short, it blocks again.
TEST_F(Messages, WaitForMessageTimesOutAndHonoursItsRange) {
    plat::UseTestClock(1000);
    plat::MonotonicTime start = plat::MonotonicNow();
    {
        // The steps add up to the time-out, 29 + 1 = 30. A wait that gave up after the first would
        // leave the second untaken, and Done() would be false.
        testclock::StepsWhenBlocked steps("message", {milliseconds(29), milliseconds(1)});
        EXPECT_FALSE(plat::WaitForMessage(30));
        EXPECT_TRUE(steps.Done()) << "the wait ended before its time-out";
    }
    EXPECT_EQ(Since(start), milliseconds(30));
    HWND window = OrbexCreateWindow(Recorder, nullptr);
    OrbexPostMessage(window, 0x500, 0, 0);
    start = plat::MonotonicNow();
    {
        testclock::StepsWhenBlocked steps("message", {milliseconds(29), milliseconds(1)});
        EXPECT_FALSE(plat::WaitForMessage(30, 0x600, 0x601)) << "a message outside the range does not count";
        EXPECT_TRUE(steps.Done());
    }
    EXPECT_EQ(Since(start), milliseconds(30));
    // With a time-out of 0 the answer depends only on what is queued: 0x500 is still there,
    // because the ranged wait left it alone.
    EXPECT_TRUE(plat::WaitForMessage(0));
    // A pump limited to a range that does not hold 0x500 handles nothing and keeps it, so the
    // unlimited pump after it still finds the message.
    EXPECT_FALSE(plat::PumpOneMessage(0x600, 0x601));
    EXPECT_TRUE(plat::PumpOneMessage());
    EXPECT_EQ(MessagesOf(SeenSoFar()), std::vector<UINT>{0x500});
}

TEST_F(Messages, BlockedIdleThreadWakesOnAPostFromAnotherThread) {
    plat::UseTestClock(1000);  // so that the owner's wait can be seen blocked
    std::promise<HWND> made;
    std::promise<UINT> got;
    ThreadId id;
    std::thread owner([&] {
        // Set before the thread can block, since the test needs the id to watch for this
        // particular thread.
        id.Set();
        made.set_value(OrbexCreateWindow(Recorder, nullptr));
        OrbexMsg msg;
        OrbexGetMessage(&msg, nullptr, 0, 0);  // nothing there yet: blocks
        got.set_value(msg.message);
    });
    HWND window = made.get_future().get();
    // Makes sure the get is already blocked when the post comes. If the post came first, the get
    // would find it waiting and no wake-up would be tested.
    ASSERT_NE(testclock::AwaitBlocked("message", 0, id.Get()), 0u) << "the owner did not block";
    ASSERT_EQ(OrbexPostMessage(window, OrbexMsgUser + 5, 0, 0), 1);
    std::future<UINT> result = got.get_future();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), OrbexMsgUser + 5);
    owner.join();
}

TEST_F(Messages, SecondRangeOfWaitForMessageInCounts) {
    plat::UseTestClock(1000);
    HWND window = OrbexCreateWindow(Recorder, nullptr);
    OrbexPostMessage(window, 0x700, 0, 0);
    const plat::MonotonicTime start = plat::MonotonicNow();
    {
        testclock::StepsWhenBlocked steps("message", {milliseconds(30)});
        // 0x700 lies between the two ranges, so the wait has to run its full 30 ms.
        EXPECT_FALSE(plat::WaitForMessageIn(30, 0x600, 0x601, 0x800, 0x801));
        EXPECT_TRUE(steps.Done()) << "ended by a message in neither range";
    }
    EXPECT_EQ(Since(start), milliseconds(30));
    // Now the second range ends exactly at 0x700. The true answer shows that it is looked at and
    // that its upper end is included.
    EXPECT_TRUE(plat::WaitForMessageIn(0, 0x600, 0x601, 0x6FF, 0x700));
}

// A wait for "my messages or a condition" ends when the condition changes,
// also when the change and its WakeAll come between the test and the wait.
TEST_F(Messages, WakeListEndsTheWaitOfARegisteredThread) {
    plat::WakeList list;
    std::atomic<bool> condition{false};
    std::atomic<bool> registered{false};
    std::promise<bool> ended;
    std::thread waiter([&] {
        plat::WakeList::Registration registration(list);
        // Set only after the registration, so that the WakeAll below cannot run before the list
        // knows this thread.
        registered = true;
        while (!condition) plat::WaitForMessage(-1);
        ended.set_value(true);
    });
    while (!registered) std::this_thread::yield();
    // The condition has to change before the wake. The other way round, the waiter could wake,
    // still read false and go back into a wait that has no time limit.
    condition = true;
    list.WakeAll();
    std::future<bool> result = ended.get_future();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    waiter.join();

    // A wake given before the wait begins is kept for it.
    {
        // This time the test's own thread registers and wakes itself before it waits, so the wait
        // finds the kept wake and does not need its 10 seconds.
        plat::WakeList::Registration registration(list);
        list.WakeAll();
        EXPECT_TRUE(plat::WaitForMessage(10000));
    }
    EXPECT_FALSE(plat::WaitForMessage(0)) << "a wake is seen once";
}

// A wait for sent messages is not ended by posted messages or due ticks, and
// what follows it handles the sent message alone.
TEST_F(Messages, SentMessageWaitIgnoresPostedMessagesAndTicks) {
    plat::UseTestClock(1000);
    HWND window = OrbexCreateWindow(Recorder, nullptr);
    OrbexPostMessage(window, OrbexMsgUser, 1, 0);
    // The period of 10 ms makes a tick fall due in the middle of the 50 ms wait below.
    ASSERT_EQ(OrbexSetTimer(window, 7, 10, nullptr), 7u);
    const plat::MonotonicTime start = plat::MonotonicNow();
    {
        // The tick falls due 10 ms in; the wait blocks on until its 50 ms.
        testclock::StepsWhenBlocked steps("sent message", {milliseconds(10), milliseconds(39), milliseconds(1)});
        EXPECT_FALSE(plat::WaitForSentMessage(50)) << "a posted message or a tick ended the wait";
        EXPECT_TRUE(steps.Done());
    }
    EXPECT_EQ(Since(start), milliseconds(50));
    plat::UseRealClock();  // the rest waits with a limit in real time
    std::future<LRESULT> sent = std::async(std::launch::async, [window] {
        return OrbexSendMessage(window, OrbexMsgUser + 1, 5, 0);
    });
    ASSERT_TRUE(plat::WaitForSentMessage(static_cast<int>(std::chrono::milliseconds(kPatience).count())));
    // Runs the procedure on this thread and so releases the sender, which gets 5 * 2 = 10. The
    // count of 1 shows that the posted message and the due tick were not handled with it.
    EXPECT_EQ(plat::HandleSentMessages(), 1);
    ASSERT_EQ(sent.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(sent.get(), 10);
    EXPECT_EQ(MessagesOf(SeenSoFar()), std::vector<UINT>{OrbexMsgUser + 1}) << "the posted message and tick wait";
    OrbexKillTimer(window, 7);
}

TEST_F(Messages, SendAcrossThreadsRunsOnTheOwnerAndReturnsItsResult) {
    WindowThread other(Recorder);
    EXPECT_EQ(OrbexSendMessage(other.window(), OrbexMsgUser, 21, 0), 42);
    std::vector<Seen> all = SeenSoFar();
    // The records can be read straight after the send, because it returns only when the procedure
    // has finished on the other thread.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].thread, other.id());
}

TEST_F(Messages, SendOnTheOwnerThreadCallsTheProcedureDirectly) {
    HWND window = OrbexCreateWindow(Recorder, nullptr);
    // No loop runs between the send and its result, so the 8 can only come from a direct call of
    // the procedure.
    EXPECT_EQ(OrbexSendMessage(window, OrbexMsgUser, 4, 0), 8);
    EXPECT_EQ(SeenSoFar().size(), 1u);
    EXPECT_EQ(DispatchAllPending(), 0) << "nothing was queued";
}

// The other thread's procedure sends back to this thread's window while this
// thread is still waiting in its own send: neither may deadlock.
HWND mainWindow;
LRESULT SendsBack(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Only the inner message reaches Recorder, so one record is expected in the end. Each step
    // changes the value to show the path: 10 goes in, 11 is sent back, Recorder makes it 22, and
    // 23 is returned.
    if (message == OrbexMsgUser) return OrbexSendMessage(mainWindow, OrbexMsgUser + 1, wParam + 1, 0) + 1;
    return Recorder(window, message, wParam, lParam);
}

TEST_F(Messages, WaitingSenderHandlesMessagesSentToItself) {
    // Set before the other thread is sent anything, because SendsBack reads it there.
    mainWindow = OrbexCreateWindow(Recorder, nullptr);
    WindowThread other(SendsBack);
    EXPECT_EQ(OrbexSendMessage(other.window(), OrbexMsgUser, 10, 0), 23);  // (10 + 1) * 2 + 1
    std::vector<Seen> all = SeenSoFar();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].window, mainWindow);
    EXPECT_EQ(all[0].thread, std::this_thread::get_id());
}

TEST_F(Messages, SendersToAThreadThatEndsGetZero) {
    plat::UseTestClock(1000);  // so that the sender can be seen waiting
    std::promise<HWND> made;
    std::promise<void> leave;
    std::thread owner([&] {
        made.set_value(OrbexCreateWindow(Recorder, nullptr));
        // Keeps the thread and its window alive without handling messages, so the send stays
        // unanswered until the thread ends.
        leave.get_future().wait();  // never looks at its queue
    });
    HWND window = made.get_future().get();
    std::future<LRESULT> sent = std::async(std::launch::async, [window] {
        // Had the procedure run, the answer would be 100, so a 0 can only mean that the send was
        // given up.
        return OrbexSendMessage(window, OrbexMsgUser, 50, 0);
    });
    // Without this the thread might end before the send starts, and the test would only cover a
    // send to a window already gone, which gives 0 as well.
    ASSERT_NE(testclock::AwaitBlocked("send"), 0u) << "the send did not wait";
    leave.set_value();
    owner.join();
    ASSERT_EQ(sent.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(sent.get(), 0);
    EXPECT_TRUE(SeenSoFar().empty());
    EXPECT_EQ(OrbexIsWindow(window), 0) << "a window ends with its thread";
    EXPECT_EQ(OrbexPostMessage(window, OrbexMsgUser, 0, 0), 0);
}

TEST_F(Messages, SendersToAWindowDestroyedMeanwhileGetZero) {
    plat::UseTestClock(1000);  // so that the sender can be seen waiting
    HWND window = OrbexCreateWindow(Recorder, nullptr);
    std::future<LRESULT> sent = std::async(std::launch::async, [window] {
        return OrbexSendMessage(window, OrbexMsgUser, 50, 0);
    });
    ASSERT_NE(testclock::AwaitBlocked("send"), 0u) << "the send did not wait";
    // This thread owns the window and handles no messages before this call, so the sent message is
    // still waiting when the window goes. The destroy has to release the sender, or its future
    // would not become ready.
    ASSERT_EQ(OrbexDestroyWindow(window), 1);
    ASSERT_EQ(sent.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(sent.get(), 0);
    // Gives the sent message a chance to run if it were still queued, so that the check below
    // would notice it.
    DispatchAllPending();
    EXPECT_EQ(MessagesOf(SeenSoFar()), std::vector<UINT>{OrbexMsgDestroy}) << "the sent message never ran";
}

TEST_F(Messages, DestroyedWindowStopsBeingAWindowAndLosesItsMessages) {
    // The pointer is only stored and compared, not followed, so an arbitrary value will do.
    HWND window = OrbexCreateWindow(Recorder, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(OrbexGetWindowUserData(window), reinterpret_cast<void*>(0x1234));
    OrbexPostMessage(window, OrbexMsgUser, 1, 0);
    OrbexPostMessage(window, OrbexMsgUser, 2, 0);
    ASSERT_EQ(OrbexDestroyWindow(window), 1);
    // The destroy message has already been recorded without a dispatch: the procedure is called
    // before OrbexDestroyWindow returns.
    EXPECT_EQ(MessagesOf(SeenSoFar()), std::vector<UINT>{OrbexMsgDestroy});
    EXPECT_EQ(OrbexIsWindow(window), 0);
    EXPECT_EQ(OrbexGetWindowUserData(window), nullptr);
    EXPECT_EQ(OrbexPostMessage(window, OrbexMsgUser, 3, 0), 0);
    EXPECT_EQ(OrbexSendMessage(window, OrbexMsgUser, 3, 0), 0);
    EXPECT_EQ(OrbexDestroyWindow(window), 0);
    EXPECT_EQ(DispatchAllPending(), 0) << "messages queued before the destroy are dropped";
    // Still only the destroy message: neither the two earlier posts nor the calls on the dead
    // handle reached the procedure.
    EXPECT_EQ(SeenSoFar().size(), 1u);
}

TEST_F(Messages, ValuesThatNeverNamedAWindowAreNotWindows) {
    int notAWindow = 0;
    // A real, non-null address that was not handed out as a handle. The calls have to look it up
    // among the known windows instead of following it.
    HWND bogus = reinterpret_cast<HWND>(&notAWindow);
    EXPECT_EQ(OrbexIsWindow(nullptr), 0);
    EXPECT_EQ(OrbexIsWindow(bogus), 0);
    EXPECT_EQ(OrbexPostMessage(bogus, OrbexMsgUser, 0, 0), 0);
    EXPECT_EQ(OrbexSendMessage(bogus, OrbexMsgUser, 0, 0), 0);
    EXPECT_EQ(OrbexDestroyWindow(bogus), 0);
    OrbexMsg msg;
    EXPECT_EQ(OrbexGetMessage(&msg, bogus, 0, 0), -1) << "must not wait for a window that is not there";
    EXPECT_EQ(OrbexCreateWindow(nullptr, nullptr), nullptr);
}

TEST_F(Messages, DestroyFromAnotherThreadRunsTheDestroyOnTheOwner) {
    WindowThread other(Recorder);
    HWND window = other.window();
    // The destroy comes from a third thread, neither the owner nor the one running the test. After
    // the join it is complete, so the checks need no further waiting.
    std::thread destroyer([window] { EXPECT_EQ(OrbexDestroyWindow(window), 1); });
    destroyer.join();
    EXPECT_EQ(OrbexIsWindow(window), 0);
    std::vector<Seen> all = SeenSoFar();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].message, OrbexMsgDestroy);
    EXPECT_EQ(all[0].thread, other.id());
}

// How the windows of a record test end: each destroyed right after it is
// made, or all left to end with their thread.
enum class WindowsEnd { DestroyedOneByOne, WithTheirThread };

class WindowRecords : public testing::TestWithParam<std::pair<WindowsEnd, int>> {};

// Records are freed as windows end, while handles stay unique: no stale
// handle ever names a newer window, and none is a window any more.
TEST_P(WindowRecords, AreFreedAndTheirHandlesNeverComeBack) {
    const auto [end, count] = GetParam();
    // Compared with this rather than with 0, as earlier tests in the same process may have left
    // windows behind.
    const size_t before = plat::WindowRecordCount();
    std::vector<HWND> handles;
    size_t most = 0;
    // The init captures are needed because C++17 does not let a lambda capture structured bindings
    // directly. The vector and the maximum are written by this thread alone and read only after
    // the join, so they need no lock.
    std::thread owner([&, end = end, count = count] {
        for (int i = 0; i < count; ++i) {
            HWND window = OrbexCreateWindow(Recorder, nullptr);
            handles.push_back(window);
            most = std::max(most, plat::WindowRecordCount());
            if (end == WindowsEnd::DestroyedOneByOne) {
                ASSERT_EQ(OrbexDestroyWindow(window), 1);
            }
        }
    });
    owner.join();
    if (end == WindowsEnd::DestroyedOneByOne) {
        // With each window destroyed before the next is made, at most one record exists on top of
        // those counted before.
        EXPECT_LE(most, before + 1) << "destroyed records are held";
    }
    EXPECT_EQ(plat::WindowRecordCount(), before) << "records outlive their windows";
    // A set drops duplicates, so equal sizes mean that no two handles are the same.
    EXPECT_EQ(std::unordered_set<HWND>(handles.begin(), handles.end()).size(), handles.size())
        << "a handle was given out twice";
    for (HWND window : handles) ASSERT_EQ(OrbexIsWindow(window), 0);
    // Made when all earlier records are gone, so a handle built from a reused address or slot
    // would match an old one here.
    HWND fresh = OrbexCreateWindow(Recorder, nullptr);
    EXPECT_EQ(std::count(handles.begin(), handles.end(), fresh), 0);
    EXPECT_EQ(OrbexPostMessage(handles.back(), OrbexMsgUser, 0, 0), 0);
    EXPECT_EQ(OrbexSendMessage(handles.back(), OrbexMsgUser, 0, 0), 0);
    EXPECT_EQ(DispatchAllPending(), 0) << "a stale handle reached the new window";
}

INSTANTIATE_TEST_SUITE_P(Messages, WindowRecords,
                         testing::Values(std::pair{WindowsEnd::DestroyedOneByOne, 100000},
                                         std::pair{WindowsEnd::WithTheirThread, 10000}));

// Handles handed one by one to this thread, which posts, sends, looks up and
// destroys each while its owner, told the handle is taken, destroys it too:
// every call answers sanely and nothing touches a freed record (the sanitizer
// builds check that).
TEST_F(Messages, CallsOnAWindowDestroyedByItsOwnerMeanwhileAreHarmless) {
    constexpr int kWindows = 5000;
    const size_t before = plat::WindowRecordCount();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<HWND> inbox;  // a null handle ends the run
    int taken = 0;
    std::atomic<int> destroyed{0};
    std::thread owner([&] {
        // Runs one pass more than there are windows; the last one hands over the null handle that
        // ends both loops.
        for (int i = 0; i <= kWindows; ++i) {
            HWND window = i < kWindows ? OrbexCreateWindow(Recorder, nullptr) : nullptr;
            std::unique_lock<std::mutex> lock(mutex);
            inbox.push_back(window);
            changed.notify_all();
            if (window == nullptr) break;
            // Waits until this very handle has been taken: for i = 0 until taken is 1. From then
            // on the destroy below overlaps with the other thread's calls.
            changed.wait(lock, [&] { return taken > i; });
            lock.unlock();
            OrbexMsg msg;
            OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekNoRemove);  // handles what was sent so far
            // Adds up the results, 1 for each destroy that succeeded, so a destroy that failed
            // would leave the total short of kWindows.
            destroyed += OrbexDestroyWindow(window);
        }
        DispatchAllPending();
    });
    for (;;) {
        HWND window;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return !inbox.empty(); });
            window = inbox.front();
            inbox.pop_front();
            // Counting under the lock releases the owner, so the calls below may meet the window
            // before, during or after its destruction.
            ++taken;
            changed.notify_all();
        }
        if (window == nullptr) break;
        int posted = OrbexPostMessage(window, OrbexMsgUser, 1, 0);
        EXPECT_TRUE(posted == 0 || posted == 1) << posted;
        // The answer is 3 * 2 = 6 if the owner handled the message in time, and 0 if the window
        // went first.
        LRESULT result = OrbexSendMessage(window, OrbexMsgUser, 3, 0);
        EXPECT_TRUE(result == 0 || result == 6) << result;
        int isWindow = OrbexIsWindow(window);
        EXPECT_TRUE(isWindow == 0 || isWindow == 1) << isWindow;
        // Null either way: the window was made without user data, and a destroyed one reports null
        // too.
        EXPECT_EQ(OrbexGetWindowUserData(window), nullptr);
        // The results are not checked, since setting or killing a timer may rightly succeed or
        // fail depending on how far the owner is.
        OrbexSetTimer(window, 1, 1000, nullptr);
        OrbexKillTimer(window, 1);
        // No destroy from here: it is a send to the owner, which is not
        // handling messages while it waits for this thread, and would block.
    }
    owner.join();
    EXPECT_EQ(destroyed.load(), kWindows) << "each window is destroyed exactly once";
    EXPECT_EQ(plat::WindowRecordCount(), before);
}

// ---- Timers -----------------------------------------------------------------

// Each tick comes when the clock reaches its due time, never a millisecond
// early: the getter blocks on until then, and the tick's time stamp is the
// due time.
TEST_F(Timers, ThreadTimerTicksThroughGetAndDispatch) {
    plat::UseTestClock(1000);
    // A null window with id 0 asks for a new thread timer, and the returned id is the one to kill
    // it with.
    uintptr_t id = OrbexSetTimer(nullptr, 0, 20, CountTick);
    ASSERT_NE(id, 0u);
    EXPECT_LE(id, 0xFFFFu) << "callers keep timer ids in 16 bits";
    const uint64_t start = plat::MonotonicMs();
    OrbexMsg msg;
    for (int tick = 1; tick <= 10; ++tick) {
        testclock::StepsWhenBlocked steps("message", {milliseconds(19), milliseconds(1)});
        ASSERT_EQ(OrbexGetMessage(&msg, nullptr, 0, 0), 1);
        ASSERT_TRUE(steps.Done()) << "tick " << tick << " came early";
        EXPECT_EQ(msg.message, OrbexMsgTimer);
        EXPECT_EQ(msg.wParam, id);
        // The message carries the callback in lParam, which is how the dispatch gets to CountTick
        // without a window.
        EXPECT_EQ(msg.lParam, reinterpret_cast<LPARAM>(&CountTick));
        // The first tick is stamped start + 20 and the tenth start + 200. The cast is needed
        // because the stamp has 32 bits while the clock value has 64.
        EXPECT_EQ(msg.time, static_cast<uint32_t>(start + 20u * static_cast<unsigned>(tick)));
        OrbexDispatchMessage(&msg);
    }
    ASSERT_EQ(ticks.size(), 10u);
    EXPECT_EQ(ticks[0].window, nullptr);
    EXPECT_EQ(ticks[0].message, OrbexMsgTimer);
    EXPECT_EQ(ticks[0].id, id);
    EXPECT_EQ(ticks[9].time, static_cast<uint32_t>(start + 200));
    EXPECT_EQ(OrbexKillTimer(nullptr, id), 1);
    EXPECT_EQ(OrbexKillTimer(nullptr, id), 0);
    // Three periods go by, so a timer that was still alive would have a tick due.
    plat::AdvanceTestClockMs(60);
    EXPECT_FALSE(plat::WaitForMessage(0)) << "a killed timer ticks no more";
}

// Fifteen periods missed make one tick, and the next comes on the timer's
// own beat: 320 ms after the start, not a period after the late tick.
TEST_F(Timers, MissedTicksDoNotPileUp) {
    plat::UseTestClock(1000);
    uintptr_t id = OrbexSetTimer(nullptr, 0, 20, CountTick);
    ASSERT_NE(id, 0u);
    plat::AdvanceTestClockMs(305);  // 15 periods and a quarter
    OrbexMsg msg;
    EXPECT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove), 1);
    EXPECT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove), 0) << "missed ticks piled up";
    // Brings the clock to 319 ms, one short of the sixteenth beat at 16 * 20 = 320.
    plat::AdvanceTestClockMs(14);
    EXPECT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove), 0) << "the next tick came early";
    plat::AdvanceTestClockMs(1);
    EXPECT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove), 1) << "the next tick is off its beat";
    EXPECT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove), 0);
    OrbexKillTimer(nullptr, id);
}

TEST_F(Timers, TickTakenBeforeKillCallsNothing) {
    uintptr_t id = OrbexSetTimer(nullptr, 0, 10, CountTick);
    OrbexMsg msg;
    ASSERT_EQ(OrbexGetMessage(&msg, nullptr, 0, 0), 1);
    OrbexKillTimer(nullptr, id);
    // The message still holds the callback's address, so the dispatch has to check that the timer
    // exists before it calls anything.
    OrbexDispatchMessage(&msg);
    EXPECT_TRUE(ticks.empty());
}

TEST_F(Timers, SettingAnExistingThreadTimerRestartsIt) {
    plat::UseTestClock(1000);
    uintptr_t id = OrbexSetTimer(nullptr, 0, 1000000, CountTick);
    ASSERT_NE(id, 0u);
    // Stops 5 ms before the first due time, so that the restart can be told from the old schedule:
    // the new tick is due at 999995 + 10 = 1000005.
    plat::AdvanceTestClockMs(999995);
    EXPECT_EQ(OrbexSetTimer(nullptr, id, 10, CountTick), id);
    uintptr_t other = OrbexSetTimer(nullptr, 0, 1000000, CountTick);
    EXPECT_NE(other, id);
    OrbexMsg msg;
    // Now at 1000004, past the old due time of 1000000 but 1 ms short of the new one.
    plat::AdvanceTestClockMs(9);
    EXPECT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekNoRemove), 0)
        << "the restart kept the old due time, or ticked early";
    plat::AdvanceTestClockMs(1);
    ASSERT_EQ(OrbexGetMessage(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.wParam, id) << "the restarted timer ticks at its new period";
    OrbexKillTimer(nullptr, id);
    OrbexKillTimer(nullptr, other);
}

TEST_F(Timers, WindowTimerWithoutProcedureGoesToTheWindow) {
    HWND window = OrbexCreateWindow(Recorder, nullptr);
    // Id 0 is refused here, whereas a thread timer set with 0 is given a new id.
    ASSERT_EQ(OrbexSetTimer(window, 0, 10, nullptr), 0u) << "a window timer needs its own id";
    ASSERT_EQ(OrbexSetTimer(window, 77, 10, nullptr), 77u);
    OrbexMsg msg;
    ASSERT_EQ(OrbexGetMessage(&msg, window, OrbexMsgTimer, OrbexMsgTimer), 1);
    EXPECT_EQ(msg.window, window);
    // Without a callback the tick goes to the window's procedure, with the timer id in wParam.
    OrbexDispatchMessage(&msg);
    std::vector<Seen> all = SeenSoFar();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].message, OrbexMsgTimer);
    EXPECT_EQ(all[0].wParam, 77u);
    EXPECT_EQ(OrbexDestroyWindow(window), 1);
    EXPECT_EQ(OrbexKillTimer(window, 77), 0) << "destroying a window ends its timers";
}

TEST_F(Timers, PumpInsideAHandlerKeepsTicksFlowing) {
    // As a presenter does while its box is up.
    plat::UseTestClock(1000);
    static std::vector<Tick>* tickLog = &ticks;
    HWND window = OrbexCreateWindow(
        [](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
            if (message != OrbexMsgUser) return 0;
            while (tickLog->size() < 3) OrbexPumpMessages(-1);
            // Reached only after three ticks have been counted, so the 1 returned by the dispatch
            // shows that the nested pump ended.
            return 1;
        },
        nullptr);
    uintptr_t id = OrbexSetTimer(nullptr, 0, 20, CountTick);
    OrbexPostMessage(window, OrbexMsgUser, 0, 0);
    OrbexMsg msg;
    // The clock has not moved yet, so no tick is due, and the filter picks exactly the posted
    // message.
    ASSERT_EQ(OrbexGetMessage(&msg, window, OrbexMsgUser, OrbexMsgUser), 1);
    // Has to exist before the dispatch, which does not return until all three ticks have come.
    // Each step of 20 ms makes one tick due while the pump inside the handler is blocked.
    testclock::StepsWhenBlocked steps("message", {milliseconds(20), milliseconds(20), milliseconds(20)});
    EXPECT_EQ(OrbexDispatchMessage(&msg), 1);
    EXPECT_TRUE(steps.Done());
    EXPECT_EQ(ticks.size(), 3u);
    OrbexKillTimer(nullptr, id);
}

}  // namespace
