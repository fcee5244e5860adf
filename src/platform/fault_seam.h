// The countdown behind the platform layer's fault seams (file calls, driver
// reads and writes, allocations): it counts the calls of one kind and, once a
// test has armed it, makes the Nth call from then fail, either that call alone
// or every call from it on. Unarmed it costs a relaxed add and a relaxed load.
#pragma once

#include <atomic>

namespace plat {

class FaultCountdown {
public:
    // Counts one call; true when this call is to fail. Safe from any thread:
    // each call draws its own number, so "once" fails exactly one call.
    bool Tick() {
        unsigned long call = calls_.fetch_add(1, std::memory_order_relaxed) + 1;
        unsigned long first = firstFailing_.load(std::memory_order_relaxed);
        if (first == 0 || call < first) return false;
        return call == first || persistent_.load(std::memory_order_relaxed);
    }
    // The countdown-th next call fails (1, and anything below, is the very
    // next); with persistent, every call after it fails too.
    void Arm(long countdown, bool persistent) {
        persistent_.store(persistent, std::memory_order_relaxed);
        unsigned long ahead = countdown < 1 ? 1 : static_cast<unsigned long>(countdown);
        firstFailing_.store(calls_.load(std::memory_order_relaxed) + ahead, std::memory_order_relaxed);
    }
    void Disarm() { firstFailing_.store(0, std::memory_order_relaxed); }
    unsigned long Calls() const { return calls_.load(std::memory_order_relaxed); }

private:
    std::atomic<unsigned long> calls_{0};
    std::atomic<unsigned long> firstFailing_{0};  // number of the first call to fail; 0: unarmed
    std::atomic<bool> persistent_{false};
};

}  // namespace plat
