// Progress of a running job as the page receives it: the job's data path counts the bytes it
// moves, and a ticker turns the count into at most one delta report per tick, copied from the
// last full report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "records/reports.hpp"

namespace roro::transfer {

// How often a running job may emit a delta report.
inline constexpr std::chrono::milliseconds kProgressTick{100};

// Turns the byte counts of a job's data path into delta reports. The data path calls
// `count_moved` for every chunk; the job's ticker calls `tick` every kProgressTick and emits what
// it returns. Every byte counted goes into exactly one delta. Safe to share between the data path,
// the ticker and the job's other steps.
class ProgressReporter {
 public:
  explicit ProgressReporter(records::TransferProgress first);

  // Keeps `full` as the report later deltas copy, with its delta zeroed, and returns it for the
  // caller to emit.
  records::TransferProgress report(records::TransferProgress full);
  void count_moved(std::uint64_t bytes);
  // Once finished, ticks emit nothing, whatever was counted.
  void finish();
  // Takes the counted bytes; a copy of the last full report carrying them with the status
  // "Transferring" (a change of status is only ever reported with delta 0), or none when nothing
  // moved or the job has finished.
  std::optional<records::TransferProgress> tick();

 private:
  std::atomic<std::uint64_t> moved_{0};
  mutable std::shared_mutex mutex_;
  records::TransferProgress last_;
  bool finished_ = false;
};

}  // namespace roro::transfer
