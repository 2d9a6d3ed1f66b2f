/*
 * Picks outgoing rows for the runner and moves them through their statuses in the shared persisted
 * state. A usual pass asks next_due_schedule for a row, marks it running by id, then ends in a
 * finishing, blocking or retrying call; when nothing is due, scheduler_wait_duration tells how
 * long to sleep. Single-row transitions go through change_row, while recovery and the
 * device-online wake-up walk the whole list under one lock and save once. The runner holds a copy
 * of its row, so each transition looks up the live row again, and the copy may be older than the
 * state.
 */
#include "scheduler/schedule_rows.hpp"

#include <algorithm>
#include <limits>

#include "records/json.hpp"
#include "records/status.hpp"
#include "state/history_writer.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"
#include "transfer/byte_size.hpp"
#include "transfer/progress_events.hpp"

namespace roro::scheduler {
namespace {

using records::ScheduledTransfer;
using Progress = std::pair<std::uint64_t, std::uint64_t>;

// The picker, the wait calculation and mark_schedule_running share this test, so a row that is
// offered for running is judged by the same two statuses when it is marked.
bool is_ready_status(std::string_view status) {
  return status == records::kStatusWaiting || status == records::kStatusScheduled;
}

// An id absent from the peer list gives false, just as a disabled device does, so the network rows
// of both are held back without changing their status.
bool device_enabled(const state::PersistedState &lists, const std::string &device_id) {
  return std::any_of(lists.peers.begin(), lists.peers.end(),
                     [&](const records::PairedDevice &device) { return device.id == device_id && device.enabled; });
}

// Waiting or scheduled, outgoing, and not stuck behind a forgotten or disabled device.
bool counts_for_the_runner(const state::PersistedState &lists, const ScheduledTransfer &row) {
  // Incoming rows are kept in the same list, so they have to be filtered out here before the
  // status matters.
  if (row.direction == records::kIncoming || !is_ready_status(row.status)) return false;
  // A row without peer_id is a local copy and needs no device check.
  return !row.peer_id || device_enabled(lists, *row.peer_id);
}

// The later of two seconds minus now, without wrapping.
std::int64_t saturating_seconds_until(std::int64_t target, std::int64_t now) {
  // Both bounds are shifted by `now` in the direction that cannot overflow, so the tests
  // themselves stay defined. With now = -10 and target = kMax, kMax + now is kMax - 10, the target
  // is above it, and kMax comes back instead of an overflowed difference. With now = 0 neither
  // test applies and the plain subtraction fits.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (now < 0 && target > kMax + now) return kMax;
  if (now > 0 && target < kMin + now) return kMin;
  return target - now;
}

// Steps 1 to 5 of a transition: find the row under the write lock, change it, release, save.
template <class Change>
Status change_row(state::KestrelState &state, std::string_view id, Change change) {
  {
    // The inner block ends this guard's life before the save. `change` runs while the guard is
    // held, so a callback must not call anything that takes the State lock, such as
    // schedule_saved_progress.
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    ScheduledTransfer *row = state::find_schedule((*persisted)->schedules, id);
    if (row == nullptr) return fail(std::string(kScheduleMissing));
    // A refusal leaves the function here and skips the save. Nothing is rolled back, so a callback
    // has to make its checks before its first edit.
    RORO_TRY(change(*row));
  }
  return state::save_persisted_state(state);
}

// Prefers the counts of the live row, because `row` was copied when the runner picked it and may
// lag behind the transfer. The copy's counts serve when the live row is gone or the lock cannot be
// read. It takes the read lock, so callers use it before they enter change_row.
Progress progress_or_copy(state::KestrelState &state, const ScheduledTransfer &row) {
  return schedule_saved_progress(state, row.id).value_or(Progress{row.transferred_bytes, row.transferred_files});
}

// The finished row is saved; its history record follows, then the event.
Status finish_row(state::KestrelState &state, runtime::EventSink &events, const ScheduledTransfer &row,
                  std::string_view status, const std::string &detail, std::int64_t now,
                  records::TransferRecord record) {
  // The live row's transferred counts are left as they are; the counts for the history travel in
  // `record`, which the caller has already built.
  RORO_TRY(change_row(state, row.id, [&](ScheduledTransfer &live) -> Status {
    live.status = std::string(status);
    live.detail = detail;
    live.finished_at = now;
    return {};
  }));
  // The finished row is already saved at this point, and a failure here does not undo that.
  RORO_TRY(state::add_history_record(state, std::move(record)));
  emit_schedules_changed(events);
  return {};
}

// Works from the saved byte count alone: a row with 0 bytes gets the first-start wording even if
// some empty files were already done. mark_schedule_running calls it on the live row, so the size
// shown is the latest saved one.
std::string running_detail(const ScheduledTransfer &row) {
  const bool resumed = row.transferred_bytes > 0;
  const std::string size = transfer::format_byte_size(row.transferred_bytes);
  if (row.peer_id) {
    return resumed ? "Reconnecting securely from " + size + " saved progress; waiting for recipient confirmation"
                   : "Connecting securely; no files move until the recipient accepts";
  }
  return resumed ? "Resuming from " + size + " already copied" : "Transfer is in progress";
}

std::string restart_detail(const ScheduledTransfer &row) {
  if (row.transferred_bytes > 0) {
    return "Rorozavari restarted; " + transfer::format_byte_size(row.transferred_bytes) +
           " is saved and will resume automatically";
  }
  return "Rorozavari restarted; this transfer will reconnect automatically";
}

// Builds the event from the runner's copy of the row. The direction is fixed to sent, so this
// suits network rows only, not local copies.
records::TransferProgress sent_progress(const ScheduledTransfer &row, std::string_view status,
                                        std::string_view current_file, std::string_view message,
                                        std::uint64_t bytes, std::uint64_t files) {
  records::TransferProgress progress;
  progress.job_id = row.id;
  progress.direction = std::string(records::kSent);
  progress.status = std::string(status);
  progress.source_name = row.source_name;
  progress.peer_name = row.peer_name;
  progress.current_file = std::string(current_file);
  progress.message = std::string(message);
  // Counts are limited to the planned totals so that a display never passes 100 percent: 1200
  // bytes reported for a 1000-byte row become 1000, and 7 files of 5 become 5.
  progress.bytes_done = std::min(bytes, row.total_bytes);
  progress.total_bytes = row.total_bytes;
  progress.files_done = std::min(files, row.file_count);
  progress.total_files = row.file_count;
  return progress;
}

// Straight to the page: these events leave the keep-awake activities alone.
void emit_progress(runtime::EventSink &events, const records::TransferProgress &progress) {
  (void)events.emit(transfer::kTransferProgressEvent, records::json_value(progress));
}

}  // namespace

std::int64_t schedule_now(const state::KestrelState &state) { return state::unix_seconds_at(state.clock.wall_now()); }

Result<std::optional<ScheduledTransfer>> next_due_schedule(state::KestrelState &state) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  const std::int64_t now = schedule_now(state);
  // Points into the locked list, so it is valid only while `persisted` lives; the return below
  // copies the row before the guard is released.
  const ScheduledTransfer *chosen = nullptr;
  for (const auto &row : (*persisted)->schedules) {
    if (!counts_for_the_runner(**persisted, row)) continue;
    // State lock first, then the sharing state.
    if (row.peer_id && !state.presence.sharing.is_active()) continue;
    // Both times must have passed, but only due_at ranks the rows. Take A due at 100 and held
    // until 130, and B due at 120: at 125 B is chosen, at 130 A wins again. The strict comparison
    // keeps the earlier list entry on a tie.
    if (now < row.due_at || now < row.next_attempt_at) continue;
    if (chosen == nullptr || row.due_at < chosen->due_at) chosen = &row;
  }
  if (chosen == nullptr) return std::optional<ScheduledTransfer>();
  return std::optional<ScheduledTransfer>(*chosen);
}

