/*
 * Scales a byte count down by 1024 per unit and prints it as text.
 */
#include "transfer/byte_size.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace roro::transfer {

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 1,572,864 bytes start as 1536.0 KB and become "1.5 MB"; the index test stops at the last unit.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit].data());
  return text;
}

}  // namespace roro::transfer
