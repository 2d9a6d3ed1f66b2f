// What a receive that its sender cancelled leaves on disk, taken away once the cancellation is
// stored: a cancelled transfer is never resumed (a new send is a new job), so its partial data can
// only waste space.
//
// Promises:
// - the checkpoint of the transfer (under its scoped id, and under the sender's own job id when
//   one is given) is read; the temporary file of each unfinished entry is removed under the
//   checkpoint's own rules (inside its receive folder, hidden ".part" names, no link crossed), then
//   the checkpoint file itself. Committed files are never touched;
// - a checkpoint that cannot be read is removed all the same: its temporaries are left to the
//   start-up sweep, which removes receive temporaries no checkpoint names;
// - while a connection of that transfer is registered, nothing is done: its receive still owns
//   the files, and it stops at the cancellation itself;
// - no checkpoint: nothing to do. Answers the first failure to remove a checkpoint file.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::transfer {

Status discard_cancelled_receive(state::KestrelState &state, std::string_view peer_id, std::string_view scoped_id,
                                 std::optional<std::string_view> sender_job_id = std::nullopt);

}  // namespace roro::transfer
