#include "platform/alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/fault_seam.h"

namespace plat {

namespace {

std::atomic<bool> watched{false};

FaultCountdown& Countdown() {
    static FaultCountdown* countdown = new FaultCountdown;  // never destroyed: used until exit
    return *countdown;
}

void* HeapBlock(size_t bytes, size_t alignment) {
    if (alignment == 0) return std::calloc(1, bytes > 0 ? bytes : 1);
    size_t rounded = (bytes + alignment - 1) / alignment * alignment;  // aligned_alloc wants a multiple
    void* block = std::aligned_alloc(alignment, rounded > 0 ? rounded : alignment);
    if (block != nullptr) std::memset(block, 0, rounded);
    return block;
}

}  // namespace

void* Allocate(size_t bytes, size_t alignment) {
    if (watched.load(std::memory_order_relaxed) && Countdown().Tick()) return nullptr;
    return HeapBlock(bytes, alignment);
}

void Free(void* block) { std::free(block); }

void WatchAllocations() {
    Countdown();  // made before the flag lets any allocation reach it
    watched.store(true);
}

void InjectAllocFault(int countdown, bool persistent) {
    WatchAllocations();
    Countdown().Arm(countdown, persistent);
}

void ClearAllocFaults() { Countdown().Disarm(); }

unsigned long AllocCallCount() { return watched.load() ? Countdown().Calls() : 0; }

}  // namespace plat
