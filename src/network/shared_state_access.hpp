// The shared state seen through the small interfaces of the secure sessions, the peer-address
// rules and network presence. Each call takes its part's lock, copies what it needs and releases
// it; none waits, and none holds two locks at once.
#pragma once

#include <functional>
#include <memory>

#include "runtime/events.hpp"
#include "network/discovery.hpp"
#include "network/dispatcher.hpp"
#include "network/pairing.hpp"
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

// What the schedule list does when discovery recognises a paired device. The scheduler sits above
// this module, so the program hands these in; an empty one does nothing.
struct ScheduleHooks {
  // Makes the device's waiting transfers due now.
  std::function<Status(const std::string &device_id)> mark_peer_online;
  // Starts a schedule synchronisation with the device as a task; does not wait for it.
  std::function<void(const std::string &device_id)> sync_schedules_for_peer;
};

// Network presence over the shared state. The keep-awake manager belongs to the desktop: the
// sharing flag reaches it through `keep_awake_sharing`. Paired devices pinned to one key stay
// pinned: storing the same id with another key is refused.
class KestrelPresenceHost final : public PresenceHost {
 public:
  KestrelPresenceHost(std::shared_ptr<state::KestrelState> state, std::shared_ptr<runtime::EventSink> events,
                      std::function<void(bool)> keep_awake_sharing);

  Result<sessions::DeviceIdentity> require_device_identity() override { return sessions_.require_device_identity(); }
  Result<std::optional<std::uint16_t>> listen_port() override { return sessions_.listen_port(); }
  Result<std::optional<records::PairedDevice>> find_enabled_device(std::string_view device_id,
                                                                   std::string_view public_key) override {
    return sessions_.find_enabled_device(device_id, public_key);
  }
  std::string resolve_peer_address(const records::PairedDevice &device) override {
    return sessions_.resolve_peer_address(device);
  }
  Status record_peer_address(std::string_view device_id, std::string_view address) override {
    return sessions_.record_peer_address(device_id, address);
  }
  runtime::Clock &clock() override { return sessions_.clock(); }

  Result<std::vector<records::PairedDevice>> paired_devices() override;
  Status set_listen_port(std::optional<std::uint16_t> port) override;
  Status store_paired_device(const records::PairedDevice &device) override;
  Status mark_peer_online(const std::string &device_id) override;
  void sync_schedules_for_peer(const std::string &device_id) override;
  Status suspend_incoming_schedules() override;
  void set_keep_awake_sharing_active(bool active) override;
  void wake_schedule_runner() override;
  runtime::EventSink &events() override { return *events_; }
  std::vector<platform::Ipv4Address> usable_local_addresses() override;

  KestrelSessionState &sessions() { return sessions_; }
  // Set once, before the first sharing session starts: the discovery thread reads them unlocked.
  void set_schedule_hooks(ScheduleHooks hooks) { schedule_hooks_ = std::move(hooks); }
  PairingContext pairing_context() { return {*this, state_->presence.sharing, state_->presence.discovery,
                                             state_->presence.pairing}; }

 private:
  std::shared_ptr<state::KestrelState> state_;
  KestrelSessionState sessions_;
  std::shared_ptr<runtime::EventSink> events_;
  std::function<void(bool)> keep_awake_sharing_;
  ScheduleHooks schedule_hooks_;
};

}  // namespace roro::network
