// Where every network send begins: the schedule runner hands over an outgoing row that names a paired device
// (already marked "Running") and awaits the outcome. start_queued_send runs the send job (send_attempt.hpp) inside
// three guards, outermost first: the sharing session active at the start stays unchanged and unexpired; the
// connection is not disabled; the job is not cancelled. A guard that trips drops the job and answers its own text.
//
// Promises:
// - refusals before anything runs: kSelectPairedDevice (no such device); the retryable kDeviceTemporarilyDisabled
//   (disabled, forgotten or paired again meanwhile); the connection registry's own text (the same transfer still
//   connected); "Pre-transfer checks need attention: This connection no longer allows sending." (receive-only);
//   "State lock poisoned", "Job lock poisoned";
// - the row keeps the counters the job reached (capped at its totals) and the state is saved, however the job ends;
// - any failure while the job is cancelled reads exactly "Transfer cancelled";
// - the job is reachable by pause and cancel exactly while it runs, and nothing stays registered afterwards.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "records/reports.hpp"
#include "runtime/result.hpp"
#include "transfer/send/send_attempt.hpp"

namespace roro::transfer {

inline constexpr std::string_view kSelectPairedDevice = "Select a paired destination device";
inline constexpr std::string_view kDeviceTemporarilyDisabled =
    "This device connection is temporarily disabled. Enable it to resume queued transfers.";
inline constexpr std::string_view kNoLongerAllowsSending = "This connection no longer allows sending.";

// One row as the runner hands it over; its id is the job id.
struct QueuedSend {
  std::string peer_id;
  std::string job_id;
  std::vector<std::string> paths;
  bool scheduled = false;  // false for a row of kind "Queued"
};

asio::awaitable<Result<records::SendResult>> start_queued_send(const SendServices &services, QueuedSend send);

}  // namespace roro::transfer
