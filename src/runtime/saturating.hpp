// Counters that stop at their largest value instead of wrapping: totals of sizes a peer or the
// disk reports can be anything, and a wrapped total would read as small.
#pragma once

#include <cstdint>
#include <limits>

namespace roro::runtime {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

}  // namespace roro::runtime
