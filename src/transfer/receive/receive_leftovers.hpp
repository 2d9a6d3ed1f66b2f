// The start-up sweep of what earlier runs of the program left behind: checkpoints no transfer will
// read again, and the hidden files of the jobs that were killed while they wrote.
//
// Promises:
// - a receive checkpoint ("transfer-checkpoints/{64 hex digits}.json", a plain file last modified
//   before the leftover cutoff) is discarded with the temporary files it names when its Incoming
//   row is gone or finished ("Completed", "Failed", "Cancelled", "Declined") or its sender
//   cancelled the transfer, and no connection of that transfer is registered. A checkpoint that
//   cannot be read, and every other file, stays;
// - then every job-place record that no running job holds is swept (transfer/disk/leftovers.hpp)
//   with receive temporaries included, except the temporaries a kept checkpoint names; a record
//   whose folder held nothing of ours too young to take is removed, the others stay for the next
//   look;
// - it blocks on file I/O and belongs on the blocking pool. It never fails: what cannot be removed
//   is left.
#pragma once

#include <cstddef>

#include "state/kestrel_state.hpp"

namespace roro::transfer {

struct LeftoverSweep {
  std::size_t checkpoints_removed = 0;
  std::size_t files_removed = 0;
};

LeftoverSweep sweep_leftovers_at_start(state::KestrelState &state);

}  // namespace roro::transfer
