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

#include "records/checkpoint_records.hpp"
#include "records/destination_request.hpp"
#include "records/device_results.hpp"
#include "records/reports.hpp"
#include "runtime/guarded.hpp"
#include "runtime/sync.hpp"

namespace roro::state {

// A paired device's request to have a folder approved for it, keyed by request id.
using DestinationApprovalRequest = records::DestinationApprovalRequest;

// The receiving user's answer to a same-name review, as the waiting receive gets it (and as a
// commit under way records it in the receive checkpoint).
using ConflictChoice = records::ConflictChoice;

// One same-name review: what the page sees, where both copies lie, and the one-shot channel to
// the receive that waits for the answer. The sender is taken by the first answer; the review
// itself stays until the receive removes it (state/conflict_reviews.hpp).
struct PendingConflictReview {
  std::optional<runtime::OneShotSender<ConflictChoice>> decision;
  records::FileConflict row;
  std::filesystem::path incoming_path;  // the staged temporary file
  std::filesystem::path existing_path;  // the final path, where the existing file lies
};
using ConflictReviewStore = std::map<std::string, PendingConflictReview>;  // by review id
using FileConflictStore = runtime::Guarded<ConflictReviewStore>;           // "Conflict lock poisoned"

using SourceSelection = std::vector<std::string>;
using DestinationSelection = std::optional<std::string>;

// The keep-awake setting the program started with; the desktop's controller takes it from here.
struct KeepAwakeSetting {
  bool enabled = false;
};

}  // namespace roro::state
