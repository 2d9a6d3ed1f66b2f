// Where the text of a JSON string stops being plain, found eight characters at a time: most
// strings hold no character that needs a second look. Internal to the records module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace roro::records::detail {

// The length of the run of whole eight-byte words at `first` (up to `last`) with no quotation
// mark, backslash or byte below 0x20 and, with `stop_at_non_ascii`, no byte from 0x80 on. The
// caller looks at what follows one character at a time. In a word x, (x - 0x01 in every byte) &
// ~x & 0x80 in every byte is non-zero exactly when a byte of x is zero, and with 0x20 in place of
// 0x01 exactly when a byte is below 0x20.
inline std::size_t plain_words(const char* first, const char* last, bool stop_at_non_ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const char* p = first;
  while (last - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t control = (word - kOnes * 0x20) & ~word;
    std::uint64_t special = control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if (stop_at_non_ascii) special |= word;
    if ((special & kHighs) != 0) break;
    p += 8;
  }
  return static_cast<std::size_t>(p - first);
}

}  // namespace roro::records::detail
