// The one shared state of the process: every part that commands, tasks and connection handlers
// share, each behind a lock of its own. Built only by `load_kestrel_state` (state/load.hpp) and
// handed out under shared ownership; it is never replaced.
//
// The rules every user keeps:
// - Take a part's lock, read or change it, release it. A poisoned lock answers with the part's
//   "<part> lock poisoned" sentence and stays poisoned.
// - Persisted changes: lock `persisted` for writing, change, release, then `save_persisted_state`
//   (state/state_file.hpp). Never call the save while holding `persisted` or `persistence_gate`.
// - Only two nestings exist: the save holds `persistence_gate`, then `persisted` for reading; and
//   disabling a device raises its connection flags in `transfer_sessions` while holding
//   `persisted` for writing. Nothing takes `persisted` while holding `transfer_sessions`.
// - Never hold a lock across a network wait, a timer or another task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/credentials.hpp"
#include "records/device_results.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"
#include "runtime/sync.hpp"
#include "state/identity.hpp"
#include "state/jobs.hpp"
#include "state/neighbours.hpp"
#include "state/persisted_state.hpp"
#include "state/presence.hpp"
#include "state/transfer_sessions.hpp"

namespace roro::state {

inline constexpr std::string_view kApplicationIdentifier = "app.rorozavari.desktop";

// What the state reaches outside itself. The program passes the desktop keyring; tests pass a
// store in memory, a fixed host name and a clock of their own.
struct StateServices {
  std::shared_ptr<platform::CredentialStore> credentials;
  std::string identifier{kApplicationIdentifier};  // the service of the credential entries
  std::function<Result<std::string>()> host_name;  // empty: the computer's own name
  runtime::Clock *clock = &runtime::real_clock();  // every expiry and time-out of the state's users
};

class KestrelState {
 public:
  KestrelState(std::filesystem::path state_file, StateServices services, LoadedIdentity identity,
               PersistedState document);
  KestrelState(const KestrelState &) = delete;
  KestrelState &operator=(const KestrelState &) = delete;

  const std::filesystem::path state_path;
  const StateServices services;
  runtime::Clock &clock;

  runtime::Guarded<DeviceIdentity> identity{"Identity"};
  TransferSessionRegistry transfer_sessions;
  runtime::Guarded<ConflictReviewStore> conflict_reviews{"Conflict"};
  const KeepAwakeSetting keep_awake_manager;
  // The sharing session, discovery and pairing; never saved.
  NetworkPresence presence{clock};
  runtime::Guarded<std::map<std::string, DestinationApprovalRequest>> destination_requests{
      "Destination request"};
  JobRegistryLock jobs{"Job"};  // the running sends and copies (state/jobs.hpp)
  // Its revision moves each time a cancellation sent by a peer has been recorded and saved.
  runtime::Watch<std::monostate> incoming_cancellation_watch;
  runtime::Guarded<IdentityStatus> identity_status{"Identity status"};
  runtime::Guarded<PersistedState> persisted{"State"};
  runtime::Notify cancellation_wakeup;
  runtime::Notify schedule_wakeup;  // every successful save gives it one signal
  runtime::Guarded<SourceSelection> source_selection{"Selection"};
  runtime::Guarded<DestinationSelection> destination_selection{"Selection"};
  runtime::Guarded<std::uint16_t> listen_port{"Listen port", 0};  // 0 while no sharing session listens
  // Guards no data: holding it is the right to write the state file.
  runtime::Guarded<std::monostate> persistence_gate{"Persistence"};
};

}  // namespace roro::state
