// The receiver's side of the resume step: the files its checkpoint holds complete, cut into
// ResumeEntries batches for the sender to check, and the totals of the files it reused.
//
// Promises:
// - the batches follow the one batching rule of protocol/batches.hpp: every completed entry once,
//   as {path, size, directory: false}, in the checkpoint's path order; entries still in progress
//   are left out; the last batch (empty only when nothing is complete) says "done". An entry whose
//   compact JSON passes 49,023 bytes refuses the whole list with "Checkpoint path is too long for
//   the transfer protocol" before anything is sent;
// - the reused totals count exactly the entries that are both reused and completed; the byte sum
//   stops at the largest value instead of wrapping.
// Both are pure functions of the checkpoint.
#pragma once

#include <cstdint>
#include <vector>

#include "records/checkpoint_records.hpp"
#include "records/wire_transfer.hpp"
#include "runtime/result.hpp"

namespace roro::transfer {

Result<std::vector<records::ControlResumeEntries>> build_resume_entry_batches(
    const records::ReceiveCheckpoint &checkpoint);

struct SavedEntryTotals {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  bool operator==(const SavedEntryTotals &) const = default;
};

SavedEntryTotals count_saved_entries(const records::ReceiveCheckpoint &checkpoint);

}  // namespace roro::transfer
