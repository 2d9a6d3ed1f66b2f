// A stand-in for the shared state and the later subsystems, recording what presence asks of them.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/discovery.hpp"
#include "platform/crypto.hpp"

namespace roro::network::testing {

// Every call generates a new X25519 pair, so two identities made with the same id still have
// different keys and give different discovery tags. Keep the returned value wherever a later step
// has to match it.
inline LocalIdentity make_identity(std::string id, std::string name) {
  auto pair = platform::generate_x25519_key_pair();
  LocalIdentity identity;
  identity.device_id = std::move(id);
  identity.display_name = std::move(name);
  identity.os = "linux";
  identity.private_key = pair->private_key;
  identity.public_key = pair->public_key;
  return identity;
}

inline records::PairedDevice paired_with(const LocalIdentity &other) {
  records::PairedDevice device;
  device.id = other.device_id;
  device.display_name = other.display_name;
  device.os = other.os;
  device.public_key = platform::base64_encode(other.public_key);
  device.address = "10.0.0.9:4000";
  return device;
}

class FakeEvents : public runtime::EventSink {
 public:
  Status emit(std::string_view event, const nlohmann::json &payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  // Returns a copy made under the lock, so callers can loop over it while the discovery thread
  // goes on emitting. names() and count() work on this copy and must not hold the mutex around the
  // call, since std::mutex is not recursive.
  std::vector<std::pair<std::string, nlohmann::json>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto &[name, payload] : all()) out.push_back(name);
    return out;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (auto &[event, payload] : all()) n += event == name;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class FakeHost : public PresenceHost {
 public:
  // The clock is kept as a pointer, so it has to outlive the host.
  explicit FakeHost(LocalIdentity identity = make_identity("own-device", "Own Laptop"),
                    runtime::Clock &clock = runtime::real_clock())
      : clock_(&clock), identity(std::move(identity)) {}

  Result<LocalIdentity> require_device_identity() override {
    std::lock_guard lock(mutex);
    if (identity_error) return fail(*identity_error);
    return identity;
  }
  Result<std::optional<std::uint16_t>> listen_port() override {
    std::lock_guard lock(mutex);
    return port;
  }
  Status set_listen_port(std::optional<std::uint16_t> value) override {
    std::lock_guard lock(mutex);
    if (!value && port_reset_error) return fail(*port_reset_error);
    port = value;
    return {};
  }
  // A device must be enabled and match both id and key. No match is a success holding an empty
  // optional, which keeps it distinct from a failure.
  Result<std::optional<records::PairedDevice>> find_enabled_device(std::string_view id, std::string_view key) override {
    std::lock_guard lock(mutex);
    for (const auto &device : devices)
      if (device.enabled && device.id == id && device.public_key == key) return std::optional(device);
    return std::optional<records::PairedDevice>();
  }
  std::string resolve_peer_address(const records::PairedDevice &device) override { return device.address; }
  Status record_peer_address(std::string_view, std::string_view) override { return {}; }
  runtime::Clock &clock() override { return *clock_; }

  Result<std::vector<records::PairedDevice>> paired_devices() override {
    std::lock_guard lock(mutex);
    if (state_poisoned) return fail("State lock poisoned");
    return devices;
  }
  Status store_paired_device(const records::PairedDevice &device) override {
    std::lock_guard lock(mutex);
    if (store_error) return fail(*store_error);
    // Storing an id again replaces the old record and moves it to the end: with a and b stored,
    // storing a leaves b, a.
    std::erase_if(devices, [&](const auto &d) { return d.id == device.id; });
    devices.push_back(device);
    return {};
  }
  Status mark_peer_online(const std::string &device_id) override {
    std::lock_guard lock(mutex);
    // Recorded before the error check, so a test sees the attempt even when wake_error makes it
    // fail.
    woken.push_back(device_id);
    if (wake_error) return fail(*wake_error);
    return {};
  }
  void sync_schedules_for_peer(const std::string &device_id) override {
    std::lock_guard lock(mutex);
    synced.push_back(device_id);
  }
  Status suspend_incoming_schedules() override {
    std::lock_guard lock(mutex);
    ++suspended;
    // Both this method and set_keep_awake_sharing_active append here, so the order between the two
    // kinds of call can be checked.
    sequence.push_back("suspend");
    return {};
  }
  void set_keep_awake_sharing_active(bool active) override {
    std::lock_guard lock(mutex);
    keep_awake.push_back(active);
    sequence.push_back(active ? "keep-awake on" : "keep-awake off");
  }
  void wake_schedule_runner() override {
    std::lock_guard lock(mutex);
    ++runner_woken;
  }
  runtime::EventSink &events() override { return sink; }
  std::vector<platform::Ipv4Address> usable_local_addresses() override {
    std::lock_guard lock(mutex);
    ++address_reads;
    return addresses;
  }

  // Guards the fields below, except clock_, which is read without it, and sink, which has its own
  // mutex. Tests lock it to touch fields while the discovery thread runs; calling a locking host
  // method while holding it would deadlock.
  std::mutex mutex;
  runtime::Clock *clock_;
  LocalIdentity identity;
  std::optional<std::uint16_t> port;
  std::optional<std::string> port_reset_error;  // refuses only setting the port back to none
  std::optional<std::string> identity_error;
  std::vector<records::PairedDevice> devices;
  bool state_poisoned = false;
  std::optional<std::string> store_error;
  std::optional<std::string> wake_error;
  std::vector<std::string> woken;
  std::vector<std::string> synced;
  std::vector<std::string> sequence;
  int suspended = 0;
  std::vector<bool> keep_awake;
  int runner_woken = 0;
  std::vector<platform::Ipv4Address> addresses{{10, 0, 0, 5}};
  int address_reads = 0;
  FakeEvents sink;
};

}  // namespace roro::network::testing
