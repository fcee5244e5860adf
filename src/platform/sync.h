// Synchronisation primitives standing in for the Windows ones the core uses:
// a recursive critical section, a manual-reset event, a thread and Sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace plat {

// The timed locks here are built on a mutex and a condition variable rather
// than on std::timed_mutex: a timed wait of that one is pthread_mutex_clocklock,
// which ThreadSanitizer does not see, so each lock taken so would show as an
// unlock of an unlocked mutex.

// A mutex whose lock can give up at a point of the steady clock (Lockable,
// with try_lock_until).
class TimedMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        unlocked_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!unlocked_.wait_until(guard, deadline, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        std::lock_guard<std::mutex> guard(mutex_);
        held_ = false;
        unlocked_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable unlocked_;
    bool held_ = false;
};

// Recursive, as a Windows critical section is: the owner may enter again.
class CriticalSection {
public:
    void Enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        left_.wait(lock, [this] { return Enterable(); });
        Take();
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--depth_ != 0) return;
        owner_ = std::thread::id{};
        left_.notify_all();
    }
    bool TryEnter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Enterable()) return false;
        Take();
        return true;
    }
    // Enters unless another thread holds it for longer than timeoutMs.
    bool TryEnterFor(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!left_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return Enterable(); })) return false;
        Take();
        return true;
    }

private:
    bool Enterable() const { return depth_ == 0 || owner_ == std::this_thread::get_id(); }
    void Take() {
        owner_ = std::this_thread::get_id();
        ++depth_;
    }

    std::mutex mutex_;
    std::condition_variable left_;  // the last Leave of an owner
    std::thread::id owner_;
    unsigned depth_ = 0;
};

// Manual-reset event: stays set until Reset; Wait returns at once while set.
class ManualResetEvent {
public:
    void Set();
    void Reset();
    void Wait();
    // Waits up to timeoutMs; true when the event was set.
    bool WaitFor(int timeoutMs);
    bool IsSet();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A joinable thread running fn; Join waits for it. Start fails (false) only
// when the system cannot create a thread, or when a test has asked it to fail.
class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();
    bool Start(std::function<void()> fn);
    void Join();
    bool Running() const { return thread_.joinable(); }

private:
    std::thread thread_;
};

// Test seam: the next n thread creations fail.
void FailNextThreadStarts(int n);

}  // namespace plat