Result<std::int64_t> scheduler_wait_duration(state::KestrelState &state) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  std::optional<std::int64_t> earliest;
  for (const auto &row : (*persisted)->schedules) {
    if (!counts_for_the_runner(**persisted, row)) continue;
    // A row can start only when both times have passed, so the later one counts. Due at 1000 and
    // held until 1005 gives a target of 1005.
    const std::int64_t target = std::max(row.due_at, row.next_attempt_at);
    earliest = earliest ? std::min(*earliest, target) : target;
  }
  if (!earliest) return kLongestIdleWait;
  // With a target of 1005, now = 990 gives 15 seconds, and now = 1010 gives -5, raised to 1 so
  // that the runner never spins without a pause. Only this lower limit is applied: a row 10,000
  // seconds away gives 10,000.
  return std::max<std::int64_t>(1, saturating_seconds_until(*earliest, schedule_now(state)));
}

std::optional<Progress> schedule_saved_progress(state::KestrelState &state, std::string_view id) {
  auto persisted = state.persisted.read();
  if (!persisted) return std::nullopt;
  const ScheduledTransfer *row = state::find_schedule((*persisted)->schedules, id);
  if (row == nullptr) return std::nullopt;
  // The pair is a copy, so it remains usable after the read lock is released, though the row may
  // move on meanwhile.
  return Progress{row->transferred_bytes, row->transferred_files};
}

