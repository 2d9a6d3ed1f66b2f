/*
 * Builds the shared state from parts that are already loaded.
 */
#include "state/kestrel_state.hpp"

#include <utility>

namespace roro::state {

// Members are initialised in the header's order, so `clock` reads the stored services and
// `keep_awake` is copied before `document` is moved.
KestrelState::KestrelState(std::filesystem::path state_file, StateServices services_in,
                           LoadedIdentity loaded, PersistedState document)
    : state_path(std::move(state_file)),
      services(std::move(services_in)),
      clock(*services.clock),
      identity("Identity", std::move(loaded.identity)),
      keep_awake_manager{document.keep_awake},
      identity_status("Identity status", std::move(loaded.status)),
      persisted("State", std::move(document)) {}

}  // namespace roro::state
