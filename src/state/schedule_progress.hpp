// Keeping how far a schedule row's transfer got, so that the next attempt and the page start
// from there.
//
// Promises of save_schedule_progress:
// - under the State write lock, the first row whose id equals `row_id` byte for byte, whatever its
//   status, takes the given figures as its transferred bytes and files, each capped at the row's
//   own total, since a peer or a changed source may report more than the row planned;
// - the state is then saved and the save's sentence is the answer; the lock is released first;
// - an id that matches no row changes and saves nothing and succeeds;
// - a poisoned lock answers "State lock poisoned" and changes nothing. No event is sent.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/result.hpp"

namespace roro::state {

class KestrelState;

Status save_schedule_progress(KestrelState &state, std::string_view row_id, std::uint64_t bytes,
                              std::uint64_t files);

}  // namespace roro::state
