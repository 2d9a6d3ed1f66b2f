// What the shared state keeps of this device's network presence: the sharing session, what
// discovery has seen, and pairing (the open code, the per-address attempt windows, the pairings
// waiting for their user's confirmation). None of it is saved: every start begins with sharing
// off and all of it empty. The rules of these parts belong to the sharing switch, discovery and
// pairing (network/); here they are only held, once, for everything that reads them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "records/device_results.hpp"
#include "records/paired_device.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"
#include "safety/sharing.hpp"

namespace roro::state {

using NearbyDeviceMap = std::map<std::string, records::DiscoveredDevice>;  // by device id

// What discovery reads and writes: the devices in view and this session's announced id.
struct DiscoveryParts {
  runtime::Guarded<NearbyDeviceMap> nearby{"Device list"};
  runtime::Guarded<std::optional<std::string>> session_id{"Discovery session"};
};

struct AttemptWindow {
  std::int64_t window_end = 0;
  std::uint8_t attempt_count = 0;
};

struct PendingPairing {
  records::PairedDevice device;
  std::string sas;
  std::int64_t expires_at = 0;
};

// Keyed by remote IP address text (no port).
using PairingAttemptTable = std::map<std::string, AttemptWindow>;
// Keyed by pending id.
using PendingPairings = std::map<std::string, PendingPairing>;

struct PairingState {
  runtime::Guarded<std::optional<records::PairingCode>> open_code{"Pairing code"};
  runtime::Guarded<PairingAttemptTable> attempts{"Pairing attempt"};
  runtime::Guarded<PendingPairings> pending{"Pending pairing"};
};

// The whole presence of one process; the session reads time from `clock`.
struct NetworkPresence {
  explicit NetworkPresence(runtime::Clock &clock) : sharing(clock) {}
  safety::NetworkSharingState sharing;
  DiscoveryParts discovery;
  PairingState pairing;
};

}  // namespace roro::state
