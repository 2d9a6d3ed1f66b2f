// The outgoing rows of the schedule list and the transitions the runner moves them through: the
// choice of the next due row and of the idle wait, marking a row running, blocking it, holding it
// for a retry, finishing it (completed, failed, declined, cancelled) with its history record,
// recovering rows that were running when the program stopped, and waking the waiting rows of a
// device that comes into view.
//
// Promises:
// - every transition takes the State lock for writing once, finds the first row whose id matches
//   byte for byte ("That schedule no longer exists" when none; nothing saved, no event), changes it,
//   releases the lock and only then saves. A failed save answers its sentence and keeps the change
//   in memory for the next save; no history record and no event follow it;
// - a finishing transition adds the row's history record after the save; a failure there answers
//   its sentence and sends no event;
// - "schedules-changed" (null payload) is sent only after everything else succeeded; a failed
//   emit never fails a transition;
// - "now" is the state's clock in whole Unix seconds, 0 before 1970;
// - a poisoned State lock answers "State lock poisoned"; schedule_saved_progress answers none;
// - no lock is held while saving, adding history or emitting, so callers must not hold one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/history.hpp"
#include "records/peer_records.hpp"
#include "records/reports.hpp"
#include "records/schedule.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::scheduler {

inline constexpr std::string_view kSchedulesChanged = "schedules-changed";
inline constexpr std::string_view kScheduleMissing = "That schedule no longer exists";
inline constexpr std::string_view kNotReadyToRun = "That schedule is no longer ready to run";
inline constexpr std::string_view kAlreadyFinished = "That schedule has already finished";
// The longest idle wait of the runner, in seconds; also its wait when the list cannot be read.
inline constexpr std::int64_t kLongestIdleWait = 3600;
// How far a retried row's next attempt is held back, in seconds.
inline constexpr std::int64_t kRetryHoldSeconds = 5;

// Whole Unix seconds of the state's clock; 0 before 1970.
std::int64_t schedule_now(const state::KestrelState &state);

// A copy of the eligible outgoing row with the smallest due time (the first in list order among
// equals): "Waiting" or "Scheduled", due and past its hold, and for a network row only while
// sharing is active and its device is paired and enabled. None when no row is eligible.
Result<std::optional<records::ScheduledTransfer>> next_due_schedule(state::KestrelState &state);

// Seconds until the earliest waiting or scheduled outgoing row is due (the later of its due time
// and its hold), at least 1; kLongestIdleWait when there is none. Sharing is not consulted, so a
// due network row keeps the wait at 1 second until sharing starts.
Result<std::int64_t> scheduler_wait_duration(state::KestrelState &state);

// The row's saved (transferredBytes, transferredFiles); none for an unknown id or a poisoned lock.
std::optional<std::pair<std::uint64_t, std::uint64_t>> schedule_saved_progress(state::KestrelState &state,
                                                                                std::string_view id);

// "Waiting" or "Scheduled" to "Running" with its connecting or resuming detail, one more attempt;
// any other status: kNotReadyToRun.
Status mark_schedule_running(state::KestrelState &state, runtime::EventSink &events, std::string_view id);
// An unfinished row becomes "Blocked" with `detail` and the counts (not limited to its totals); a
// finished one stays as it is, and is still saved and announced.
Status block_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view id,
                      std::string detail, std::uint64_t bytes, std::uint64_t files);
// An unfinished row waits again with `detail`, held for kRetryHoldSeconds; a finished one:
// kAlreadyFinished.
Status retry_schedule_later(state::KestrelState &state, runtime::EventSink &events, std::string_view id,
                            std::string detail);

// The finishing transitions take the copy of the row the runner picked; they use it for texts and
// totals and change the live row found by its id.
Status complete_schedule(state::KestrelState &state, runtime::EventSink &events, const records::ScheduledTransfer &row,
                         const records::SendResult &result);
Status fail_schedule(state::KestrelState &state, runtime::EventSink &events, const records::ScheduledTransfer &row,
                     std::string_view message);
// Also sends the "Declined" progress event.
Status decline_schedule(state::KestrelState &state, runtime::EventSink &events, const records::ScheduledTransfer &row,
                        std::string_view message);
// Also wakes the cancellation notice task, so the receiving device hears of it at once.
Status record_schedule_cancelled(state::KestrelState &state, runtime::EventSink &events,
                                 const records::ScheduledTransfer &row, std::string_view message);

// Every "Running" row, of either direction, waits again with the restart detail and no hold.
// Saves and announces only when a row changed.
Status recover_interrupted_schedules(state::KestrelState &state, runtime::EventSink &events);
// The device's waiting outgoing rows lose their hold; queued ones say the device is online.
// Saves and announces only when a row matched.
Status mark_peer_online(state::KestrelState &state, runtime::EventSink &events, std::string_view device_id);

// The history record a finished row leaves behind; its record id is left for the history writer.
records::TransferRecord history_record_for_schedule(const records::ScheduledTransfer &row, std::string_view outcome,
                                                    std::string_view detail, std::uint64_t bytes,
                                                    std::uint64_t files, std::int64_t finished_at,
                                                    std::string_view job_id);

// The schedule as the receiving device is told of it.
records::ScheduleNotice schedule_notice_for(const records::ScheduledTransfer &row);

void emit_schedules_changed(runtime::EventSink &events);
// The "Waiting" progress event of a network row that will be tried again.
void emit_waiting_for_connection(runtime::EventSink &events, const records::ScheduledTransfer &row,
                                 std::uint64_t bytes, std::uint64_t files, std::string_view message);

}  // namespace roro::scheduler
