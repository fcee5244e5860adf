// Windows, per-thread message queues, sent messages and timers.
//
// Every thread that touches the message layer gets a queue record, shared
// between the thread (through a thread_local holder) and the windows it owns.
// A queue's mutex guards everything in it; a thread waits for work on its own
// queue's condition variable, with a deadline at the next due timer, so an idle
// thread never polls. No code path holds two queue mutexes at once. Due times
// and deadlines are of the platform's monotonic clock and the waits are its
// timed waits (plat::ClockWait), so that the test clock drives timers too.
//
// A window's handle is a serial number, not the address of its record, and is
// never given out again: a stale handle can never name a newer window. The
// registry maps the handles of windows not yet dead to their records, held by
// shared pointer so that a caller that has looked one up may go on using it
// while another thread destroys the window; a record is freed once the window
// is destroyed (or its thread ends) and the last such caller lets go. Any
// other value, a destroyed window's handle too, is simply not in the registry.
#include "platform/messages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/reset.h"

namespace {

using Clock = std::chrono::steady_clock;  // plat::MonotonicTime is its time point

enum WindowState : int { WindowLive, WindowDestroying, WindowDead };

struct ThreadQueue;

// A message sent from another thread; it lives on the sender's stack until done.
struct SentMessage {
    std::shared_ptr<OrbexWindowRec> record;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<ThreadQueue> sender;
    LRESULT result = 0;
    bool done = false;  // guarded by the sender's queue mutex
};

struct Timer {
    HWND window;  // null for a thread timer
    uintptr_t id;
    Clock::duration period;
    OrbexTimerProc proc;
    Clock::time_point due;
};

struct PostedMessage {
    OrbexMsg msg;
    uint64_t serial;
};

struct ThreadQueue {
    std::mutex mutex;
    std::condition_variable wake;
    bool open = true;  // false once the thread has ended
    std::deque<PostedMessage> posted;
    std::deque<SentMessage*> sent;
    std::vector<Timer> timers;
    std::unordered_set<HWND> windows;  // those not yet dead; their messages are deliverable
    bool quitPending = false;
    int quitCode = 0;
    uint64_t lastSerial = 0;
    bool woken = false;  // a Wake not yet seen by a wait
};

}  // namespace

