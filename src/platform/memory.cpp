#include "platform/memory.hpp"

#include <malloc.h>

namespace roro::platform {

namespace {

// Two pools: with one, threads that allocate at once queue for it; two measured level too.
constexpr int kAllocatorPools = 2;

}  // namespace

void release_free_memory() { ::malloc_trim(0); }

void limit_allocator_pools() { ::mallopt(M_ARENA_MAX, kAllocatorPools); }

}  // namespace roro::platform
