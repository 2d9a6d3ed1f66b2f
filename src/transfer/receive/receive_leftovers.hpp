// The sweeps of what receives and killed jobs left behind: checkpoints no transfer will read again,
// and the hidden files of the jobs that were killed while they wrote.
//
// Promises:
// - a receive checkpoint ("transfer-checkpoints/{64 hex digits}.json", a plain file) is no longer
//   needed when its Incoming row is gone or finished ("Completed", "Failed", "Cancelled",
//   "Declined") or its sender cancelled the transfer. One that is no longer needed is discarded
//   with the temporary files it names only while no connection of its transfer is registered: the
//   registry is held across the look and the removal, so a connection of that transfer registers
//   before (and the checkpoint stays) or after (and finds it gone). A checkpoint that cannot be
//   read, one still needed, and every other file, stay;
// - at start-up (sweep_leftovers_at_start) every such checkpoint last modified before the leftover
//   cutoff goes, and so do the temporaries of checkpoint rewrites a kill cut off (".{checkpoint
//   name}.{uuid}.tmp", by the state file's rule for its own); then every job-place record that no
//   running job holds is swept (transfer/disk/leftovers.hpp) with receive temporaries included,
//   except the temporaries a kept checkpoint names; a record whose folder held nothing of ours too
//   young to take is removed, the others stay for the next look;
// - when a transfer of a device has loaded its checkpoint (sweep_checkpoints_on_admission), the
//   same old checkpoints go, of every device, and of that device's younger ones no longer needed
//   only the kIdleCheckpointsPerDevice last modified stay, so refused or failed attempts cannot
//   grow the folder without bound between two starts. The transfer's own checkpoint, and those
//   under an unscoped job id (an older release's name, moved by its own transfer's load), are left;
// - both block on file I/O and belong on the blocking pool. They never fail: what cannot be removed
//   is left.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "state/kestrel_state.hpp"

namespace roro::transfer {

// No honest device leaves this many finished attempts within the leftover age; the open Incoming
// rows of a device are bounded by the same number.
inline constexpr std::size_t kIdleCheckpointsPerDevice = 64;

struct LeftoverSweep {
  std::size_t checkpoints_removed = 0;
  std::size_t files_removed = 0;
};

LeftoverSweep sweep_leftovers_at_start(state::KestrelState &state);

// Answers how many checkpoints it removed.
std::size_t sweep_checkpoints_on_admission(state::KestrelState &state, std::string_view peer_id,
                                           const std::filesystem::path &own);

}  // namespace roro::transfer