namespace {

// The number of window records in memory, for WindowRecordCount.
std::atomic<size_t> recordCount{0};

struct Counted {
    Counted() { recordCount.fetch_add(1, std::memory_order_relaxed); }
    ~Counted() { recordCount.fetch_sub(1, std::memory_order_relaxed); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

}  // namespace

struct OrbexWindowRec {
    HWND handle;
    OrbexWindowProc proc;
    void* userData;
    std::shared_ptr<ThreadQueue> queue;  // the owner thread's
    std::atomic<int> state{WindowLive};
    Counted counted;
};

namespace {

constexpr UINT kMinTimerMs = 10;
constexpr uintptr_t kMaxThreadTimerId = 0xFFFF;  // callers may keep ids in 16 bits

// What a peek or a wait looks for.
struct Filter {
    HWND window = nullptr;
    UINT first = 0;
    UINT last = 0;
    UINT first2 = 0;  // a second range, when not 0..0
    UINT last2 = 0;
    bool quitToo = true;  // false: a pending quit is left for the outer loop
    bool sentOnly = false;  // only a sent message counts; posted ones and timers wait
    uint64_t serialLimit = std::numeric_limits<uint64_t>::max();  // posted no later than this
    Clock::time_point dueLimit = Clock::time_point::max();        // timers due no later than this
};

using WindowPtr = std::shared_ptr<OrbexWindowRec>;

struct Registry {
    std::mutex mutex;
    std::unordered_map<HWND, WindowPtr> records;  // windows live or being destroyed
    uintptr_t lastHandle = 0;
};

// Deliberately never destroyed: threads may still look handles up during exit.
Registry& Windows() {
    static Registry* registry = new Registry;
    return *registry;
}

std::atomic<uintptr_t> nextThreadTimerId{0};

// Ends the queue of a thread that is going away (see the holder below).
void CloseQueue(ThreadQueue& queue);

struct CurrentQueue {
    std::shared_ptr<ThreadQueue> queue;
    ~CurrentQueue() {
        if (queue) CloseQueue(*queue);
    }
};
thread_local CurrentQueue current;

const std::shared_ptr<ThreadQueue>& MyQueue() {
    if (!current.queue) current.queue = std::make_shared<ThreadQueue>();
    return current.queue;
}

uint32_t Stamp() { return static_cast<uint32_t>(plat::MonotonicMs()); }

// The record behind a handle, or null when the value names no window (any
// more). Any thread; takes the registry mutex.
WindowPtr Lookup(HWND window) {
    if (window == nullptr) return nullptr;
    Registry& registry = Windows();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.records.find(window);
    return found != registry.records.end() ? found->second : nullptr;
}

bool Deliverable(const OrbexWindowRec& record) { return record.state.load() != WindowDead; }

WindowPtr LiveWindow(HWND window) {
    WindowPtr record = Lookup(window);
    return record != nullptr && Deliverable(*record) ? record : nullptr;
}

// Whether window is a not yet dead window of queue. Caller holds the queue mutex.
bool Deliverable(const ThreadQueue& queue, HWND window) { return queue.windows.count(window) != 0; }

bool OwnedByCaller(const OrbexWindowRec& record) { return current.queue.get() == record.queue.get(); }

bool InRange(const Filter& filter, UINT message) {
    if (filter.first == 0 && filter.last == 0) return true;
    if (message >= filter.first && message <= filter.last) return true;
    return (filter.first2 != 0 || filter.last2 != 0) && message >= filter.first2 && message <= filter.last2;
}

bool Admits(const Filter& filter, HWND window, UINT message) {
    if (filter.window != nullptr && filter.window != window) return false;
    if (!filter.quitToo && message == OrbexMsgQuit) return false;
    return InRange(filter, message);
}

// Marks a sent message handled and wakes its sender; the message may vanish
// as soon as the sender's mutex is released.
void Complete(SentMessage* sent, LRESULT result) {
    std::shared_ptr<ThreadQueue> sender = sent->sender;
    std::lock_guard<std::mutex> lock(sender->mutex);
    sent->result = result;
    sent->done = true;
    sender->wake.notify_all();
}

// Handles the messages other threads have sent to this thread's windows.
int HandleSentMessages(ThreadQueue& queue) {
    int handled = 0;
    for (;;) {
        SentMessage* sent;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            if (queue.sent.empty()) return handled;
            sent = queue.sent.front();
            queue.sent.pop_front();
        }
        const OrbexWindowRec& record = *sent->record;
        LRESULT result = Deliverable(record) ? record.proc(record.handle, sent->message, sent->wParam, sent->lParam) : 0;
        Complete(sent, result);
        ++handled;
    }
}

// The first admitted posted message; messages of dead windows are dropped on
// the way. Caller holds the queue mutex.
bool TakePosted(ThreadQueue& queue, const Filter& filter, bool remove, OrbexMsg* out) {
    for (auto it = queue.posted.begin(); it != queue.posted.end();) {
        if (it->serial > filter.serialLimit) return false;
        HWND window = it->msg.window;
        if (window != nullptr && !Deliverable(queue, window)) {
            it = queue.posted.erase(it);
            continue;
        }
        if (Admits(filter, window, it->msg.message)) {
            *out = it->msg;
            if (remove) queue.posted.erase(it);
            return true;
        }
        ++it;
    }
    return false;
}

bool TakeQuit(ThreadQueue& queue, const Filter& filter, bool remove, OrbexMsg* out) {
    if (!queue.quitPending || !Admits(filter, nullptr, OrbexMsgQuit)) return false;
    *out = OrbexMsg{nullptr, OrbexMsgQuit, static_cast<WPARAM>(queue.quitCode), 0, Stamp()};
    if (remove) queue.quitPending = false;
    return true;
}

// Caller holds the queue mutex.
bool TimerAdmitted(const ThreadQueue& queue, const Timer& timer, const Filter& filter) {
    if (timer.window != nullptr && !Deliverable(queue, timer.window)) return false;
    return timer.due <= filter.dueLimit && Admits(filter, timer.window, OrbexMsgTimer);
}

// The next due time after now on the timer's own beat: missed ticks are not
// made up, so at most one tick of a timer is ever pending.
void Reschedule(Timer& timer, Clock::time_point now) {
    timer.due += timer.period;
    if (timer.due <= now) timer.due += ((now - timer.due) / timer.period + 1) * timer.period;
}

// A tick of the earliest due admitted timer. Caller holds the queue mutex.
bool TakeTimer(ThreadQueue& queue, const Filter& filter, bool remove, Clock::time_point now, OrbexMsg* out) {
    Timer* earliest = nullptr;
    for (Timer& timer : queue.timers) {
        if (timer.due > now || !TimerAdmitted(queue, timer, filter)) continue;
        if (earliest == nullptr || timer.due < earliest->due) earliest = &timer;
    }
    if (earliest == nullptr) return false;
    *out = OrbexMsg{earliest->window, OrbexMsgTimer, earliest->id, reinterpret_cast<LPARAM>(earliest->proc), Stamp()};
    if (remove) Reschedule(*earliest, now);
    return true;
}

// Posted messages first, then the quit, then timer ticks. Caller holds the mutex.
bool TakeLocked(ThreadQueue& queue, const Filter& filter, bool remove, OrbexMsg* out) {
    return TakePosted(queue, filter, remove, out) || TakeQuit(queue, filter, remove, out) ||
           TakeTimer(queue, filter, remove, plat::MonotonicNow(), out);
}

bool Peek(ThreadQueue& queue, const Filter& filter, bool remove, OrbexMsg* out) {
    HandleSentMessages(queue);
    std::lock_guard<std::mutex> lock(queue.mutex);
    return TakeLocked(queue, filter, remove, out);
}

// True when a wait should end: a sent message, an admitted message or tick, or
// a window filter that no longer names a window of this thread. Caller holds
// the mutex.
bool Ready(ThreadQueue& queue, const Filter& filter) {
    if (!queue.sent.empty()) return true;
    if (filter.sentOnly) return false;
    if (filter.window != nullptr && !Deliverable(queue, filter.window)) return true;
    OrbexMsg scratch;
    return TakeLocked(queue, filter, false, &scratch);
}

std::optional<Clock::time_point> NextDue(const ThreadQueue& queue, const Filter& filter) {
    std::optional<Clock::time_point> next;
    if (filter.sentOnly) return next;
    for (const Timer& timer : queue.timers) {
        if (!TimerAdmitted(queue, timer, filter)) continue;
        if (!next || timer.due < *next) next = timer.due;
    }
    return next;
}

// Blocks until Ready or the deadline; true when ready. wakeable: a Wake of
// the thread ends the wait too (the core's own waits; an application's
// GetMessage is not woken by the library). what names the wait for tests.
bool Wait(ThreadQueue& queue, const Filter& filter, std::optional<Clock::time_point> deadline,
          bool wakeable = false, const char* what = "message") {
    plat::ClockWait wait(queue.mutex, queue.wake, what);
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        if (wakeable && queue.woken) {
            queue.woken = false;
            return true;
        }
        if (Ready(queue, filter)) return true;
        if (deadline && plat::MonotonicNow() >= *deadline) return false;
        std::optional<Clock::time_point> until = NextDue(queue, filter);
        if (deadline && (!until || *deadline < *until)) until = deadline;
        wait.Wait(lock, until);
    }
}

std::optional<Clock::time_point> DeadlineAfter(int timeoutMs) {
    if (timeoutMs < 0) return std::nullopt;
    return plat::MonotonicNow() + std::chrono::milliseconds(timeoutMs);
}

// Hands a message to another thread's window and waits for its result, going
// on with messages sent to this thread meanwhile. 0 if the owner has ended.
LRESULT SendAcross(const WindowPtr& record, UINT message, WPARAM wParam, LPARAM lParam) {
    const std::shared_ptr<ThreadQueue>& me = MyQueue();
    SentMessage sent{record, message, wParam, lParam, me};
    {
        ThreadQueue& owner = *record->queue;
        std::lock_guard<std::mutex> lock(owner.mutex);
        if (!Deliverable(owner, record->handle)) return 0;
        owner.sent.push_back(&sent);
        owner.wake.notify_all();
    }
    plat::ClockWait wait(me->mutex, me->wake, "send");
    std::unique_lock<std::mutex> lock(me->mutex);
    while (!sent.done) {
        if (!me->sent.empty()) {
            lock.unlock();
            HandleSentMessages(*me);
            lock.lock();
            continue;
        }
        wait.Wait(lock, std::nullopt);
    }
    return sent.result;
}

// Takes a dead window out of the registry, and out of its owner's queue: its
// timers, its posted messages and the messages still waiting to be sent to it
// (their senders get 0). Any thread; takes the registry mutex, then the queue's.
void Forget(const WindowPtr& record) {
    const HWND window = record->handle;
    {
        Registry& registry = Windows();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.records.erase(window);
    }
    std::vector<SentMessage*> cancelled;
    ThreadQueue& owner = *record->queue;
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        owner.windows.erase(window);
        std::erase_if(owner.timers, [window](const Timer& t) { return t.window == window; });
        std::erase_if(owner.posted, [window](const PostedMessage& p) { return p.msg.window == window; });
        for (auto it = owner.sent.begin(); it != owner.sent.end();) {
            if ((*it)->record == record) {
                cancelled.push_back(*it);
                it = owner.sent.erase(it);
            } else {
                ++it;
            }
        }
        owner.wake.notify_all();
    }
    for (SentMessage* sent : cancelled) Complete(sent, 0);
}

