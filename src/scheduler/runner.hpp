// The schedule runner: the one task that carries out the rows of the schedule list, user schedules
// when their time comes and queued network sends as soon as their device is reachable.
//
// At its start it starts the cancellation receipt task (cancellations.hpp) as its own child and
// turns rows left "Running" by the last stop back into waiting rows. Then, for ever, it takes the
// next due row, marks it "Running", runs it (a network row through the queued send, a local or NAS
// row through the copy job, awaited here, so rows run strictly one at a time) and records the
// outcome. When no row is due it sleeps until the next one is, at most kLongestIdleWait seconds,
// and wakes early at every `schedule_wakeup` (each save of the state, each start of sharing).
// When the list cannot be read it waits for the next `schedule_wakeup` alone.
//
// The outcome of a row, the first rule that matches:
//   success                                   "Completed" with the job's figures
//   begins with the attention prefix          "Blocked", with the "Blocked" progress event
//   begins with the recipient-declined mark   "Declined", the mark taken off
//   exactly "Transfer cancelled"              "Cancelled while the transfer was running"
//   a network row, retryable                  "Waiting" again in 5 seconds, with the "Waiting" event
//   anything else                             "Failed" with the text unchanged
// A local or NAS row is never retried.
//
// Promises:
// - nothing ends the runner: a transition that fails is logged (target kLogTarget, error level,
//   texts beginning "Could not") and the loop goes on;
// - it holds no lock across a wait; the runner writes no progress of its own;
// - aborting it stops the row it runs where it is and ends the receipt task too.
#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "records/reports.hpp"
#include "records/schedule.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/send/send_attempt.hpp"

namespace roro::scheduler {

inline constexpr std::string_view kReceiveOnlyConnection =
    "This connection is configured for receiving only. Change its direction from Connections before sending.";
inline constexpr std::string_view kScheduledDestinationMissing = "Scheduled destination is missing";
inline constexpr std::string_view kCancelledWhileRunning = "Cancelled while the transfer was running";
inline constexpr std::string_view kChecksNeedAttention = "Pre-transfer checks need attention";

// Runs one row that is already marked "Running": a network row to a device that may receive from
// this one through the queued send (else the attention prefix and kReceiveOnlyConnection), a copy
// row through the copy job, which then writes no history of its own; a row with neither:
// kScheduledDestinationMissing. Its outcome.
asio::awaitable<Result<records::SendResult>> run_schedule_row(const transfer::SendServices &services,
                                                              const records::ScheduledTransfer &row);

// Records `outcome` for `row` (the copy the runner picked) by the rules above.
void record_schedule_outcome(state::KestrelState &state, runtime::EventSink &events,
                             const records::ScheduledTransfer &row, const Result<records::SendResult> &outcome);

// The runner itself; it never returns. `services` carries the shared state, the events handle
// (with the runtime) and the connector that network rows dial with.
asio::awaitable<void> run_scheduled_transfers(transfer::SendServices services);

}  // namespace roro::scheduler
