// The real clock and the test clock behind one interface.
//
// The monotonic clock is the steady clock plus an offset, or, while the test
// clock is stopped, a value of its own. The offset is 0 until a test has used
// the test clock; changing back to the real clock sets it so that the
// monotonic clock goes on from where the test clock left it.
//
// Timed waits register with the clock only while the test clock is in use.
// An advance or a change of clock wakes every registered wait: it takes each
// wait's own mutex (so that a wait between its test and its block cannot miss
// the wake-up) without holding the clock's lock, and a wait's registration
// ends only once no wake-up is on its way to it.
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace plat {

namespace {

using Ticks = std::chrono::steady_clock::duration;
constexpr int64_t TicksPerSecond = std::chrono::duration_cast<Ticks>(std::chrono::seconds(1)).count();

enum Mode : int { RealClock, TestStopped, TestTimersRunning };

std::atomic<int> mode{RealClock};
std::atomic<int64_t> offsetTicks{0};   // real clock and running timers: steady clock + offset
std::atomic<int64_t> stoppedTicks{0};  // the stopped test clock's monotonic time
std::atomic<int64_t> wallTicks{0};     // the test clock's date and time since the epoch

int CurrentMode() { return mode.load(std::memory_order_acquire); }

int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The steady-clock point at which the monotonic clock reaches at (real clock
// and running timers).
std::chrono::steady_clock::time_point SteadyPointOf(MonotonicTime at) {
    return at - Ticks(offsetTicks.load(std::memory_order_relaxed));
}

struct tm LocalTime(time_t t) {
    struct tm parts {};
    localtime_r(&t, &parts);
    return parts;
}
// "AA?BB?CC": three numbers as two digits each (the last two digits).
void PutTwoDigits(char out[9], int a, int b, int c, char separator) {
    const int values[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        unsigned v = static_cast<unsigned>(values[i]) % 100u;
        out[i * 3] = static_cast<char>('0' + v / 10);
        out[i * 3 + 1] = static_cast<char>('0' + v % 10);
        if (i < 2) out[i * 3 + 2] = separator;
    }
    out[8] = '\0';
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

// The registered waits, and the changes of the clock made under their lock.
struct ClockWaits {
    std::mutex mutex;
    std::condition_variable changed;  // a wait's state, or the clock, changed
    std::vector<ClockWait*> waits;
    int wakingUp = 0;  // wake-ups on their way to registered waits
    uint64_t blockSerial = 0;

    static ClockWaits& Instance() {
        static ClockWaits* waits = new ClockWaits;  // never destroyed: threads may wait during exit
        return *waits;
    }

    // After a change of the clock made under lock: wakes every registered
    // wait, outside the lock, and tells the watching tests.
    void WakeAll(std::unique_lock<std::mutex>& lock) {
        changed.notify_all();
        if (waits.empty()) return;
        std::vector<ClockWait*> woken = waits;
        ++wakingUp;
        lock.unlock();
        for (ClockWait* wait : woken) {
            { std::lock_guard<std::mutex> held(wait->mutex_); }
            wait->changed_.notify_all();
        }
        lock.lock();
        if (--wakingUp == 0) changed.notify_all();
    }

    // What tests see of the registered waits. Caller holds the lock.
    std::vector<ClockWaiter> Seen() const {
        std::vector<ClockWaiter> seen;
        seen.reserve(waits.size());
        for (const ClockWait* wait : waits)
            seen.push_back({wait->what_, wait->thread_, wait->blocked_, wait->blockSerial_, wait->deadline_});
        return seen;
    }
};

// ---- Time of day ----

time_t Now() {
    if (CurrentMode() == RealClock) return time(nullptr);
    return static_cast<time_t>(FloorDiv(wallTicks.load(), TicksPerSecond));
}

void StrDate(char out[9]) {
    struct tm parts = LocalTime(Now());
    PutTwoDigits(out, parts.tm_mon + 1, parts.tm_mday, parts.tm_year, '/');
}

void StrTime(char out[9]) {
    struct tm parts = LocalTime(Now());
    PutTwoDigits(out, parts.tm_hour, parts.tm_min, parts.tm_sec, ':');
}

void CTime(time_t t, char out[26]) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm parts = LocalTime(t);
    char text[64];
    // The year keeps four characters as ctime gives them for years 1000..9999.
    snprintf(text, sizeof text, "%.3s %.3s%3u %02u:%02u:%02u %04u\n", days[parts.tm_wday % 7],
             months[parts.tm_mon % 12], static_cast<unsigned>(parts.tm_mday) % 100u,
             static_cast<unsigned>(parts.tm_hour) % 100u, static_cast<unsigned>(parts.tm_min) % 100u,
             static_cast<unsigned>(parts.tm_sec) % 100u, static_cast<unsigned>(parts.tm_year + 1900) % 10000u);
    memcpy(out, text, 25);
    out[25] = '\0';
}

// ---- The monotonic clock ----

MonotonicTime MonotonicNow() {
    if (CurrentMode() == TestStopped) return MonotonicTime(Ticks(stoppedTicks.load()));
    return std::chrono::steady_clock::now() + Ticks(offsetTicks.load(std::memory_order_relaxed));
}

uint64_t MonotonicMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(MonotonicNow().time_since_epoch()).count());
}

// ---- Timed waits ----

ClockWait::ClockWait(std::mutex& mutex, std::condition_variable& changed, const char* what)
    : mutex_(mutex), changed_(changed), what_(what) {
    if (CurrentMode() != RealClock) Register();
}

ClockWait::~ClockWait() {
    if (!registered_) return;
    ClockWaits& waits = ClockWaits::Instance();
    std::unique_lock<std::mutex> lock(waits.mutex);
    waits.changed.wait(lock, [&] { return waits.wakingUp == 0; });
    std::erase(waits.waits, this);
    waits.changed.notify_all();
}

void ClockWait::Register() {
    ClockWaits& waits = ClockWaits::Instance();
    std::lock_guard<std::mutex> lock(waits.mutex);
    thread_ = std::this_thread::get_id();
    registered_ = true;
    waits.waits.push_back(this);
    waits.changed.notify_all();
}

void ClockWait::SetBlocked(bool blocked, std::optional<MonotonicTime> deadline) {
    ClockWaits& waits = ClockWaits::Instance();
    std::lock_guard<std::mutex> lock(waits.mutex);
    blocked_ = blocked;
    deadline_ = deadline;
    if (blocked) blockSerial_ = ++waits.blockSerial;
    waits.changed.notify_all();
}

void ClockWait::Wait(std::unique_lock<std::mutex>& lock, std::optional<MonotonicTime> deadline) {
    const int now = CurrentMode();
    if (now == RealClock) {
        if (deadline)
            changed_.wait_until(lock, SteadyPointOf(*deadline));
        else
            changed_.wait(lock);
        return;
    }
    if (!registered_) {
        // The test clock came in after this wait began: register (outside
        // mutex, as the clock's wake-ups take it) and let the caller test again.
        lock.unlock();
        Register();
        lock.lock();
        return;
    }
    // Stopped, the clock cannot pass a deadline while mutex is held: one
    // already passed ends the wait here rather than never.
    if (now == TestStopped && deadline && MonotonicNow() >= *deadline) return;
    SetBlocked(true, deadline);
    if (now == TestTimersRunning && deadline)
        changed_.wait_until(lock, SteadyPointOf(*deadline));
    else
        changed_.wait(lock);
    SetBlocked(false, std::nullopt);
}

// ---- The test clock ----

namespace {

// The monotonic clock's present value in ticks, whichever clock is in use.
int64_t MonotonicTicks() { return MonotonicNow().time_since_epoch().count(); }

// Changes the clock's mode so that the monotonic clock goes on from where it
// is. Caller holds the waits' lock.
void SwitchTo(int next) {
    int64_t at = MonotonicTicks();
    if (next == TestStopped)
        stoppedTicks.store(at);
    else
        offsetTicks.store(at - SteadyTicks());
    mode.store(next, std::memory_order_release);
}

}  // namespace

void UseTestClock(time_t t, TestTime time) {
    ClockWaits& waits = ClockWaits::Instance();
    std::unique_lock<std::mutex> lock(waits.mutex);
    wallTicks.store(static_cast<int64_t>(t) * TicksPerSecond);
    SwitchTo(time == TestTime::Stopped ? TestStopped : TestTimersRunning);
    waits.WakeAll(lock);
}

void AdvanceTestClockMs(int64_t ms) {
    if (ms < 0) ms = 0;
    int64_t ticks = std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(ms)).count();
    ClockWaits& waits = ClockWaits::Instance();
    std::unique_lock<std::mutex> lock(waits.mutex);
    const int now = CurrentMode();
    if (now != RealClock) {
        wallTicks.fetch_add(ticks);
        if (now == TestStopped)
            stoppedTicks.fetch_add(ticks);
        else
            offsetTicks.fetch_add(ticks);
    }
    waits.WakeAll(lock);  // on the real clock too: what watches the waits looks again
}

void AdvanceTestClock(time_t seconds) { AdvanceTestClockMs(static_cast<int64_t>(seconds) * 1000); }

void UseRealClock() {
    ClockWaits& waits = ClockWaits::Instance();
    std::unique_lock<std::mutex> lock(waits.mutex);
    if (CurrentMode() == RealClock) return;
    SwitchTo(RealClock);
    waits.WakeAll(lock);
}

bool TestClockActive() { return CurrentMode() != RealClock; }

bool AwaitClockWaiters(const std::function<bool(const std::vector<ClockWaiter>&)>& ready,
                       std::chrono::milliseconds patience) {
    ClockWaits& waits = ClockWaits::Instance();
    std::unique_lock<std::mutex> lock(waits.mutex);
    return waits.changed.wait_for(lock, patience, [&] { return ready(waits.Seen()); });
}

uint64_t ClockBlockSerial() {
    ClockWaits& waits = ClockWaits::Instance();
    std::lock_guard<std::mutex> lock(waits.mutex);
    return waits.blockSerial;
}

}  // namespace plat
