// The library's own memory blocks: the channel table, the communications
// buffer, the copies of queued command data and the boot block buffer. A thin
// layer over the C heap with a fault seam, so that tests can make the Nth
// allocation fail, once or from then on, and count the allocations.
#pragma once

#include <cstddef>

namespace plat {

// A zero-filled block of bytes, aligned to alignment (0: the heap's own
// alignment; otherwise a power of two, such as the page size for a block that
// is locked in memory). Null when no memory is to be had.
void* Allocate(size_t bytes, size_t alignment = 0);
// Frees a block from Allocate; null is ignored.
void Free(void* block);

// Fault seam for tests: the countdown-th next Allocate (1 = the very next)
// returns null, once or from then on. Counting starts with the first call of
// any of these; until then an allocation costs one relaxed load more than the
// heap's own.
void InjectAllocFault(int countdown, bool persistent);
void ClearAllocFaults();
void WatchAllocations();
// Allocations since watching started, failed ones included.
unsigned long AllocCallCount();

}  // namespace plat
