/*
 * Backs the network layer's session and presence calls with one shared KestrelState. Each method
 * takes the lock it needs, copies the result out and releases the lock on return, so callers work
 * on snapshots. A lock that cannot be taken comes back as a failure, except in nearby_address,
 * which reports no address.
 */
#include "network/shared_state_access.hpp"

#include <algorithm>

#include "platform/host.hpp"
#include "state/identity.hpp"
#include "state/operations.hpp"
#include "state/state_file.hpp"

namespace roro::network {

Result<sessions::DeviceIdentity> KestrelSessionState::require_device_identity() {
  auto identity = state::require_device_identity(*state_);
  if (!identity) return std::move(identity).take_error();
  const platform::SecretKey private_key(identity->private_key);
  // The public key is derived from the stored private key, so the pair handed to a session always
  // matches.
  auto public_key = platform::x25519_public_key(private_key);
  if (!public_key) return std::move(public_key).take_error();
  return sessions::DeviceIdentity{identity->id, identity->display_name, identity->os, private_key, *public_key};
}

Result<std::optional<std::uint16_t>> KestrelSessionState::listen_port() {
  auto port = state_->listen_port.read();
  if (!port) return std::move(port).take_error();
  if (**port == 0) return std::optional<std::uint16_t>();  // no sharing session
  return std::optional<std::uint16_t>(**port);
}

// Id and key must match in the same enabled entry: a known id with another key, or a disabled
// device, gives an empty success, distinct from a lock failure.
Result<std::optional<records::PairedDevice>> KestrelSessionState::find_enabled_device(std::string_view device_id,
                                                                                      std::string_view public_key) {
  auto persisted = state_->persisted.read();
  if (!persisted) return std::move(persisted).take_error();
  const auto &peers = (*persisted)->peers;
  auto found = std::find_if(peers.begin(), peers.end(), [&](const records::PairedDevice &device) {
    return device.enabled && device.id == device_id && device.public_key == public_key;
  });
  if (found == peers.end()) return std::optional<records::PairedDevice>();
  return std::optional<records::PairedDevice>(*found);
}

std::string KestrelSessionState::resolve_peer_address(const records::PairedDevice &device) {
  // The qualifier selects the free function; unqualified, the name would find this member. That
  // function calls back into nearby_address.
  return network::resolve_peer_address(*this, device);
}

Status KestrelSessionState::record_peer_address(std::string_view device_id, std::string_view address) {
  return network::record_peer_address(*this, device_id, address);
}

std::optional<std::string> KestrelSessionState::nearby_address(std::string_view device_id) {
  auto nearby = state_->presence.discovery.nearby.read();
  if (!nearby) return std::nullopt;
  auto found = (*nearby)->find(std::string(device_id));
  if (found == (*nearby)->end()) return std::nullopt;
  return found->second.address;
}

Status KestrelSessionState::change_paired_devices(
    const std::function<void(std::vector<records::PairedDevice> &)> &change) {
  // This guard lives until the method returns, so the callback must not call methods that lock the
  // persisted state again. It is gone before record_peer_address goes on to save.
  auto persisted = state_->persisted.write();
  if (!persisted) return std::move(persisted).take_error();
  change((*persisted)->peers);
  return {};
}

Status KestrelSessionState::save() { return state::save_persisted_state(*state_); }

// The state pointer is copied rather than moved because sessions_ needs it too, along with its
// clock.
KestrelPresenceHost::KestrelPresenceHost(std::shared_ptr<state::KestrelState> state,
                                         std::shared_ptr<runtime::EventSink> events,
                                         std::function<void(bool)> keep_awake_sharing)
    : state_(state), sessions_(state, state->clock), events_(std::move(events)),
      keep_awake_sharing_(std::move(keep_awake_sharing)) {}

Result<std::vector<records::PairedDevice>> KestrelPresenceHost::paired_devices() {
  auto persisted = state_->persisted.read();
  if (!persisted) return std::move(persisted).take_error();
  return (*persisted)->peers;
}

// No port is stored as 0, which listen_port turns back into an empty optional.
Status KestrelPresenceHost::set_listen_port(std::optional<std::uint16_t> port) {
  auto stored = state_->listen_port.write();
  if (!stored) return std::move(stored).take_error();
  **stored = port.value_or(0);
  return {};
}

Status KestrelPresenceHost::store_paired_device(const records::PairedDevice &device) {
  return state::store_paired_device(*state_, device);
}

Status KestrelPresenceHost::mark_peer_online(const std::string &device_id) {
  // The hook is optional; without one the call succeeds.
  if (!schedule_hooks_.mark_peer_online) return {};
  return schedule_hooks_.mark_peer_online(device_id);
}

void KestrelPresenceHost::sync_schedules_for_peer(const std::string &device_id) {
  if (schedule_hooks_.sync_schedules_for_peer) schedule_hooks_.sync_schedules_for_peer(device_id);
}

Status KestrelPresenceHost::suspend_incoming_schedules() {
  // A failure returns here, so the event is sent only after the schedules were suspended.
  RORO_TRY(state::suspend_incoming_schedules(*state_));
  (void)events_->emit("schedules-changed", nullptr);
  return {};
}

void KestrelPresenceHost::set_keep_awake_sharing_active(bool active) {
  if (keep_awake_sharing_) keep_awake_sharing_(active);
}

void KestrelPresenceHost::wake_schedule_runner() { state_->schedule_wakeup.notify_one(); }

std::vector<platform::Ipv4Address> KestrelPresenceHost::usable_local_addresses() {
  auto interfaces = platform::interface_addresses();
  // A failed interface query looks like having no addresses. The service's tick ignores an empty
  // list, so such a failure does not end a running session.
  if (!interfaces) return {};
  return platform::usable_local_addresses(*interfaces);
}

}  // namespace roro::network
