// Random and mutated bytes for tests that feed a peer's input to a reader: a fixed seed, so a
// failing case is found again on the next run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "sessions/noise.hpp"

namespace roro::sessions::testing {

class Mutations {
 protected:
  Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    for (auto &b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  }
  // One to four edits: a flipped bit, an inserted byte or a removed byte.
  Bytes mutate(Bytes input) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      const std::size_t at = input.empty() ? 0 : rng() % input.size();
      switch (rng() % 3) {
        case 0: if (!input.empty()) input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        default: if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
      }
    }
    return input;
  }

  std::mt19937 rng{20261217};
};

}  // namespace roro::sessions::testing
