/*
 * Packs a list into size-limited batches with one greedy pass, shared by three builders that
 * differ in message type, list member and refusal sentence. Elements are measured by their compact
 * JSON, and the pass keeps a running byte total for the batch being filled.
 */
#include "transfer/protocol/batches.hpp"

#include <string>

#include "transfer/failure_texts.hpp"

namespace roro::transfer {
namespace {

// `Batch` has a list member `Elements` and a `done` flag; `list_of` picks the list.
template <class Batch, class Element, class ListOf>
Result<std::vector<Batch>> batched(const std::vector<Element>& elements, ListOf list_of,
                                   std::string_view too_long) {
  // Starting with one batch lets an empty list still yield a message, whose `done` tells the peer
  // that the list is over.
  std::vector<Batch> batches(1);
  std::size_t budget = kBatchEnvelopeBytes;
  for (const Element& element : elements) {
    const std::size_t length = records::compact_json(element).size();
    if (length > kBatchMaxElementBytes) return fail(std::string(too_long));
    auto& open = list_of(batches.back());
    // Two elements of 30,000 bytes: the first brings the budget to 128 + 30,001 = 30,129; the
    // second would make it 60,130, so it opens a new batch.
    if (budget + length + 1 > kBatchByteBudget || open.size() >= kBatchMaxElements) {
      batches.emplace_back();
      budget = kBatchEnvelopeBytes;
    }
    // The list is fetched again because emplace_back may have moved the batches, leaving `open`
    // dangling.
    list_of(batches.back()).push_back(element);
    budget += length + 1;
  }
  batches.back().done = true;
  return batches;
}

}  // namespace

Result<std::vector<records::ControlRenameEntries>> build_rename_batches(
    const std::vector<records::DestinationRename>& renames) {
  // The `auto&` return type matters: plain `auto` would hand back a copy of the list.
  return batched<records::ControlRenameEntries>(
      renames, [](auto& batch) -> auto& { return batch.renames; },
      needs_attention("A destination-safe rename is too long"));
}

Result<std::vector<records::ControlPreflightEntries>> build_preflight_batches(
    const std::vector<records::TransferEntry>& manifest) {
  return batched<records::ControlPreflightEntries>(
      manifest, [](auto& batch) -> auto& { return batch.entries; },
      needs_attention("A source path is too long"));
}

Result<std::vector<records::ControlResumeEntries>> build_resume_batches(
    const std::vector<records::TransferEntry>& completed) {
  return batched<records::ControlResumeEntries>(
      completed, [](auto& batch) -> auto& { return batch.entries; },
      "Checkpoint path is too long for the transfer protocol");
}

}  // namespace roro::transfer
