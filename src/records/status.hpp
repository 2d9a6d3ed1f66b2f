// The words that records carry in their "direction", "kind", "status" and "outcome" keys, and the
// predicates over them.
//
// Promises:
// - These constants are the only spelling the program writes into those keys, and every test of
//   such a key goes through them or through the predicates below. Words compare exactly, byte for
//   byte: "completed" is not "Completed".
// - Records still keep these keys as plain text, exactly as read: a word not listed here reads,
//   is kept and is written back unchanged; it simply matches no predicate.
#pragma once

#include <string_view>

namespace roro::records {

// Which way a job moved its files: the "direction" of a history record (`TransferRecord`), of a
// ledger header and of a progress event.
inline constexpr std::string_view kSent = "Sent";
inline constexpr std::string_view kReceived = "Received";
inline constexpr std::string_view kLocal = "Local";

// How a job ended: the "outcome" of a history record and of a ledger trailer.
inline constexpr std::string_view kOutcomeCompleted = "Completed";
inline constexpr std::string_view kOutcomeFailed = "Failed";
inline constexpr std::string_view kOutcomeCancelled = "Cancelled";
inline constexpr std::string_view kOutcomeDeclined = "Declined";

// A schedule row (`ScheduledTransfer`): its "kind", "direction" and "status".
inline constexpr std::string_view kKindScheduled = "Scheduled";  // a user schedule
inline constexpr std::string_view kKindQueued = "Queued";        // a queued send, or an unscheduled receive
inline constexpr std::string_view kOutgoing = "Outgoing";
inline constexpr std::string_view kIncoming = "Incoming";  // a peer's transfer, mirrored on this device
inline constexpr std::string_view kStatusScheduled = "Scheduled";
inline constexpr std::string_view kStatusWaiting = "Waiting";
inline constexpr std::string_view kStatusRunning = "Running";
inline constexpr std::string_view kStatusBlocked = "Blocked";
inline constexpr std::string_view kStatusCompleted = "Completed";
inline constexpr std::string_view kStatusFailed = "Failed";
inline constexpr std::string_view kStatusCancelled = "Cancelled";
inline constexpr std::string_view kStatusDeclined = "Declined";

// An incoming transfer request's "status".
inline constexpr std::string_view kRequestPending = "Pending";
inline constexpr std::string_view kRequestApproved = "Approved";
inline constexpr std::string_view kRequestDeclined = "Declined";

// A progress event's "status".
inline constexpr std::string_view kProgressConnecting = "Connecting";
inline constexpr std::string_view kProgressPreparing = "Preparing";
inline constexpr std::string_view kProgressChecking = "Checking";
inline constexpr std::string_view kProgressTransferring = "Transferring";
inline constexpr std::string_view kProgressPaused = "Paused";
inline constexpr std::string_view kProgressWaiting = "Waiting";
inline constexpr std::string_view kProgressBlocked = "Blocked";
inline constexpr std::string_view kProgressCompleted = "Completed";
inline constexpr std::string_view kProgressCancelled = "Cancelled";
inline constexpr std::string_view kProgressDeclined = "Declined";
inline constexpr std::string_view kProgressFailed = "Failed";

// A row in one of these statuses has ended for good: the retention window counts it among the
// finished rows, clearing the history removes it, and a repeated offer of its transfer does not
// turn it back into a waiting row. The same four words are every outcome a history record has.
constexpr bool is_finished_schedule_status(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusCancelled ||
         status == kStatusDeclined;
}

}  // namespace roro::records
