// A SessionState for tests: an identity made on the spot, a list of paired devices, and the
// addresses recorded by handshakes.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "sessions/secure_session.hpp"

namespace roro::sessions::testing {

// Each call generates its own X25519 key pair, so two identities with the same id and name still
// hold different keys and do not match each other's pinned records.
inline DeviceIdentity make_identity(std::string id, std::string name) {
  auto pair = platform::generate_x25519_key_pair();
  return DeviceIdentity{std::move(id), std::move(name), "linux", pair->private_key, pair->public_key};
}

// The record under which `identity` is paired on the other side.
inline records::PairedDevice paired_record(const DeviceIdentity &identity, std::string address = "127.0.0.1:1") {
  records::PairedDevice device;
  device.id = identity.device_id;
  device.display_name = identity.display_name;
  device.os = identity.os;
  // The key is stored in its pinned text form because find_enabled_device compares `public_key` as
  // text. A record built any other way would not match.
  device.public_key = pinned_key_text(identity.public_key);
  device.address = std::move(address);
  return device;
}

// Tests steer this state through its public fields. The mutex covers `peers` and `recorded` inside
// the methods, while `identity_problem`, `port` and `nearby` are read without it, so set those
// before a session starts running.
class FakeSessionState final : public SessionState {
 public:
  FakeSessionState(DeviceIdentity identity, runtime::Clock &clock) : identity(std::move(identity)), clock_(clock) {}

  DeviceIdentity identity;
  std::optional<std::string> identity_problem;
  std::optional<std::uint16_t> port;
  std::vector<records::PairedDevice> peers;
  std::optional<std::string> nearby;
  std::vector<std::pair<std::string, std::string>> recorded;

  Result<DeviceIdentity> require_device_identity() override {
    if (identity_problem) return fail(*identity_problem);
    return identity;
  }
  Result<std::optional<std::uint16_t>> listen_port() override { return port; }
  Result<std::optional<records::PairedDevice>> find_enabled_device(std::string_view id, std::string_view key) override {
    std::lock_guard lock(mutex_);
    // Id, key and the enabled flag must all match on one record. A known id with another key, or a
    // disabled device, counts as not found, which is a successful empty result and not an error.
    auto found = std::find_if(peers.begin(), peers.end(),
                              [&](const auto &d) { return d.enabled && d.id == id && d.public_key == key; });
    if (found == peers.end()) return std::optional<records::PairedDevice>();
    return std::optional<records::PairedDevice>(*found);
  }
  std::string resolve_peer_address(const records::PairedDevice &device) override {
    return nearby ? *nearby : device.address;
  }
  Status record_peer_address(std::string_view id, std::string_view address) override {
    std::lock_guard lock(mutex_);
    // Appended in call order with duplicates kept, so a test can count the calls as well as check
    // the addresses.
    recorded.emplace_back(id, address);
    return {};
  }
  runtime::Clock &clock() override { return clock_; }

  void set_peers(std::vector<records::PairedDevice> devices) {
    std::lock_guard lock(mutex_);
    peers = std::move(devices);
  }

 private:
  std::mutex mutex_;
  runtime::Clock &clock_;
};

}  // namespace roro::sessions::testing
