// The process's own memory.
#pragma once

namespace roro::platform {

// Hands the memory the allocator holds free back to the system. A transfer of many files makes and
// frees a great many small blocks on many threads; without this the allocator keeps those pages
// for reuse, and a long-running program grows by the free space each such job leaves behind.
void release_free_memory();

}  // namespace roro::platform
