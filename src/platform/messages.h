// What the core needs of the message layer beyond the public calls of
// orbex_host.h: handle one pending message, and wait for one without spinning.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "orbex_host.h"

namespace plat {

// A thread's wake-up: Wake makes that thread's current or next WaitForMessage
// return true at once, as a message would. Waits for "a message of mine, or a
// condition another thread changes" hold one for the wait's duration (through
// WakeList) so that they never poll.
struct ThreadWaker;
std::shared_ptr<ThreadWaker> CurrentThreadWaker();
void Wake(ThreadWaker& waker);

// The threads waiting on one condition. A waiter registers (Registration),
// tests the condition, and waits in WaitForMessage; whoever changes the
// condition calls WakeAll afterwards. A wake that comes between the test and
// the wait is kept, so none is lost. Any thread; a leaf lock.
class WakeList {
public:
    class Registration {
    public:
        explicit Registration(WakeList& list);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        WakeList& list_;
        std::shared_ptr<ThreadWaker> waker_;
    };
    void WakeAll();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ThreadWaker>> waiters_;
};

// Takes one pending message of the calling thread in [first, last] (0, 0 =
// any), translates and dispatches it. True when one was handled.
bool PumpOneMessage(UINT first = 0, UINT last = 0);
// Blocks until a message (or a due timer) is there for the calling thread, or
// timeoutMs passes (negative: no limit). True when something is waiting. With
// a range it waits for a message in [first, last] only, as PumpOneMessage
// takes it. A pending quit is left alone by both, for the outer loop. A Wake
// of this thread (see ThreadWaker) also ends the wait, with true.
bool WaitForMessage(int timeoutMs, UINT first = 0, UINT last = 0);
// The same for a message in either of two ranges.
bool WaitForMessageIn(int timeoutMs, UINT first, UINT last, UINT first2, UINT last2);
// The number of window records held in memory: live windows, and destroyed
// ones still referenced for the moment. Not exported; for tests.
size_t WindowRecordCount();

// Handles the messages other threads have sent to the calling thread, and
// nothing else. The number handled.
int HandleSentMessages();
// Blocks until another thread sends the calling thread a message, a Wake of
// this thread comes, or timeoutMs passes (negative: no limit); posted messages
// and timers do not end it. Handles nothing itself. True unless timed out.
bool WaitForSentMessage(int timeoutMs);

}  // namespace plat
