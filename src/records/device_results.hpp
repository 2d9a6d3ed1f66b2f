// What the page is told about this device and about pairing: nearby devices, this device's own
// identity, an issued pairing code and the outcome of a pairing attempt. Written only (compact for
// command results, `json_value` for the "pairing-confirmation-required" payload); every key is
// always written, an optional one as null when none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/json.hpp"
#include "records/paired_device.hpp"

namespace roro::records {

// A nearby device found by discovery. "fingerprint" stays empty in the entries discovery makes.
struct DiscoveredDevice {
  std::string id;
  std::string display_name;
  std::string os;
  std::string address;
  std::string fingerprint;
  std::int64_t last_seen = 0;
  bool pairing_ready = false;
  std::string pairing_hint;

  bool operator==(const DiscoveredDevice&) const = default;
};

constexpr auto describe(tag<DiscoveredDevice>) {
  using D = DiscoveredDevice;
  return record<D>("DiscoveredDevice",
      key("id", &D::id),
      key("displayName", &D::display_name),
      key("os", &D::os),
      key("address", &D::address),
      key("fingerprint", &D::fingerprint),
      key("lastSeen", &D::last_seen),
      key("pairingReady", &D::pairing_ready),
      key("pairingHint", &D::pairing_hint));
}

struct LocalDeviceInfo {
  std::string id;
  std::string display_name;
  bool name_configured = false;
  std::string os;
  std::string fingerprint;
  std::uint16_t listen_port = 0;  // 0 while not listening

  bool operator==(const LocalDeviceInfo&) const = default;
};

constexpr auto describe(tag<LocalDeviceInfo>) {
  using D = LocalDeviceInfo;
  return record<D>("LocalDeviceInfo",
      key("id", &D::id),
      key("displayName", &D::display_name),
      key("nameConfigured", &D::name_configured),
      key("os", &D::os),
      key("fingerprint", &D::fingerprint),
      key("listenPort", &D::listen_port));
}

struct PairingCode {
  std::string code;  // six decimal digits
  std::int64_t expires_at = 0;
  std::string display_name;
  std::string pairing_hint;  // "ABC-DEF"

  bool operator==(const PairingCode&) const = default;
};

constexpr auto describe(tag<PairingCode>) {
  using C = PairingCode;
  return record<C>("PairingCode",
      key("code", &C::code),
      key("expiresAt", &C::expires_at),
      key("displayName", &C::display_name),
      key("pairingHint", &C::pairing_hint));
}

// A pairing waiting for both users to compare the verification code, or refused by the other
// device (then "device", "pendingId" and "sas" are none). "paired" is always false here.
struct PairingOutcome {
  bool paired = false;
  std::optional<PairedDevice> device;
  std::string message;
  std::optional<std::string> pending_id;
  std::optional<std::string> sas;

  bool operator==(const PairingOutcome&) const = default;
};

constexpr auto describe(tag<PairingOutcome>) {
  using O = PairingOutcome;
  return record<O>("PairingOutcome",
      key("paired", &O::paired),
      key("device", &O::device),
      key("message", &O::message),
      key("pendingId", &O::pending_id),
      key("sas", &O::sas));
}

}  // namespace roro::records