Status mark_schedule_running(state::KestrelState &state, runtime::EventSink &events, std::string_view id) {
  RORO_TRY(change_row(state, id, [](ScheduledTransfer &row) -> Status {
    // The row was picked under an earlier lock and may have been changed since, so its status is
    // tested again under the write lock. This also refuses a second start of a row that is already
    // running.
    if (!is_ready_status(row.status)) return fail(std::string(kNotReadyToRun));
    row.status = std::string(records::kStatusRunning);
    row.detail = running_detail(row);
    ++row.attempts;
    return {};
  }));
  emit_schedules_changed(events);
  return {};
}

// A blocked row stays out of the runner's reach: next_due_schedule, mark_peer_online and
// recover_interrupted_schedules all pass over this status.
Status block_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view id,
                      std::string detail, std::uint64_t bytes, std::uint64_t files) {
  RORO_TRY(change_row(state, id, [&](ScheduledTransfer &row) -> Status {
    // Returning success rather than a refusal lets a late block of a finished row pass quietly,
    // with its result intact.
    if (state::is_finished_schedule(row)) return {};
    row.status = std::string(records::kStatusBlocked);
    // Moving out of the captured text is sound because change_row calls the callback at most once.
    row.detail = std::move(detail);
    row.transferred_bytes = bytes;
    row.transferred_files = files;
    return {};
  }));
  emit_schedules_changed(events);
  return {};
}

Status retry_schedule_later(state::KestrelState &state, runtime::EventSink &events, std::string_view id,
                            std::string detail) {
  const std::int64_t now = schedule_now(state);
  RORO_TRY(change_row(state, id, [&](ScheduledTransfer &row) -> Status {
    if (state::is_finished_schedule(row)) return fail(std::string(kAlreadyFinished));
    row.status = std::string(records::kStatusWaiting);
    row.detail = std::move(detail);
    // At now = 1000 the row becomes eligible again at 1005. due_at is untouched, so the row keeps
    // its rank among the others, and the saved counts stay for the next attempt.
    row.next_attempt_at = now + kRetryHoldSeconds;
    return {};
  }));
  emit_schedules_changed(events);
  return {};
}

// Does its own row change instead of using finish_row, because a completed row also stores the
// final counts and the reused value from the result.
Status complete_schedule(state::KestrelState &state, runtime::EventSink &events, const ScheduledTransfer &row,
                         const records::SendResult &result) {
  const std::int64_t now = schedule_now(state);
  RORO_TRY(change_row(state, row.id, [&](ScheduledTransfer &live) -> Status {
    live.status = std::string(records::kStatusCompleted);
    live.detail = result.message;
    live.transferred_bytes = result.bytes_transferred;
    live.transferred_files = result.files_transferred;
    live.reused = result.reused;
    live.finished_at = now;
    return {};
  }));
  // The row is looked up by its own id, but the history record carries the job id from the result.
  // `now` was read once, so the row and its record share one finishing time.
  auto record = history_record_for_schedule(row, records::kOutcomeCompleted, result.message, result.bytes_transferred,
                                            result.files_transferred, now, result.job_id);
  // The builder copied this value from `row`, which dates from before the transfer, so the
  // result's value has to replace it.
  record.reused = result.reused;
  RORO_TRY(state::add_history_record(state, std::move(record)));
  emit_schedules_changed(events);
  return {};
}

Status fail_schedule(state::KestrelState &state, runtime::EventSink &events, const ScheduledTransfer &row,
                     std::string_view message) {
  const std::int64_t now = schedule_now(state);
  // Read before finish_row, since both take the State lock themselves.
  const auto [bytes, files] = progress_or_copy(state, row);
  const std::string detail(message);
  return finish_row(state, events, row, records::kStatusFailed, detail, now,
                    history_record_for_schedule(row, records::kOutcomeFailed, detail, bytes, files, now, row.id));
}

Status decline_schedule(state::KestrelState &state, runtime::EventSink &events, const ScheduledTransfer &row,
                        std::string_view message) {
  const std::int64_t now = schedule_now(state);
  const auto [bytes, files] = progress_or_copy(state, row);
  // The sentence is joined with a full stop, so `message` should arrive without one: "Declined"
  // becomes "Declined. No file payload was sent."
  const std::string detail = std::string(message) + ". No file payload was sent.";
  RORO_TRY(finish_row(state, events, row, records::kStatusDeclined, detail, now,
                      history_record_for_schedule(row, records::kOutcomeDeclined, detail, bytes, files, now, row.id)));
  // Sent only once the row and its history are stored, and after the schedules-changed event.
  emit_progress(events, sent_progress(row, records::kProgressDeclined, "Declined by recipient", detail, bytes, files));
  return {};
}