// The ending thread, from its thread_local holder; takes the queue mutex,
// then the registry's.
void CloseQueue(ThreadQueue& queue) {
    std::deque<SentMessage*> pending;
    std::unordered_set<HWND> windows;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.open = false;
        pending.swap(queue.sent);
        windows.swap(queue.windows);
        queue.posted.clear();
        queue.timers.clear();
        queue.quitPending = false;
    }
    std::vector<WindowPtr> dead;  // freed here, outside the registry mutex
    {
        Registry& registry = Windows();
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (HWND window : windows) {
            auto found = registry.records.find(window);
            if (found == registry.records.end()) continue;
            found->second->state.store(WindowDead);
            dead.push_back(std::move(found->second));
            registry.records.erase(found);
        }
    }
    for (SentMessage* sent : pending) Complete(sent, 0);
}

// window: null for a thread message, else a window of queue, checked here
// under the mutex so that nothing is queued for a window already forgotten.
bool Enqueue(ThreadQueue& queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (!queue.open || (window != nullptr && !Deliverable(queue, window))) return false;
    queue.posted.push_back({OrbexMsg{window, message, wParam, lParam, Stamp()}, ++queue.lastSerial});
    queue.wake.notify_all();
    return true;
}

Clock::duration TimerPeriod(UINT periodMs) { return std::chrono::milliseconds(std::max(periodMs, kMinTimerMs)); }

