// The parts of the shared state whose content belongs to other parts of the program: destination
// requests, same-name reviews, the user's last selections and the keep-awake setting (network
// presence and running jobs have headers of their own, state/presence.hpp and state/jobs.hpp).
// Here they are only the holders that the shared state keeps for them; their owners give them
// their content and rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/device_results.hpp"
#include "records/reports.hpp"

namespace roro::state {

// A paired device's request to have a folder approved for it, keyed by request id.
struct DestinationApprovalRequest {
  std::string peer_id;
  std::string peer_name;         // the device's name when it asked
  std::int64_t expires_at = 0;   // Unix seconds

  bool operator==(const DestinationApprovalRequest &) const = default;
};

struct ConflictReview {
  records::FileConflict conflict;
  bool answered = false;
};
using ConflictReviewStore = std::map<std::string, ConflictReview>;  // by conflict id

using SourceSelection = std::vector<std::string>;
using DestinationSelection = std::optional<std::string>;

// The keep-awake setting the program started with; the desktop's controller takes it from here.
struct KeepAwakeSetting {
  bool enabled = false;
};

}  // namespace roro::state
