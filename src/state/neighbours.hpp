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

#include "records/destination_request.hpp"
#include "records/device_results.hpp"
#include "records/reports.hpp"

namespace roro::state {

// A paired device's request to have a folder approved for it, keyed by request id.
using DestinationApprovalRequest = records::DestinationApprovalRequest;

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
