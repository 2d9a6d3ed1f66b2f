// The shared state seen through the small interfaces of the secure sessions, the peer-address
// rules and the transfer channel's receiving side. Each call takes its part's lock, copies what
// it needs and releases it; none waits.
#pragma once

#include <memory>

#include "network/dispatcher.hpp"
#include "network/peer_address.hpp"
#include "runtime/clock.hpp"
#include "sessions/secure_session.hpp"
#include "state/kestrel_state.hpp"

namespace roro::network {

class KestrelSessionState final : public sessions::SessionState, public PeerAddressBook {
 public:
  KestrelSessionState(std::shared_ptr<state::KestrelState> state, runtime::Clock &clock)
      : state_(std::move(state)), clock_(clock) {}

  Result<sessions::DeviceIdentity> require_device_identity() override;
  Result<std::optional<std::uint16_t>> listen_port() override;
  Result<std::optional<records::PairedDevice>> find_enabled_device(std::string_view device_id,
                                                                   std::string_view public_key) override;
  std::string resolve_peer_address(const records::PairedDevice &device) override;
  Status record_peer_address(std::string_view device_id, std::string_view address) override;
  runtime::Clock &clock() override { return clock_; }

  std::optional<std::string> nearby_address(std::string_view device_id) override;
  Status change_paired_devices(const std::function<void(std::vector<records::PairedDevice> &)> &change) override;
  Status save() override;
  std::int64_t unix_now() override { return clock_.unix_seconds(); }

  state::KestrelState &shared() { return *state_; }

 private:
  std::shared_ptr<state::KestrelState> state_;
  runtime::Clock &clock_;
};

// The receiving side's use of the shared state. The receiving engine and the keep-awake manager
// come from the application, which derives from this.
class KestrelTransferReception : public TransferReception {
 public:
  explicit KestrelTransferReception(KestrelSessionState &sessions) : sessions_(sessions) {}

  sessions::SessionState &session_state() override { return sessions_; }
  Status ensure_incoming_ids_scoped() override;
  Result<std::shared_ptr<state::TransferSession>> register_transfer_session(std::string_view device_id,
                                                                            std::string_view transfer_id) override;
  Result<bool> transfer_cancelled(std::string_view device_id, std::string_view transfer_id) override;
  runtime::WatchSubscription<std::monostate> watch_cancellations() override;

 private:
  KestrelSessionState &sessions_;
};

}  // namespace roro::network
