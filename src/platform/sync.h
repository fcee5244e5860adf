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

// Takes a timed mutex unless the deadline passes first. GCC 12's
// ThreadSanitizer does not intercept pthread_mutex_clocklock, which
// try_lock_until uses on the steady clock: it misses the lock and reports the
// unlock as that of an unlocked mutex. The sanitized build polls try_lock.
template <typename TimedMutex>
bool LockBefore(TimedMutex& mutex, std::chrono::steady_clock::time_point deadline) {
#if defined(__SANITIZE_THREAD__)
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
#else
    return mutex.try_lock_until(deadline);
#endif
}

// Recursive, as a Windows critical section is: the owner may enter again.
class CriticalSection {
public:
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }
    // Enters unless another thread holds it for longer than timeoutMs.
    bool TryEnterFor(int timeoutMs) {
        return LockBefore(mutex_, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    }

private:
    std::recursive_timed_mutex mutex_;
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
