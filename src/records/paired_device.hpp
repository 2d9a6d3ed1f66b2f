// A paired computer as this device keeps it: who it is, the public key pinned for it at pairing,
// where it was last reached and the user's settings for it. Kept in the state file's "peers",
// returned to the page, never sent to a peer.
//
// `PairedDevice` reads and writes through the forms of records/json.hpp with camelCase keys in
// the order declared below. The first eight keys are required; a record read without the other
// five is enabled, "always-allow", "both", without a receiving folder and without folder access
// (a new pairing sets "ask-every-time" itself), and the array form may end after eight elements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "records/json.hpp"
#include "records/policies.hpp"
#include "runtime/result.hpp"

namespace roro::records {

struct PairedDevice {
  std::string id;
  std::string display_name;
  std::string os;
  std::string public_key;   // the 32 pinned key bytes in padded standard Base64
  std::string fingerprint;  // see key_fingerprint
  std::string address;      // "ip:port"
  std::int64_t paired_at = 0;
  std::int64_t last_seen = 0;
  bool enabled = true;
  IncomingPolicy incoming_policy = IncomingPolicy::always_allow;
  ConnectionMode connection_mode = ConnectionMode::both;
  std::optional<std::string> receive_destination_id;  // none: the default receive folder
  bool allow_folder_access = false;

  bool operator==(const PairedDevice&) const = default;
};

constexpr auto describe(tag<PairedDevice>) {
  using D = PairedDevice;
  return record<D>("PairedDevice",
      key("id", &D::id),
      key("displayName", &D::display_name),
      key("os", &D::os),
      key("publicKey", &D::public_key),
      key("fingerprint", &D::fingerprint),
      key("address", &D::address),
      key("pairedAt", &D::paired_at),
      key("lastSeen", &D::last_seen),
      key("enabled", &D::enabled, KeyRule::defaulted),
      key("incomingPolicy", &D::incoming_policy, KeyRule::defaulted),
      key("connectionMode", &D::connection_mode, KeyRule::defaulted),
      key("receiveDestinationId", &D::receive_destination_id, KeyRule::defaulted),
      key("allowFolderAccess", &D::allow_folder_access, KeyRule::defaulted));
}

// What users compare to recognise a device key: the first 10 bytes of the SHA-256 digest of the 32
// raw key bytes (32 for a key) as upper-case hex pairs joined by ":" (29 characters). The same rule serves this
// device's own key and every paired device's.
Result<std::string> key_fingerprint(std::span<const std::uint8_t> raw_key);

}  // namespace roro::records
