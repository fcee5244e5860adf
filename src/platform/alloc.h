// The library's own memory blocks: the channel table, the communications
// buffer, the copies of queued command data and the boot block buffer. A thin
// layer over the C heap with a fault seam (FaultSeam::Allocation in
// fault_seam.h), so that tests can make allocations fail and count them.
#pragma once

#include <cstddef>

namespace plat {

// A zero-filled block of bytes, aligned to alignment (0: the heap's own
// alignment; otherwise a power of two, such as the page size for a block that
// is locked in memory). Null when no memory is to be had.
void* Allocate(size_t bytes, size_t alignment = 0);
// Frees a block from Allocate; null is ignored.
void Free(void* block);

}  // namespace plat
