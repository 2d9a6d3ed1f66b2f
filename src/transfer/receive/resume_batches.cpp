/*
 * Reads the checkpoint in two ways without changing it: as batches of the completed files, and as
 * totals of those that were also reused.
 */
#include "transfer/receive/resume_batches.hpp"

#include "runtime/saturating.hpp"
#include "transfer/protocol/batches.hpp"

namespace roro::transfer {

Result<std::vector<records::ControlResumeEntries>> build_resume_entry_batches(
    const records::ReceiveCheckpoint &checkpoint) {
  std::vector<records::TransferEntry> completed;
  for (const auto &[path, entry] : checkpoint.entries) {
    if (entry.completed) completed.push_back({path, entry.size, false});
  }
  return build_resume_batches(completed);
}

SavedEntryTotals count_saved_entries(const records::ReceiveCheckpoint &checkpoint) {
  SavedEntryTotals totals;
  for (const auto &[path, entry] : checkpoint.entries) {
    // With a reused completed entry of 5 bytes, a completed one of 7 and a reused unfinished one
    // of 9, the totals are 1 file and 5 bytes.
    if (!entry.reused || !entry.completed) continue;
    totals.files += 1;
    totals.bytes = runtime::saturating_add(totals.bytes, entry.size);
  }
  return totals;
}

}  // namespace roro::transfer
