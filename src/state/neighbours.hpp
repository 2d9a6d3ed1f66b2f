// The parts of the shared state whose content belongs to other parts of the program: the sharing
// session, pairing, discovery, destination requests, running jobs, same-name reviews, the user's
// last selections and the keep-awake setting. Here they are only the holders that the shared
// state keeps for them; their owners give them their content and rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/device_results.hpp"
#include "records/reports.hpp"
#include "runtime/sync.hpp"

namespace roro::state {

// The network-sharing session. Every change goes through the watch, so its revision counts the
// changes and its subscribers are woken by them.
struct SharingSession {
  bool enabled = false;
  std::optional<std::int64_t> expires_at;  // Unix seconds
  std::string reason;
};

inline constexpr std::string_view kSharingStartsOff =
    "Sharing starts off. Local copies work without network access.";

struct NetworkSharingState {
  runtime::Watch<SharingSession> session{SharingSession{false, std::nullopt, std::string(kSharingStartsOff)}};
};

// True while sharing is on and its expiry, if any, has not come (`now` in Unix seconds).
bool is_network_sharing_active(const NetworkSharingState &sharing, std::int64_t now);

struct PairingAttempt {
  std::uint32_t count = 0;
  std::int64_t first_at = 0;
};
using PairingAttemptTable = std::map<std::string, PairingAttempt>;  // by remote address

using NearbyDeviceMap = std::map<std::string, records::DiscoveredDevice>;  // by device id

struct PendingPairing {
  records::PairedDevice device;
  std::string sas;
  std::int64_t expires_at = 0;
};

struct DestinationApprovalRequest {
  std::string peer_id;
  std::string peer_name;
  std::int64_t expires_at = 0;
};

struct JobControl {};
using JobRegistry = std::map<std::string, JobControl>;  // by job id

struct ConflictReview {
  records::FileConflict conflict;
  bool answered = false;
};
using ConflictReviewStore = std::map<std::string, ConflictReview>;  // by conflict id

struct DiscoverySession {
  std::string session_id;
};

using SourceSelection = std::vector<std::string>;
using DestinationSelection = std::optional<std::string>;

// The keep-awake setting the program started with; the desktop's controller takes it from here.
struct KeepAwakeSetting {
  bool enabled = false;
};

}  // namespace roro::state
