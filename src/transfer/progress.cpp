/*
 * Holds the last full report under a mutex and the moved bytes in a separate atomic, so counting a
 * chunk takes no lock. A tick takes the count first, then joins it to a copy of that report.
 */
#include "transfer/progress.hpp"

#include <mutex>

#include "records/status.hpp"

namespace roro::transfer {

ProgressReporter::ProgressReporter(records::TransferProgress first) : last_(std::move(first)) {
  last_.payload_delta = 0;
}

records::TransferProgress ProgressReporter::report(records::TransferProgress full) {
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

std::optional<records::TransferProgress> ProgressReporter::tick() {
  // Reads and zeroes the count in one step: bytes added meanwhile stay for the next tick, where a
  // separate load and store could wipe them.
  std::uint64_t moved = moved_.exchange(0, std::memory_order_relaxed);
  if (moved == 0) return std::nullopt;
  std::shared_lock lock(mutex_);
  if (finished_) return std::nullopt;
  records::TransferProgress delta = last_;
  // Bytes moved: the data-moving status, whatever change of status was reported last.
  delta.status = std::string(records::kProgressTransferring);
  delta.payload_delta = moved;
  return delta;
}

}  // namespace roro::transfer
