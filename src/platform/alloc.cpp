/*
 * Allocate asks the fault seam before it touches the heap, and both ways of getting a block yield
 * memory that std::free releases.
 */
#include "platform/alloc.h"

#include <cstdlib>
#include <cstring>

#include "platform/fault_seam.h"

namespace plat {

namespace {

void* HeapBlock(size_t bytes, size_t alignment) {
    if (alignment == 0) return std::calloc(1, bytes > 0 ? bytes : 1);
    // Rounds up: 5000 bytes at alignment 4096 become 8192.
    size_t rounded = (bytes + alignment - 1) / alignment * alignment;  // aligned_alloc wants a multiple
    void* block = std::aligned_alloc(alignment, rounded > 0 ? rounded : alignment);
    if (block != nullptr) std::memset(block, 0, rounded);
    return block;
}

}  // namespace

void* Allocate(size_t bytes, size_t alignment) {
    if (NextCallFails(FaultSeam::Allocation)) return nullptr;
    return HeapBlock(bytes, alignment);
}

void Free(void* block) { std::free(block); }

}  // namespace plat
