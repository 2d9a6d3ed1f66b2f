// Byte counts as people read them in row details, messages and progress.
//
// Promise: below 1024 the exact count and "bytes" ("1 bytes" too); from there one digit after the
// point and the largest of KB, MB, GB, TB (powers of 1024) under which the value stays below 1024
// before rounding, so 1,048,575 bytes read "1024.0 KB". Sizes past 1024 TB stay in TB.
#pragma once

#include <cstdint>
#include <string>

namespace roro::transfer {

std::string format_byte_size(std::uint64_t bytes);

}  // namespace roro::transfer
