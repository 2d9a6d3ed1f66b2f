#include "platform/memory.hpp"

#include <malloc.h>

namespace roro::platform {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace roro::platform
