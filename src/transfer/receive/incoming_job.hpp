// The receiving device's job for one accepted transfer connection, run by the
// transfer channel (transfer/receive/incoming_connection.hpp) once the sender is authenticated and its
// offer scoped.
//
// In this order, never repeated:
// - a keep-awake activity of its own for the job ("Received", "Checking"), then
// the preamble's ends;
// - a send-only connection is refused (recorded in the history) with
// IncomingApproval
//   {false, false, "The recipient configured this connection for sending
//   only"};
// - the approved destination and the chosen subfolder are resolved; a retryable
// refusal (or the
//   sharing-off sentence) ends the job without a word, any other one is sent as
//   PreflightBlocked;
// - the sending device's incoming policy answers: refused and waiting are sent
// as IncomingApproval
//   (waiting ends retryable, so the sender comes back), allowed as {true,
//   false, "Incoming transfer allowed by the recipient"};
// - the renames are read, the Incoming row goes "Running", and the receive
// checkpoint is loaded on
//   the blocking pool while the sender hears PreparationProgress ("Receiver
//   checking saved files: {n} checked · {s}s elapsed") every second, the first
//   at once;
// - receive_transfer runs. Failed pre-transfer checks block the row and are
// sent as
//   PreflightBlocked; a retryable stop leaves the row "Waiting"; the sender's
//   cancellation is the receive's own; any other failure resets a "Running" row
//   to "Waiting" at once.
// - Completed: the incoming request goes, the ledger and one "Completed"
// history record are
//   written, the row finishes, Complete is sent and the checkpoint file
//   removed. When a step after the history record fails, the checkpoint stays
//   and remembers that the record was written, so the sender's next attempt
//   completes without a second one; the row waits for that attempt.
//
// Whatever ends the job, a checkpoint load still running on the blocking pool
// is asked to stop.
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

// "Receiver checking saved files: {checked} checked · {seconds}s elapsed".
std::string checking_saved_files_text(std::uint64_t checked, std::uint64_t seconds);

}  // namespace roro::transfer
