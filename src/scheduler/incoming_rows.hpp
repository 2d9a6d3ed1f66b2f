// The "Incoming" rows of the schedule list: the receiving device's mirror of the transfers a paired
// device scheduled or is sending to it, under the transfer's scoped id. A notice on the schedule
// channel files one as "Scheduled"; the receiver moves it through "Running", "Waiting",
// "Cancelled" and "Completed". The runner never starts these rows and the local user cannot
// cancel them.
//
// Promises:
// - each operation takes the State lock for writing once, does all its reading and writing under
//   it (cancellation test and pruning included), releases it, then saves; after a successful save
//   it sends "schedules-changed" (null) and succeeds, a failed save answers its text and sends
//   nothing, the change staying in memory;
// - a notice from a device that may not send here (its connection is send-only, or it is marked as
//   a NAS receiver) is refused with "The recipient configured this connection for sending only"
//   and changes nothing: no "Upcoming transfer" row appears for a transfer that could never come;
// - a destination that cannot be resolved for the sender makes no row and answers its text;
// - a transfer whose cancellation is recorded makes no row: its notice succeeds without a change,
//   its start fails with "Transfer cancelled by sender", and so does finishing a "Cancelled" row;
// - "State lock poisoned" for a poisoned lock. Nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/paired_device.hpp"
#include "records/peer_records.hpp"
#include "records/schedule.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::scheduler {

using transfer::kCancelledBySender;

// `notice.id` is already the scoped id. Files a new "Scheduled" row, or refreshes an unfinished one
// (a running one keeps its status and detail); a finished row stays as it is but is still saved
// and announced.
Status apply_incoming_schedule_notice(state::KestrelState &state, runtime::EventSink &events,
                                      const records::PairedDevice &sender, const records::ScheduleNotice &notice);

// The receive of an accepted transfer begins: its row (found or new) is "Running".
Status start_incoming_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view row_id,
                               const records::TransferStart &start, const records::PairedDevice &sender);

// The receive stopped and may resume: an unfinished row waits with its progress (limited to its
// totals; the detail names the size given). A finished row is left alone, unsaved and unannounced.
Status pause_incoming_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view row_id,
                               std::uint64_t bytes, std::uint64_t files, std::string_view sender_name);

// The sender cancelled during the receive.
Status cancel_incoming_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view row_id,
                                std::uint64_t bytes, std::uint64_t files);

// Every file is committed under `saved_under`.
Status finish_incoming_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view row_id,
                                std::string_view saved_under);

}  // namespace roro::scheduler
