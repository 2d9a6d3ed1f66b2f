// This device's identity: its id, display name, operating-system name and static X25519 key pair.
// The public key lives in the state file as Base64; the private key lives only in the credential
// store, as one entry (service: the application identifier, account: the device id) holding the 32
// raw key bytes.
//
// Promises:
// - A credential problem on a device that already has a public key never stops the program: it
//   becomes the identity status, a sentence that every network operation answers with
//   (`require_device_identity`) while local work goes on. Only a device without a public key, or
//   a public key that is not Base64, fails the load.
// - The private key read from the store must produce the stored public key; a key of the wrong
//   length, or one that does not match, is a damaged identity, never used for a handshake.
// - Copies handed out carry the private key; it is wiped whenever a copy goes away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"
#include "platform/crypto.hpp"
#include "records/device_results.hpp"
#include "records/peer_records.hpp"
#include "runtime/result.hpp"

namespace roro::state {

struct PersistedState;
class KestrelState;

inline constexpr std::string_view kOperatingSystem = "linux";

struct DeviceIdentity {
  std::string id;
  std::string display_name;
  std::string os{kOperatingSystem};
  platform::Bytes private_key;  // 32 bytes, or empty while the credential is unusable
  platform::Bytes public_key;

  DeviceIdentity() = default;
  DeviceIdentity(const DeviceIdentity &) = default;
  DeviceIdentity(DeviceIdentity &&) noexcept = default;
  DeviceIdentity &operator=(const DeviceIdentity &other);
  DeviceIdentity &operator=(DeviceIdentity &&other) noexcept;
  ~DeviceIdentity();
};

// None while the identity is usable; otherwise why it is not.
using IdentityStatus = std::optional<std::string>;

struct LoadedIdentity {
  DeviceIdentity identity;
  IdentityStatus status;
};

// Reads the private key of `state.device_id` from the store, or creates a key pair when the state
// has no public key yet (filling in `state.public_key`). Fails only in the cases that must stop
// start-up.
Result<LoadedIdentity> load_device_identity(PersistedState &state, platform::CredentialStore &store,
                                            std::string_view service);

// A copy of the identity with its 32-byte private key, or the sentence that refuses network work.
Result<DeviceIdentity> require_device_identity(KestrelState &state);
Result<IdentityStatus> identity_status_error(KestrelState &state);

DeviceIdentity clone_device_identity(const DeviceIdentity &identity);
records::LocalDeviceInfo local_device_info(const DeviceIdentity &identity, std::uint16_t listen_port,
                                           bool name_configured);
records::DeviceHello device_hello(const DeviceIdentity &identity, std::uint16_t listen_port);

// SHA-256 of the raw key bytes, the first 10 bytes as upper-case hex pairs joined by ":".
std::string key_fingerprint(platform::ByteView key);

// Random choices for pairing codes and discovery: every value comes from the system's secure
// source.
class SecureRng {
 public:
  Result<std::uint64_t> below(std::uint64_t bound) const;
  Status fill(std::span<std::uint8_t> out) const;
};
SecureRng new_rng();

std::string credential_save_error(const platform::CredentialError &error);
platform::CredentialResult<void> delete_credential(platform::CredentialStore &store,
                                                   std::string_view service, std::string_view account);

}  // namespace roro::state
