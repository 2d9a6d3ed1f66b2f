/*
 * Changes single settings in memory and then writes the state file; each change sits in its own
 * block so that the State lock is released before the save, which needs to read the same state.
 */
#include "state/settings.hpp"

#include <utility>

#include "state/state_file.hpp"

namespace roro::state {

Status store_receive_folder(KestrelState &state, std::string folder) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    (*persisted)->receive_folder = std::move(folder);
  }
  return save_persisted_state(state);
}

bool stored_keep_awake(KestrelState &state) {
  auto persisted = state.persisted.read();
  return persisted && (*persisted)->keep_awake;
}

Status store_keep_awake(KestrelState &state, bool enabled) {
  bool previous = false;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    previous = (*persisted)->keep_awake;
    (*persisted)->keep_awake = enabled;
  }
  Status saved = save_persisted_state(state);
  if (saved) return saved;
  auto persisted = state.persisted.lock();
  // If the lock went bad meanwhile, its error replaces the save's and the new value stays in
  // memory.
  if (!persisted) return fail(persisted.error());
  (*persisted)->keep_awake = previous;
  return saved;
}

}  // namespace roro::state