Timer* FindTimer(ThreadQueue& queue, HWND window, uintptr_t id) {
    for (Timer& timer : queue.timers)
        if (timer.window == window && timer.id == id) return &timer;
    return nullptr;
}

// Starts or restarts the timer (window, id) in queue. Caller holds the mutex.
void PutTimer(ThreadQueue& queue, HWND window, uintptr_t id, UINT periodMs, OrbexTimerProc proc) {
    Clock::duration period = TimerPeriod(periodMs);
    Timer fresh{window, id, period, proc, plat::MonotonicNow() + period};
    if (Timer* existing = FindTimer(queue, window, id))
        *existing = fresh;
    else
        queue.timers.push_back(fresh);
    queue.wake.notify_all();
}

// An identifier in 1..0xFFFF that no thread timer of queue uses, 0 if none is
// left. Caller holds the mutex.
uintptr_t NewThreadTimerId(ThreadQueue& queue) {
    for (uintptr_t tries = 0; tries < kMaxThreadTimerId; ++tries) {
        uintptr_t id = nextThreadTimerId.fetch_add(1) % kMaxThreadTimerId + 1;
        if (FindTimer(queue, nullptr, id) == nullptr) return id;
    }
    return 0;
}

uintptr_t SetThreadTimer(uintptr_t timerId, UINT periodMs, OrbexTimerProc proc) {
    ThreadQueue& queue = *MyQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    uintptr_t id = timerId;
    if (id == 0 || FindTimer(queue, nullptr, id) == nullptr) id = NewThreadTimerId(queue);
    if (id != 0) PutTimer(queue, nullptr, id, periodMs, proc);
    return id;
}

uintptr_t SetWindowTimer(HWND window, uintptr_t timerId, UINT periodMs, OrbexTimerProc proc) {
    WindowPtr record = LiveWindow(window);
    if (record == nullptr || timerId == 0) return 0;
    ThreadQueue& owner = *record->queue;
    std::lock_guard<std::mutex> lock(owner.mutex);
    if (!Deliverable(owner, window)) return 0;
    PutTimer(owner, window, timerId, periodMs, proc);
    return timerId;
}

