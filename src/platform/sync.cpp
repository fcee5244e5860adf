/*
 * Keeps the state of a lock or event in plain fields under an internal mutex, which is held just
 * to read or change them, not while a section is owned. Blocked callers sleep on a condition
 * variable until that state lets them through. Timed waits pass a fixed deadline to ClockWait;
 * Enter waits on the condition variable directly.
 */
#include "platform/sync.h"

#include <atomic>
#include <chrono>

#include "platform/clock.h"
#include "platform/fault_seam.h"

namespace plat {

// Needs mutex_ held and Free() true, or it would overwrite another thread's ownership.
void CriticalSection::Take() {
    owner_ = std::this_thread::get_id();
    ++depth_;
}

void CriticalSection::Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return Free(); });
    Take();
}

void CriticalSection::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;  // not held here
    // Two Enters need two Leaves: depth 2 to 1 wakes nobody, 1 to 0 clears the owner and wakes one
    // waiter, as just one can take it.
    if (--depth_ == 0) {
        owner_ = std::thread::id{};
        released_.notify_one();
    }
}

bool CriticalSection::TryEnter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Free()) return false;
    Take();
    return true;
}

bool CriticalSection::TryEnterFor(int timeoutMs) {
    // Fixed before locking, so time spent getting mutex_ counts against the timeout.
    const MonotonicTime deadline = MonotonicNow() + std::chrono::milliseconds(timeoutMs);
    ClockWait wait(mutex_, released_, "critical section");
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wait.WaitUntil(lock, deadline, [this] { return Free(); })) return false;
    Take();
    return true;
}

void ManualResetEvent::Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
}

void ManualResetEvent::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

void ManualResetEvent::Wait() {
    ClockWait wait(mutex_, changed_, "event");
    std::unique_lock<std::mutex> lock(mutex_);
    wait.WaitUntil(lock, std::nullopt, [this] { return set_; });
}

bool ManualResetEvent::WaitFor(int timeoutMs, const char* what) {
    const MonotonicTime deadline = MonotonicNow() + std::chrono::milliseconds(timeoutMs);
    ClockWait wait(mutex_, changed_, what);
    std::unique_lock<std::mutex> lock(mutex_);
    return wait.WaitUntil(lock, deadline, [this] { return set_; });
}

bool ManualResetEvent::IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> fn) {
    // A finished thread stays joinable until Join; assigning over it would terminate the process.
    if (thread_.joinable()) return false;
    if (NextCallFails(FaultSeam::ThreadStart)) return false;
    try {
        thread_ = std::thread(std::move(fn));
    } catch (...) {
        return false;
    }
    return true;
}

void Thread::Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool PauseUnlessSet(ManualResetEvent& event, int ms) { return event.WaitFor(ms, "pause"); }

}  // namespace plat