Status record_schedule_cancelled(state::KestrelState &state, runtime::EventSink &events, const ScheduledTransfer &row,
                                 std::string_view message) {
  const std::int64_t now = schedule_now(state);
  const auto [bytes, files] = progress_or_copy(state, row);
  // The same text goes into the row and the history record. Its counts are not limited to the
  // totals; with files = 3 and file_count = 5 it reads "verified 3 of 5 files".
  const std::string detail = std::string(message) + ". Sent " + transfer::format_byte_size(bytes) + " of " +
                             transfer::format_byte_size(row.total_bytes) + " and verified " +
                             std::to_string(files) + " of " + std::to_string(row.file_count) +
                             " files; completed files remain on the receiver.";
  RORO_TRY(finish_row(state, events, row, records::kStatusCancelled, detail, now,
                      history_record_for_schedule(row, records::kOutcomeCancelled, detail, bytes, files, now, row.id)));
  // Comes after the row change, so the woken task finds the cancelled status already in the state.
  // An earlier failure returns without waking it.
  state.cancellation_wakeup.notify_one();
  return {};
}

// Belongs at startup, before the runner marks anything: it cannot tell an interrupted row from one
// whose transfer is under way, and would set both back to waiting.
Status recover_interrupted_schedules(state::KestrelState &state, runtime::EventSink &events) {
  const std::int64_t now = schedule_now(state);
  bool changed = false;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    for (auto &row : (*persisted)->schedules) {
      if (row.status != records::kStatusRunning) continue;
      row.status = std::string(records::kStatusWaiting);
      row.detail = restart_detail(row);
      // Only the hold is reset. due_at stays, so a row that was due before the restart can be
      // picked right away.
      row.next_attempt_at = now;
      changed = true;
    }
  }
  if (!changed) return {};
  RORO_TRY(state::save_persisted_state(state));
  emit_schedules_changed(events);
  return {};
}

Status mark_peer_online(state::KestrelState &state, runtime::EventSink &events, std::string_view device_id) {
  const std::int64_t now = schedule_now(state);
  bool matched = false;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    for (auto &row : (*persisted)->schedules) {
      // peer_id is optional, and an empty optional compares unequal to any id, so local rows are
      // skipped here too. Rows in the scheduled status are not touched.
      if (row.direction == records::kIncoming || row.peer_id != device_id || row.status != records::kStatusWaiting)
        continue;
      // Ends a retry hold early, but a row whose due_at lies ahead still waits for it.
      row.next_attempt_at = now;
      if (row.kind == records::kKindQueued) row.detail = row.peer_name + " is online; transfer will start shortly";
      matched = true;
    }
  }
  if (!matched) return {};
  RORO_TRY(state::save_persisted_state(state));
  emit_schedules_changed(events);
  return {};
}

records::TransferRecord history_record_for_schedule(const ScheduledTransfer &row, std::string_view outcome,
                                                    std::string_view detail, std::uint64_t bytes,
                                                    std::uint64_t files, std::int64_t finished_at,
                                                    std::string_view job_id) {
  records::TransferRecord record;
  record.job_id = std::string(job_id);
  record.direction = std::string(row.peer_id ? records::kSent : records::kLocal);
  record.source_name = row.source_name;
  // The name comes from destination_name, which local rows have as well, not from the row's
  // peer_name.
  record.peer_name = row.destination_name;
  if (row.peer_id) {
    // A network row records the first of its source paths; with an empty path list local_path
    // stays at its default. A local copy records where the files went.
    if (!row.paths.empty()) record.local_path = row.paths.front();
  } else {
    record.local_path = row.destination;
  }
  record.bytes_transferred = bytes;
  record.files_transferred = files;
  record.planned_bytes = row.total_bytes;
  record.planned_files = row.file_count;
  record.outcome = std::string(outcome);
  record.detail = std::string(detail);
  record.finished_at = finished_at;
  record.scheduled = row.kind != records::kKindQueued;
  record.reused = row.reused;
  return record;
}

records::ScheduleNotice schedule_notice_for(const ScheduledTransfer &row) {
  records::ScheduleNotice notice;
  notice.id = row.id;
  notice.source_name = row.source_name;
  notice.file_count = row.file_count;
  notice.total_bytes = row.total_bytes;
  notice.due_at = row.due_at;
  notice.created_at = row.created_at;
  notice.status = row.status;
  notice.detail = row.detail;
  // These three come from the remote_ fields, which describe the place on the receiving device;
  // the row's own `destination` is left out of the notice.
  notice.destination_id = row.remote_destination_id;
  notice.destination_name = row.remote_destination_name;
  notice.destination_path = row.remote_destination_path;
  return notice;
}

void emit_schedules_changed(runtime::EventSink &events) { (void)events.emit(kSchedulesChanged, nullptr); }

// Reports only: the row's status, hold and detail do not change here. Storing the wait is the work
// of retry_schedule_later.
void emit_waiting_for_connection(runtime::EventSink &events, const ScheduledTransfer &row, std::uint64_t bytes,
                                 std::uint64_t files, std::string_view message) {
  emit_progress(events, sent_progress(row, records::kProgressWaiting, "Waiting for connection", message, bytes, files));
}

}  // namespace roro::scheduler
