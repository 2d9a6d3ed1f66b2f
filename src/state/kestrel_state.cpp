#include "state/kestrel_state.hpp"

#include <utility>

namespace roro::state {

KestrelState::KestrelState(std::filesystem::path state_file, StateServices services_in,
                           LoadedIdentity loaded, PersistedState document)
    : state_path(std::move(state_file)),
      services(std::move(services_in)),
      identity("Identity", std::move(loaded.identity)),
      keep_awake_manager{document.keep_awake},
      identity_status("Identity status", std::move(loaded.status)),
      persisted("State", std::move(document)) {}

bool is_network_sharing_active(const NetworkSharingState &sharing, std::int64_t now) {
  SharingSession session = sharing.session.get();
  return session.enabled && (!session.expires_at || now < *session.expires_at);
}

}  // namespace roro::state
