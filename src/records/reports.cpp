/*
 * Works out how much free space a transfer needs and words the issues raised when space is short
 * or unreadable. Sums and products stop at the 64-bit maximum, so huge totals cannot wrap round to
 * a small requirement.
 */
#include "records/reports.hpp"

#include <limits>

#include "runtime/saturating.hpp"

namespace roro::records {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHeadroomBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kBytesPerFile = 4096;

using runtime::saturating_add;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects overflow without causing it: for 2^53 files at 4,096 bytes, kMax / a is
  // 2,047, so the result is kMax.
  return a != 0 && b > kMax / a ? kMax : a * b;
}

}  // namespace

std::uint64_t required_bytes(std::uint64_t bytes, std::uint64_t files,
                             std::uint64_t bytes_in_place) {
  // Unsigned subtraction would wrap if more bytes were in place than the transfer holds, so that
  // case counts as 0.
  std::uint64_t still_to_come = bytes > bytes_in_place ? bytes - bytes_in_place : 0;
  return saturating_add(saturating_add(still_to_come, kHeadroomBytes),
                        saturating_mul(files, kBytesPerFile));
}

std::optional<std::string> free_space_issue(std::uint64_t required, std::uint64_t available) {
  if (available >= required) return std::nullopt;
  return "Not enough free space: " + std::to_string(required) +
         " bytes needed including safety headroom; " + std::to_string(available) +
         " available. Free space or choose another receive folder.";
}

std::string free_space_unknown_issue(std::string_view os_error) {
  return "Cannot check destination free space: " + std::string(os_error);
}

}  // namespace roro::records
