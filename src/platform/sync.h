// Synchronisation primitives standing in for the Windows ones the core uses:
// a recursive critical section, a manual-reset event, a thread and Sleep.
// Their timed waits run on the platform clock (platform/clock.h), so that the
// test clock drives them too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace plat {

// Recursive, as a Windows critical section is: the owner may enter again.
// Built on a mutex and a condition variable rather than a timed mutex, whose
// timed lock the thread sanitizer of this toolchain does not follow.
class CriticalSection {
public:
    void Enter();
    void Leave();
    bool TryEnter();
    // Enters unless another thread holds it for longer than timeoutMs.
    bool TryEnterFor(int timeoutMs);

private:
    bool Free() const { return depth_ == 0 || owner_ == std::this_thread::get_id(); }
    void Take();

    std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};

// Manual-reset event: stays set until Reset; Wait returns at once while set.
class ManualResetEvent {
public:
    void Set();
    void Reset();
    void Wait();
    // Waits up to timeoutMs of the platform clock; true when the event was
    // set. what names the wait for tests (plat::ClockWaiter).
    bool WaitFor(int timeoutMs, const char* what = "event");
    bool IsSet();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A joinable thread running fn; Join waits for it. Start fails (false) only
// when the system cannot create a thread, or when its fault seam says so
// (FaultSeam::ThreadStart in fault_seam.h).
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

// A pause of ms milliseconds that ends when event is set: true when it was.
// Under the test clock it lasts until the test has advanced the clock by ms
// (its wait is named "pause").
bool PauseUnlessSet(ManualResetEvent& event, int ms);

}  // namespace plat
