/*
 * Collects two streamed lists batch by batch, charging each entry's text lengths plus a fixed
 * overhead to a running byte count. Both take methods have the same shape: refuse a cancel, refuse
 * another kind of message, check the limits, then move the entries in. The count rises before the
 * limits are checked and is not rolled back, so a failed intake cannot simply go on. Renames are
 * also held to a total announced at the start, while a manifest ends wherever its done batch
 * comes.
 */
#include "transfer/protocol/list_intake.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <variant>

#include "transfer/protocol/batches.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::transfer {
namespace {

bool is_cancel(const records::TransferControl& message) {
  return std::holds_alternative<records::ControlCancel>(message.value);
}

}  // namespace

Result<RenameIntake> RenameIntake::open(std::uint64_t announced_count) {
  if (announced_count > kMaxRenames) {
    return fail("Destination-safe rename count exceeds the protocol limit");
  }
  return RenameIntake(announced_count);
}

RenameIntake::RenameIntake(std::uint64_t announced_count) : announced_(announced_count) {
  // The announcement alone claims little memory: 100 renames reserve 100 slots, but 1,000,000
  // reserve only 16,384, and the vector grows as entries really arrive.
  renames_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced_count, kInitialRenameReserve)));
}

Result<bool> RenameIntake::take(records::TransferControl message) {
  if (is_cancel(message)) return fail(std::string(kCancelledBySender));
  auto* batch = std::get_if<records::ControlRenameEntries>(&message.value);
  if (batch == nullptr) return fail("Expected destination-safe rename details");
  if (batch->renames.size() > kBatchMaxElements) {
    return fail(needs_attention(
        "A destination-safe rename batch exceeded the protocol limit. Saved progress is safe. If "
        "this repeats, update both devices to the same latest version before retrying."));
  }
  // With the overhead of 32, a source of 10 bytes and a destination of 12 count as 54.
  for (const auto& rename : batch->renames) {
    counted_bytes_ = saturating_add(
        counted_bytes_, saturating_add(rename.source.size() + rename.destination.size(), kListEntryOverhead));
  }
  // With 5 announced and 3 held, a batch of 2 fits and a batch of 3 is refused here.
  if (counted_bytes_ > kMaxRenameBytes || renames_.size() + batch->renames.size() > announced_) {
    return fail("Destination-safe rename details exceed the announced protocol limits");
  }
  renames_.insert(renames_.end(), std::make_move_iterator(batch->renames.begin()),
                  std::make_move_iterator(batch->renames.end()));
  if (!batch->done) return false;
  // More than the announced total was refused above, so this catches a list that ends early, such
  // as 4 of 5.
  if (renames_.size() != announced_) {
    return fail("Destination-safe rename count does not match the announced total");
  }
  return true;
}

Result<bool> ManifestIntake::take(records::TransferControl message) {
  if (is_cancel(message)) return fail(std::string(kCancelledBySender));
  auto* batch = std::get_if<records::ControlPreflightEntries>(&message.value);
  if (batch == nullptr) return fail(needs_attention("Expected a pre-transfer file manifest"));
  for (const auto& entry : batch->entries) {
    counted_bytes_ = saturating_add(counted_bytes_, saturating_add(entry.path.size(), kListEntryOverhead));
  }
  // An empty batch passes, so an empty batch marked done can close an empty manifest.
  if (batch->entries.size() > kBatchMaxElements ||
      entries_.size() + batch->entries.size() > kMaxManifestEntries ||
      counted_bytes_ > kMaxManifestBytes) {
    return fail(needs_attention("Selection exceeds the safety manifest limit; send it in smaller jobs"));
  }
  entries_.insert(entries_.end(), std::make_move_iterator(batch->entries.begin()),
                  std::make_move_iterator(batch->entries.end()));
  return batch->done;
}

}  // namespace roro::transfer

