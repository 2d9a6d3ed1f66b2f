/*
 * Checks bytes for well-formed UTF-8 and repairs those that are not. Both entry points step along
 * with one helper that measures the sequence at a position and gives 0 for an ill-formed one; the
 * check stops there, while the repair writes one replacement character and moves past the damage.
 */
#include "ledger/text.hpp"

#include <cstddef>

namespace roro::ledger {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence at `at`, or 0. Overlong forms, surrogates and code
// points above U+10FFFF are ill-formed.
std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Some leads narrow the range of the second byte: after E0 it starts at A0, so the overlong E0
  // 80 80 gives 0.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must precede byte(1), which would lie past the end when a sequence is cut short.
  if (at + length > bytes.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) return 0;
  }
  return length;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t length = sequence_length(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string utf8_or_replaced(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t length = sequence_length(bytes, at);
    if (length == 0) {
      text += kReplacement;
      // 61 E2 82 62 becomes "a", one U+FFFD and "b".
      ++at;
      // The continuation bytes of a cut sequence belong to the same replacement.
      while (at < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[at]))) ++at;
      continue;
    }
    text.append(bytes.substr(at, length));
    at += length;
  }
  return text;
}

}  // namespace roro::ledger
