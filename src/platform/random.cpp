#include "platform/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace roro::platform {
namespace {

constexpr const char *kSourceFailed = "The secure random source failed";

std::string uuid_text(const std::array<std::uint8_t, 16> &b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[b[i] >> 4]);
    text.push_back(digits[b[i] & 0x0f]);
  }
  return text;
}

}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; large requests go in pieces.
  while (!out.empty()) {
    std::size_t piece = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) return fail(kSourceFailed);
    out = out.subspan(piece);
  }
  return {};
}

Result<std::string> uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  RORO_TRY(fill_random(b));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(b);
}

Result<std::uint64_t> random_below(std::uint64_t bound) {
  if (bound == 0) return fail("A random number needs a positive upper bound");
  // Values at or above the largest multiple of the bound would favour the low residues;
  // drawing again removes them. At most half of all draws are rejected.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    std::uint64_t draw = 0;
    std::array<std::uint8_t, 8> raw{};
    RORO_TRY(fill_random(raw));
    std::memcpy(&draw, raw.data(), raw.size());
    if (draw <= limit) return draw % bound;
  }
}

}  // namespace roro::platform