// A timer procedure is called only for a timer that still runs with it, so a
// tick taken before KillTimer, or a forged timer message, calls nothing.
bool TimerStillRuns(const OrbexMsg& msg) {
    ThreadQueue& queue = *MyQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    Timer* timer = FindTimer(queue, msg.window, msg.wParam);
    return timer != nullptr && reinterpret_cast<LPARAM>(timer->proc) == msg.lParam;
}

}  // namespace

namespace plat {

bool PumpOneMessage(UINT first, UINT last) {
    ThreadQueue& queue = *MyQueue();
    Filter filter;
    filter.first = first;
    filter.last = last;
    filter.quitToo = false;
    int sent = HandleSentMessages(queue);
    OrbexMsg msg;
    if (!Peek(queue, filter, true, &msg)) return sent > 0;
    OrbexTranslateMessage(&msg);
    OrbexDispatchMessage(&msg);
    return true;
}

bool WaitForMessage(int timeoutMs, UINT first, UINT last) { return WaitForMessageIn(timeoutMs, first, last, 0, 0); }

bool WaitForMessageIn(int timeoutMs, UINT first, UINT last, UINT first2, UINT last2) {
    Filter filter;
    filter.first = first;
    filter.last = last;
    filter.first2 = first2;
    filter.last2 = last2;
    filter.quitToo = false;
    return Wait(*MyQueue(), filter, DeadlineAfter(timeoutMs), true);
}

size_t WindowRecordCount() { return recordCount.load(std::memory_order_relaxed); }

// As if the calling thread had ended and a new one had begun in its place.
void ResetThreadMessagesForTests() {
    if (!current.queue) return;
    CloseQueue(*current.queue);
    current.queue.reset();
}

int HandleSentMessages() { return HandleSentMessages(*MyQueue()); }

bool WaitForSentMessage(int timeoutMs) {
    Filter filter;
    filter.sentOnly = true;
    return Wait(*MyQueue(), filter, DeadlineAfter(timeoutMs), true, "sent message");
}

struct ThreadWaker {
    std::weak_ptr<ThreadQueue> queue;
};

std::shared_ptr<ThreadWaker> CurrentThreadWaker() { return std::make_shared<ThreadWaker>(ThreadWaker{MyQueue()}); }

void Wake(ThreadWaker& waker) {
    std::shared_ptr<ThreadQueue> queue = waker.queue.lock();
    if (!queue) return;
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->woken = true;
    queue->wake.notify_all();
}

WakeList::Registration::Registration(WakeList& list) : list_(list), waker_(CurrentThreadWaker()) {
    std::lock_guard<std::mutex> lock(list_.mutex_);
    list_.waiters_.push_back(waker_);
}

WakeList::Registration::~Registration() {
    std::lock_guard<std::mutex> lock(list_.mutex_);
    std::erase(list_.waiters_, waker_);
}

void WakeList::WakeAll() {
    std::vector<std::shared_ptr<ThreadWaker>> waiters;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiters = waiters_;
    }
    for (const std::shared_ptr<ThreadWaker>& waker : waiters) Wake(*waker);
}

}  // namespace plat

extern "C" {

ORBEX_API HWND OrbexCreateWindow(OrbexWindowProc proc, void* userData) {
    if (proc == nullptr) return nullptr;
    const std::shared_ptr<ThreadQueue>& queue = MyQueue();
    HWND window;
    {
        Registry& registry = Windows();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (registry.lastHandle == std::numeric_limits<uintptr_t>::max()) return nullptr;  // none left
        window = reinterpret_cast<HWND>(++registry.lastHandle);
        registry.records.emplace(window, std::shared_ptr<OrbexWindowRec>(new OrbexWindowRec{window, proc, userData, queue}));
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->windows.insert(window);
    return window;
}

ORBEX_API int OrbexDestroyWindow(HWND window) {
    WindowPtr record = Lookup(window);
    if (record == nullptr) return 0;
    int expected = WindowLive;
    if (!record->state.compare_exchange_strong(expected, WindowDestroying)) return 0;
    if (OwnedByCaller(*record))
        record->proc(window, OrbexMsgDestroy, 0, 0);
    else
        SendAcross(record, OrbexMsgDestroy, 0, 0);
    record->state.store(WindowDead);
    Forget(record);
    return 1;
}

ORBEX_API int OrbexIsWindow(HWND window) { return LiveWindow(window) != nullptr ? 1 : 0; }

ORBEX_API void* OrbexGetWindowUserData(HWND window) {
    WindowPtr record = LiveWindow(window);
    return record != nullptr ? record->userData : nullptr;
}

ORBEX_API int OrbexPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr record = LiveWindow(window);
    if (record == nullptr) return 0;
    return Enqueue(*record->queue, window, message, wParam, lParam) ? 1 : 0;
}

ORBEX_API int OrbexPostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return Enqueue(*MyQueue(), nullptr, message, wParam, lParam) ? 1 : 0;
}

