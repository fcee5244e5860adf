// The countdowns behind the fault seams: per seam a call counter and the
// stretch of call numbers to hit.
#include "platform/fault_seam.h"

#include <array>
#include <limits>

namespace plat {

namespace faultseam {
constinit std::atomic<bool> watching{false};
constinit std::atomic<void (*)(FaultSeam)> hitHook{nullptr};
}  // namespace faultseam

namespace {

constexpr unsigned long NoCall = 0;  // call numbers start at 1
constexpr unsigned long LastCall = std::numeric_limits<unsigned long>::max();

// One seam. A hit stretch is published by its first number, stored last
// with release and loaded first with acquire, so that a call that sees a
// stretch also sees its end, kind and error.
struct Countdown {
    std::atomic<unsigned long> calls{0};
    std::atomic<unsigned long> first{NoCall};  // first call number to hit; NoCall: unarmed
    std::atomic<unsigned long> last{NoCall};   // last call number to hit
    std::atomic<FaultKind> kind{FaultKind::Fail};
    std::atomic<uint32_t> error{0};
};

// Constant-initialised and trivially destroyed: usable from load-time
// constructors and until the very end of exit.
constinit std::array<Countdown, static_cast<size_t>(FaultSeam::Count)> countdowns{};

Countdown* Of(FaultSeam seam) {
    return seam < FaultSeam::Count ? &countdowns[static_cast<size_t>(seam)] : nullptr;
}

// Hits the calls ahead .. ahead + count - 1 from now (1: the very next).
void Arm(FaultSeam seam, unsigned long ahead, unsigned long count, FaultKind kind, uint32_t error) {
    WatchFaults();
    Countdown* countdown = Of(seam);
    if (countdown == nullptr) return;
    countdown->first.store(NoCall, std::memory_order_relaxed);
    if (count == 0) return;
    unsigned long first = countdown->calls.load(std::memory_order_relaxed) + ahead;
    countdown->last.store(count == LastCall ? LastCall : first + count - 1, std::memory_order_relaxed);
    countdown->kind.store(kind, std::memory_order_relaxed);
    countdown->error.store(error, std::memory_order_relaxed);
    countdown->first.store(first, std::memory_order_release);
}

}  // namespace

namespace faultseam {

FaultOutcome Count(FaultSeam seam) {
    Countdown* countdown = Of(seam);
    if (countdown == nullptr) return FaultOutcome::Pass;
    unsigned long call = countdown->calls.fetch_add(1, std::memory_order_relaxed) + 1;
    unsigned long first = countdown->first.load(std::memory_order_acquire);
    if (first == NoCall || call < first || call > countdown->last.load(std::memory_order_relaxed)) {
        return FaultOutcome::Pass;
    }
    if (auto hook = faultseam::hitHook.load(std::memory_order_relaxed)) hook(seam);
    return countdown->kind.load(std::memory_order_relaxed) == FaultKind::Short ? FaultOutcome::Short
                                                                              : FaultOutcome::Fail;
}

}  // namespace faultseam

void InjectFault(FaultSeam seam, long countdown, bool persistent, FaultKind kind, uint32_t error) {
    unsigned long ahead = countdown < 1 ? 1 : static_cast<unsigned long>(countdown);
    Arm(seam, ahead, persistent ? LastCall : 1, kind, error);
}

void FailNextCalls(FaultSeam seam, long n, uint32_t error) {
    Arm(seam, 1, n < 1 ? 0 : static_cast<unsigned long>(n), FaultKind::Fail, error);
}

void ClearFault(FaultSeam seam) { Arm(seam, 1, 0, FaultKind::Fail, 0); }

void ClearFaults() {
    for (size_t i = 0; i < countdowns.size(); ++i) ClearFault(static_cast<FaultSeam>(i));
}

unsigned long FaultCallCount(FaultSeam seam) {
    WatchFaults();
    Countdown* countdown = Of(seam);
    return countdown != nullptr ? countdown->calls.load(std::memory_order_relaxed) : 0;
}

void OnFaultHit(void (*hook)(FaultSeam seam)) { faultseam::hitHook.store(hook, std::memory_order_relaxed); }

void WatchFaults() { faultseam::watching.store(true, std::memory_order_relaxed); }

bool FaultsWatched() { return faultseam::watching.load(std::memory_order_relaxed); }

void ResetFaultSeamsForTests() {
    for (Countdown& countdown : countdowns) countdown.first.store(NoCall, std::memory_order_relaxed);
    faultseam::hitHook.store(nullptr, std::memory_order_relaxed);
    faultseam::watching.store(false, std::memory_order_relaxed);
}

uint32_t FaultError(FaultSeam seam) {
    Countdown* countdown = Of(seam);
    return countdown != nullptr ? countdown->error.load(std::memory_order_relaxed) : 0;
}

}  // namespace plat
