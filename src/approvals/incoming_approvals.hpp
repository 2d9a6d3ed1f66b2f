// Whether a paired device's transfer may bring files here. Each paired device carries the
// receiving user's policy: "always-allow" admits at once, "block" refuses, "ask-every-time" holds
// the transfer as a request (with an "Incoming" row in the schedule list) until the user accepts
// once, accepts while switching the device to "always-allow", or declines. A device connection set
// to send only refuses every incoming transfer.
//
// Promises:
// - A request is known to the engine by (sending device id, scoped job id) and to the user by its
//   own id. The sender's next attempt with the same offer finds the decision; an offer that
//   differs in source name, counts, destination id or destination path asks again.
// - Every operation changes requests, rows, devices and history together under the State lock
//   once, releases it, then saves and only then sends its events. A failed save returns its text
//   and sends nothing; the change stays in memory for the next save. A refusal changes nothing.
// - A transfer refused before any payload leaves one "Received" history record with the outcome
//   "Declined"; repeated attempts of one job leave one.
// - The stored lists keep their limits: 500 requests (decided ones go first), 500 history
//   records, and the schedule list's own limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/events.hpp"
#include "records/history.hpp"
#include "records/incoming.hpp"
#include "records/paired_device.hpp"
#include "records/peer_records.hpp"
#include "records/policies.hpp"
#include "records/schedule.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::approvals {

inline constexpr std::size_t kRequestWindow = 500;

// The texts the sender is given.
inline constexpr std::string_view kSendOnlyRefusal = "The recipient configured this connection for sending only";
inline constexpr std::string_view kBlockedRefusal = "The recipient has blocked incoming transfers from this device";
inline constexpr std::string_view kDeclinedRefusal = "The recipient declined this transfer";
inline constexpr std::string_view kAwaitingApproval = "Waiting for recipient approval. No files have been sent.";

struct IncomingPermission {
  enum class Answer { allowed, waiting, refused };
  Answer answer = Answer::allowed;
  std::string message;  // for the sender; empty when allowed

  bool operator==(const IncomingPermission &) const = default;
};

class IncomingApprovals {
 public:
  IncomingApprovals(state::KestrelState &state, runtime::EventSink &events, runtime::Clock &clock)
      : state_(state), events_(events), clock_(clock) {}

  // For an offer (its job id already scoped) whose destination resolved to `destination_name`.
  // May create or refresh a request; sends "incoming-transfer-requested", "schedules-changed".
  Result<IncomingPermission> request_permission(const records::PairedDevice &device,
                                                const records::TransferStart &offer,
                                                std::string_view destination_name);

  // Records the refusal of an offer on a send-only connection in the history; the sender's
  // answer is the caller's.
  Status refuse_send_only_transfer(const records::PairedDevice &device, const records::TransferStart &offer);

  // The user's answer: "accept-once", "always-allow" or "decline".
  Status decide(std::string_view request_id, std::string_view action);

  // Changing a device's policy settles its pending requests; for "ask-every-time" and "block" it
  // also stops that device's running transfers.
  Status apply_policy(std::string_view device_id, records::IncomingPolicy policy);

  // The requests whose status is "Pending", in list order.
  Result<std::vector<records::IncomingTransferRequest>> pending_requests();

  // After a committed transfer: every request of that device and job goes.
  Status remove_request(std::string_view peer_id, std::string_view job_id);

 private:
  std::int64_t now() const;
  void emit(std::string_view event, const nlohmann::json &payload);

  state::KestrelState &state_;
  runtime::EventSink &events_;
  runtime::Clock &clock_;
};

// ---- over the lists alone ----

// The record of a transfer refused before any payload, made from its incoming row. It enters the
// history through state::insert_received_record_once, so repeated attempts of a job leave one.
Result<records::TransferRecord> new_incoming_history_record(const records::ScheduledTransfer &row,
                                                            std::string detail, std::int64_t at);

// The "Waiting" row that shows a held transfer in the schedule list.
records::ScheduledTransfer new_incoming_row(const records::PairedDevice &device, const records::TransferStart &offer,
                                            std::string_view destination_name, std::int64_t now);

}  // namespace roro::approvals
