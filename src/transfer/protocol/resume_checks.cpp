/*
 * Holds the receiver's claims about saved files against a lookup table built from the sender's
 * manifest. The totals are taken first and stored, then each inventory batch is measured as a
 * whole before its entries are matched one by one. The batch marked done triggers the final
 * comparison of what was matched with the stored totals. Counters and matches build up across
 * batches and are not undone on failure, so a failed check cannot simply go on.
 */
#include "transfer/protocol/resume_checks.hpp"

#include <limits>
#include <variant>

#include "transfer/protocol/batches.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::transfer {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string checkpoint_refusal(std::string_view what) {
  return needs_attention(std::string(what) +
                         " Saved progress is safe. If this repeats, update both devices to the "
                         "same latest version before retrying.");
}

}  // namespace

ResumeCheck::ResumeCheck(const std::vector<records::TransferEntry>& manifest) {
  sizes_.reserve(manifest.size());
  for (const auto& entry : manifest) {
    // Only files can be already saved: a folder claimed as a file would skip the folder itself.
    if (entry.directory) continue;
    // If a path repeats, emplace keeps the first size, while the totals below count both entries.
    sizes_.emplace(entry.path, entry.size);
    ++manifest_files_;
    manifest_bytes_ = saturating_add(manifest_bytes_, entry.size);
  }
}

Result<records::ControlResumeState> ResumeCheck::take_state(const records::TransferControl& message) {
  const auto* state = std::get_if<records::ControlResumeState>(&message.value);
  if (state == nullptr) return fail("The receiver did not provide a valid resume checkpoint");
  // For a manifest of 3 files and 900 bytes, a claim of 2 files and 500 bytes passes, but 4 files
  // or 901 bytes fail. The reused figures are a share of the done figures, so they may not exceed
  // them.
  if (state->bytes_done > manifest_bytes_ || state->files_done > manifest_files_ ||
      state->reused.bytes > state->bytes_done || state->reused.files > state->files_done) {
    return fail("The receiver returned checkpoint totals outside this transfer manifest");
  }
  // Kept because check_inventory compares the finished inventory with these totals.
  state_ = *state;
  return state_;
}

Result<bool> ResumeCheck::take_batch(const records::TransferControl& message) {
  const auto* batch = std::get_if<records::ControlResumeEntries>(&message.value);
  if (batch == nullptr) return fail("The receiver returned an invalid checkpoint inventory");
  RORO_TRY(check_batch_size(*batch));
  for (const auto& entry : batch->entries) RORO_TRY(match(entry));
  if (!batch->done) return false;
  RORO_TRY(check_inventory());
  return true;
}

std::string ResumeCheck::progress_detail() const {
  return "Matched " + std::to_string(matched_.size()) +
         " already-saved files \u2014 their data will not be resent";
}

Status ResumeCheck::check_batch_size(const records::ControlResumeEntries& batch) {
  if (batch.entries.size() > kBatchMaxElements) {
    return fail(checkpoint_refusal("The receiver returned an oversized checkpoint batch."));
  }
  for (const auto& entry : batch.entries) {
    counted_bytes_ = saturating_add(counted_bytes_, saturating_add(entry.path.size(), kListEntryOverhead));
  }
  // The count runs across batches: with 2 files in the manifest, a batch of 2 followed by a batch
  // of 1 makes 3 and is refused.
  returned_ += batch.entries.size();
  // Only files can be saved, so a receiver naming more entries than the manifest has files is
  // refused before any entry is looked at.
  if (counted_bytes_ > kMaxCheckpointBytes || returned_ > manifest_files_) {
    return fail(checkpoint_refusal(
        "The receiver returned more checkpoint data than this transfer permits."));
  }
  return {};
}

Status ResumeCheck::match(const records::TransferEntry& entry) {
  // A folder is sent straight to the not-found case, and a known path with a different size is
  // refused in the same way.
  auto it = entry.directory ? sizes_.end() : sizes_.find(entry.path);
  if (it == sizes_.end() || it->second != entry.size) {
    return fail("The receiver returned a checkpoint entry that is not in this transfer manifest");
  }
  // The set keeps the manifest's own view of the path, which outlives the message.
  if (!matched_.insert(it->first).second) {
    return fail("The receiver returned a duplicate checkpoint entry");
  }
  // Compares by subtraction because the sum itself could wrap. On overflow the total stays as it
  // was and the flag is reported once the inventory ends.
  if (entry.size > kMax - matched_bytes_) matched_bytes_overflowed_ = true;
  else matched_bytes_ += entry.size;
  return {};
}

Status ResumeCheck::check_inventory() const {
  constexpr std::string_view kInconsistent =
      "The receiver returned checkpoint inventory inconsistent with its saved totals";
  // The file count must agree exactly, but the matched bytes may be fewer: 500 matched against 700
  // done passes, 701 does not.
  if (matched_.size() != state_.files_done) return fail(std::string(kInconsistent));
  // Tested before the byte comparison, since after an overflow matched_bytes_ is too low to be
  // compared.
  if (matched_bytes_overflowed_) return fail("The receiver checkpoint byte total overflowed");
  if (matched_bytes_ > state_.bytes_done) return fail(std::string(kInconsistent));
  return {};
}

}  // namespace roro::transfer
