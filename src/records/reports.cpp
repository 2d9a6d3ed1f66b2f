#include "records/reports.hpp"

#include <limits>
#include <mutex>

namespace roro::records {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHeadroomBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kBytesPerFile = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMax / a ? kMax : a * b;
}

}  // namespace

std::uint64_t required_bytes(std::uint64_t bytes, std::uint64_t files,
                             std::uint64_t bytes_in_place) {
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

ProgressReporter::ProgressReporter(TransferProgress first) : last_(std::move(first)) {
  last_.payload_delta = 0;
}

TransferProgress ProgressReporter::report(TransferProgress full) {
  full.payload_delta = 0;
  std::unique_lock lock(mutex_);
  last_ = full;
  return full;
}

void ProgressReporter::count_moved(std::uint64_t bytes) {
  moved_.fetch_add(bytes, std::memory_order_relaxed);
}

void ProgressReporter::finish() {
  std::unique_lock lock(mutex_);
  finished_ = true;
}

std::optional<TransferProgress> ProgressReporter::tick() {
  std::uint64_t moved = moved_.exchange(0, std::memory_order_relaxed);
  if (moved == 0) return std::nullopt;
  std::shared_lock lock(mutex_);
  if (finished_) return std::nullopt;
  TransferProgress delta = last_;
  delta.payload_delta = moved;
  return delta;
}

}  // namespace roro::records
