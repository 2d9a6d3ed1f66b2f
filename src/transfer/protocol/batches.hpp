// Splitting the three long lists of a transfer (renames, the manifest, the receiver's completed
// files) into control messages that each fit one frame with room to spare.
//
// One rule for all three: elements go in list order; each element's compact JSON measures L
// bytes; a batch starts with a budget of 128 (room for the envelope) and is closed before an
// element when budget + L + 1 would pass 49,152 or it already holds 256 elements; the last batch,
// empty only when the list is, has "done" true. An element above 49,023 bytes refuses the whole
// list before anything is sent (a lone element of exactly 49,023 bytes still fits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "records/wire_transfer.hpp"
#include "runtime/result.hpp"
#include "runtime/saturating.hpp"

namespace roro::transfer {

inline constexpr std::size_t kBatchByteBudget = 49152;
inline constexpr std::size_t kBatchEnvelopeBytes = 128;
inline constexpr std::size_t kBatchMaxElements = 256;
inline constexpr std::size_t kBatchMaxElementBytes =
    kBatchByteBudget - kBatchEnvelopeBytes - 1;  // 49,023

// What each element of a received list counts against the receiving side's byte limits, besides
// its texts' bytes.
inline constexpr std::uint64_t kListEntryOverhead = 32;

// Byte counts of received lists stop at the largest value instead of wrapping, so no announced
// size can bring a count back under a limit.
using runtime::saturating_add;

// The sender's renames. Too long: "Pre-transfer checks need attention: A destination-safe rename
// is too long".
Result<std::vector<records::ControlRenameEntries>> build_rename_batches(
    const std::vector<records::DestinationRename>& renames);

// The sender's manifest. Too long: "Pre-transfer checks need attention: A source path is too
// long".
Result<std::vector<records::ControlPreflightEntries>> build_preflight_batches(
    const std::vector<records::TransferEntry>& manifest);

// The receiver's completed files, as it announces them for the resume step. Too long:
// "Checkpoint path is too long for the transfer protocol".
Result<std::vector<records::ControlResumeEntries>> build_resume_batches(
    const std::vector<records::TransferEntry>& completed);

}  // namespace roro::transfer
