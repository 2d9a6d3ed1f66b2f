// Cancellations of network transfers between the two devices: the receiving side records what a
// sending device cancelled and answers with a receipt; the sending side repeats each cancellation
// until its receipt arrives and remembers every receipt.
//
// Promises, receiving side:
// - a recorded cancellation {sending device, scoped job id} keeps that transfer cancelled: later
//   notices are ignored, later starts refused, a running receive stops;
// - the cancellation is recorded even for a transfer this device never saw, but the keys of one
//   sending device are bounded: after a new key is stored, while that device has more than
//   kCancellationKeysPerPeer keys, its keys are walked in their stored order (the order of
//   "state.json") and dropped, except the key just stored and every key whose incoming row or
//   incoming request still exists. A device therefore keeps at most kCancellationKeysPerPeer keys
//   beyond those its own rows and requests hold, however many notices it sends;
// - the row, the requests and the history change under one write lock with the key, so no receive
//   starts in between; the cancellation watch moves only after a successful save.
//
// Promises, sending side:
// - a cancelled outgoing row of a paired device needs a receipt until the receiving device's
//   confirmation is stored; a receipt that cannot be saved is taken back out of memory;
// - the receipt task makes one pass whenever sharing is active, at most 5 seconds after the last
//   or at once when woken, with at most one failing exchange per device per pass. It never ends
//   and never fails anything: it only logs.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/incoming.hpp"
#include "records/paired_device.hpp"
#include "records/schedule.hpp"
#include "records/wire_schedule.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::scheduler {

inline constexpr std::size_t kCancellationKeysPerPeer = 256;
inline constexpr std::chrono::seconds kReceiptRetryInterval{5};

// Under the caller's State lock: the sending device cancelled this transfer (a recorded key; else
// not when this device declined its request; else its incoming row is "Cancelled").
bool is_transfer_cancelled(const state::PersistedState &lists, std::string_view device_id,
                           std::string_view scoped_job_id);

// Under the caller's State write lock: stores the key {sender, scoped id} within its bound, drops
// the transfer's requests and settles its incoming row (declined, left finished, completed from
// its history record, or cancelled with one "Received" history record). `record_id` names that
// record if one is added.
void record_incoming_cancellation(state::PersistedState &lists, const records::PairedDevice &sender,
                                  const std::string &scoped_job_id, std::string record_id, std::int64_t now);

// Drops keys of `device_id` as the header says; `keep` is never dropped.
void bound_incoming_cancellations(state::PersistedState &lists, std::string_view device_id,
                                  const records::CancellationKey &keep);

// The sending device `sender` (as authenticated) cancelled its job `job_id` (as received):
// records it and saves. "Invalid incoming transfer ID", "State lock poisoned" or the save's text.
Status apply_incoming_cancellation(state::KestrelState &state, const records::PairedDevice &sender,
                                   std::string_view job_id);

// Whether the receiving device has still to confirm the cancellation of this outgoing row.
bool needs_cancellation_receipt(const state::PersistedState &lists, const records::ScheduledTransfer &row);

// Stores the confirmation and saves; a failed save takes it back out and answers its text.
Status record_cancellation_receipt(state::KestrelState &state, records::CancellationKey key);

// One exchange of a schedule message with the row's device.
using ScheduleExchange =
    std::function<asio::awaitable<Status>(const records::ScheduledTransfer &, records::ScheduleMessage)>;

// One pass over the rows that need a receipt, in list order, while sharing stays active.
asio::awaitable<void> send_cancellation_notices(state::KestrelState &state, runtime::EventSink &events,
                                                const ScheduleExchange &exchange);

// The sending side's task over the schedule channel; it never ends.
asio::awaitable<void> retry_cancellation_receipts(std::shared_ptr<state::KestrelState> state,
                                                  std::shared_ptr<runtime::EventSink> events);

}  // namespace roro::scheduler