ORBEX_API LRESULT OrbexSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr record = LiveWindow(window);
    if (record == nullptr) return 0;
    if (OwnedByCaller(*record)) return record->proc(window, message, wParam, lParam);
    return SendAcross(record, message, wParam, lParam);
}

ORBEX_API int OrbexPeekMessage(OrbexMsg* msg, HWND window, UINT first, UINT last, UINT flags) {
    if (msg == nullptr) return 0;
    Filter filter;
    filter.window = window;
    filter.first = first;
    filter.last = last;
    return Peek(*MyQueue(), filter, (flags & OrbexPeekRemove) != 0, msg) ? 1 : 0;
}

ORBEX_API int OrbexGetMessage(OrbexMsg* msg, HWND window, UINT first, UINT last) {
    if (msg == nullptr) return -1;
    Filter filter;
    filter.window = window;
    filter.first = first;
    filter.last = last;
    ThreadQueue& queue = *MyQueue();
    for (;;) {
        if (Peek(queue, filter, true, msg)) return msg->message == OrbexMsgQuit ? 0 : 1;
        // Only a live window of this thread can ever receive anything here.
        if (window != nullptr) {
            WindowPtr record = LiveWindow(window);
            if (record == nullptr || !OwnedByCaller(*record)) return -1;
        }
        Wait(queue, filter, std::nullopt);
    }
}

ORBEX_API LRESULT OrbexDispatchMessage(const OrbexMsg* msg) {
    if (msg == nullptr) return 0;
    if (msg->message == OrbexMsgTimer && msg->lParam != 0) {
        if (!TimerStillRuns(*msg)) return 0;
        reinterpret_cast<OrbexTimerProc>(msg->lParam)(msg->window, OrbexMsgTimer, msg->wParam, msg->time);
        return 0;
    }
    WindowPtr record = LiveWindow(msg->window);
    if (record == nullptr || !OwnedByCaller(*record)) return 0;
    return record->proc(msg->window, msg->message, msg->wParam, msg->lParam);
}

ORBEX_API int OrbexTranslateMessage(const OrbexMsg*) { return 0; }

ORBEX_API void OrbexPostQuitMessage(int exitCode) {
    ThreadQueue& queue = *MyQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.quitPending = true;
    queue.quitCode = exitCode;
    queue.wake.notify_all();
}

ORBEX_API int OrbexPumpMessages(int timeoutMs) {
    ThreadQueue& queue = *MyQueue();
    Filter filter;
    if (!Wait(queue, filter, DeadlineAfter(timeoutMs))) return 0;
    int handled = HandleSentMessages(queue);
    {
        // Only what is due now: a handler that posts again, or a tick that
        // falls due while handling, waits for the next call.
        std::lock_guard<std::mutex> lock(queue.mutex);
        filter.serialLimit = queue.lastSerial;
        filter.dueLimit = plat::MonotonicNow();
    }
    OrbexMsg msg;
    while (Peek(queue, filter, true, &msg)) {
        if (msg.message == OrbexMsgQuit) {
            OrbexPostQuitMessage(static_cast<int>(msg.wParam));
            return -1;
        }
        OrbexTranslateMessage(&msg);
        OrbexDispatchMessage(&msg);
        ++handled;
    }
    return handled;
}

ORBEX_API uintptr_t OrbexSetTimer(HWND window, uintptr_t timerId, UINT periodMs, OrbexTimerProc proc) {
    if (window == nullptr) return SetThreadTimer(timerId, periodMs, proc);
    return SetWindowTimer(window, timerId, periodMs, proc);
}

ORBEX_API int OrbexKillTimer(HWND window, uintptr_t timerId) {
    std::shared_ptr<ThreadQueue> queue = MyQueue();
    if (window != nullptr) {
        WindowPtr record = Lookup(window);
        if (record == nullptr) return 0;
        queue = record->queue;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto before = queue->timers.size();
    std::erase_if(queue->timers, [&](const Timer& t) { return t.window == window && t.id == timerId; });
    return queue->timers.size() != before ? 1 : 0;
}

}  // extern "C"
