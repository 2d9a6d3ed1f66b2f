// The receiving device's job for one accepted transfer connection, run by the transfer channel
// (incoming_connection.hpp) once the sender is authenticated and its offer scoped. In this order:
// - a send-only connection is refused (IncomingApproval {false, false, "The recipient configured this connection
//   for sending only"}); a destination refusal is sent as PreflightBlocked unless retryable;
// - a start for a job already received completely (a "Completed" record for its totals, no checkpoint left) is
//   answered with the save receipt Complete at once: nothing is received twice;
// - the incoming policy answers with IncomingApproval: refused, waiting (retryable) or allowed;
// - while the checkpoint loads, PreparationProgress ("Receiver checking saved files: {n} checked · {s}s elapsed")
//   goes out every second, the first at once;
// - receive_transfer runs; on completion the ledger and one "Completed" history record, the row finished, Complete
//   sent and the checkpoint removed; a failed later step never writes a second record;
// - a failure the receiving user must mend (receive folder changed, unavailable, full or not writable; saved
//   progress damaged, foreign or unreadable) blocks the row ("Blocked") and is sent as PreflightBlocked with a
//   "Pre-transfer checks need attention: " sentence that says what to do; retryable ones leave the row waiting;
// - on every way out a running checkpoint load is told to stop, and the connection closes so the last message
//   sent reaches the sender.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/paired_device.hpp"
#include "records/peer_records.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/receive/incoming_connection.hpp"
#include "transfer/receive/receive_loop.hpp"

namespace roro::transfer {

inline constexpr std::string_view kTransferAllowed = "Incoming transfer allowed by the recipient";
inline constexpr std::string_view kCommittedEverything = "Receiver committed and verified every file";
inline constexpr std::string_view kConnectionPausedMessage =
    "Connection paused; received data is saved for automatic resume";

// The Incoming schedule rows belong to the scheduler; the program hands the
// handler its calls.
struct IncomingScheduleHooks {
  std::function<Status(std::string_view row_id, const records::TransferStart &start,
                       const records::PairedDevice &sender)>
      start;
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(std::string_view row_id)> saved_progress;
  std::function<Status(std::string_view row_id, std::uint64_t bytes, std::uint64_t files, std::string_view sender_name)>
      pause;
  std::function<Status(std::string_view row_id, std::string detail, std::uint64_t bytes, std::uint64_t files)> block;
  std::function<Status(std::string_view row_id, std::string_view saved_under)> finish;
  IncomingRowHooks rows;  // the sender's cancellation during the receive
};

struct IncomingHandlerContext {
  state::KestrelState &state;
  runtime::EventSink &events;
  runtime::Runtime &runtime;
  IncomingScheduleHooks schedules;
};

asio::awaitable<Status> handle_incoming_transfer(IncomingHandlerContext &context, IncomingTransfer transfer);

// A receive's failure as the row and the sender are told it. One the receiving user must mend before a retry can help
// gets a sentence that says what to do, behind "Pre-transfer checks need attention: ": a storage error (os errors 28,
// 122, 30, 13 and 1: full, over quota, read-only, not permitted) "The receiving device could not write the received
// data: {text}. Free space or fix write access to the receive folder, then retry.", and, while `loading` the saved
// progress, any other failure "The receiving device could not open the saved progress of this transfer: {text}. …".
// A text already marked, retryable, or a stop or cancellation stays as it is.
std::string for_user_to_mend(std::string text, bool loading);

// "Receiver checking saved files: {checked} checked · {seconds}s elapsed".
std::string checking_saved_files_text(std::uint64_t checked, std::uint64_t seconds);

}  // namespace roro::transfer
