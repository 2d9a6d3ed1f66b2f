// Where every network send begins: the schedule runner hands over an outgoing row that names a
// paired device (already marked "Running") and awaits the outcome.
//
// start_queued_send checks the device, registers the transfer connection and the job, begins a
// keep-awake activity and runs the send job (transfer/send/send_attempt.hpp) inside three guards, outermost first:
// the sharing session that was active at the start must stay unchanged and unexpired; the
// connection must not be disabled (looked at every 150 ms); the job must not be cancelled (every
// 150 ms). A guard that trips drops the job at its current wait and answers its own text.
//
// Promises:
// - refusals before anything runs: "Select a paired destination device" (no such device);
//   the retryable "This device connection is temporarily disabled. Enable it to resume queued
//   transfers." (disabled); the connection registry's own text (a connection of the same transfer
//   still alive); the retryable connection-disabled text (the device was forgotten or paired again
//   with another key meanwhile); "Pre-transfer checks need attention: This connection no longer
//   allows sending." (receive-only); "State lock poisoned", "Job lock poisoned";
// - the job's counters start from the row's saved figures, and once the guarded job has ended, in
//   any way, the row keeps the counters it reached (capped at its totals) and the state is saved;
// - any failure while the job is cancelled reads exactly "Transfer cancelled"; a job that ends
//   while sharing is off is marked cancelled, so a scan still running stops;
// - the job is reachable by pause and cancel exactly while it runs, and nothing stays registered
//   afterwards (connection, job, keep-awake activity). A registry that cannot be cleared answers
//   "Job lock poisoned" instead of the job's result.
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
