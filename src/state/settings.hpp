// The user's settings that live in the state file: the folder received files go to and the
// keep-awake switch. Each change is made under the State lock and then saved.
//
// store_receive_folder keeps the new folder in memory even when the save fails (the save's
// sentence is the answer; a later save writes it). store_keep_awake keeps the new value only when
// the save works: a failed save puts the old value back and answers the save's sentence. Both
// answer "State lock poisoned" when the lock went bad.
#pragma once

#include <string>

#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::state {

Status store_receive_folder(KestrelState &state, std::string folder);

// The stored keep-awake switch; off when the lock went bad.
bool stored_keep_awake(KestrelState &state);
Status store_keep_awake(KestrelState &state, bool enabled);

}  // namespace roro::state
