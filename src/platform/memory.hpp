// The process's own memory.
#pragma once

namespace roro::platform {

// Hands the memory the allocator holds free back to the system. A transfer of many files makes and
// frees a great many small blocks on many threads; without this the allocator keeps those pages
// for reuse, and a long-running program grows by the free space each such job leaves behind.
void release_free_memory();

// Bounds the number of the allocator's pools (arenas) for the whole process; called first thing in
// main, before any thread starts. Otherwise every thread that allocates gets a pool of its own, the
// free space each job leaves behind is spread over all of them, and a program that sends many files
// again and again keeps growing by it.
void limit_allocator_pools();

}  // namespace roro::platform
