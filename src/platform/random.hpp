// Secure randomness from the system's crypto library: raw bytes, version-4 UUID texts and
// integers below a bound without modulo bias. Every call may fail only when the secure source
// does; the failure is a sentence and nothing predictable is ever handed out instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace roro::platform {

Status fill_random(std::span<std::uint8_t> out);

// A version-4 UUID as 36 lower-case characters, for example
// "0f8fad5b-d9cb-469f-a165-70867728950e".
Result<std::string> uuid_v4();

// A uniformly distributed integer in [0, bound). A bound of 0 is refused.
Result<std::uint64_t> random_below(std::uint64_t bound);

}  // namespace roro::platform
