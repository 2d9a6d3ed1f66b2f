/*
 * Drives due rows one after another through marking, running and recording. run_rows picks a copy
 * of the next due row, run_due_row marks the stored one and awaits run_schedule_row, and
 * record_schedule_outcome turns the result into the row's next state. Everything after the pick
 * works on that copy and reaches the stored row by its id, which is how no lock has to be held
 * while a transfer runs. Failures travel as texts whose leading marks decide the transition, so a
 * mark must stay in place until record_failure has read it.
 */
#include "scheduler/runner.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "records/json.hpp"
#include "records/status.hpp"
#include "runtime/log.hpp"
#include "runtime/tasks.hpp"
#include "runtime/time.hpp"
#include "scheduler/cancellations.hpp"
#include "scheduler/log_target.hpp"
#include "scheduler/schedule_rows.hpp"
#include "state/queries.hpp"
#include "transfer/copy/copy_job.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/send/queued_send.hpp"

namespace roro::scheduler {
namespace {

using records::ScheduledTransfer;
using records::SendResult;
using Progress = std::pair<std::uint64_t, std::uint64_t>;

// Wraps a transition whose failure must not stop the loop. A successful status logs nothing, so
// calls can be passed straight in.
void log_failure(std::string_view what, const Status &status) {
  if (!status) log::error(kLogTarget, std::string(what) + status.error());
}

// Whether the paired device `device_id` may receive sends from this device.
bool may_send_to(state::KestrelState &state, const std::string &device_id) {
  auto persisted = state.persisted.read();
  if (!persisted) return false;
  const records::PairedDevice *device = state::find_paired_device((*persisted)->peers, device_id);
  return device != nullptr && device->connection_mode != records::ConnectionMode::receive_only;
}

// The "Blocked" progress event of a row whose pre-transfer checks need attention.
void emit_blocked(runtime::EventSink &events, const ScheduledTransfer &row, std::string_view text,
                  Progress progress) {
  // A row with a peer is shown as sent and one without as local. The general notice goes into
  // current_file and the particular reason into message. The result of emitting is dropped,
  // because the blocked state was already handed to block_schedule.
  records::TransferProgress event;
  event.job_id = row.id;
  event.direction = std::string(row.peer_id ? records::kSent : records::kLocal);
  event.status = std::string(records::kStatusBlocked);
  event.source_name = row.source_name;
  event.peer_name = row.peer_name;
  event.current_file = std::string(kChecksNeedAttention);
  event.message = std::string(text);
  event.bytes_done = progress.first;
  event.files_done = progress.second;
  event.total_bytes = row.total_bytes;
  event.total_files = row.file_count;
  (void)events.emit(transfer::kTransferProgressEvent, records::json_value(event));
}

// The failure without the mark that classified it, for the log.
std::string_view retry_reason(std::string_view text) {
  // Takes off one leading mark at most; a text without either mark is returned whole. The view
  // points into the caller's text, which must outlive it.
  if (text.starts_with(kRetryableMark)) return text.substr(kRetryableMark.size());
  if (text.starts_with(kRecipientDeclinedMark)) return text.substr(kRecipientDeclinedMark.size());
  return text;
}

void retry_later(state::KestrelState &state, runtime::EventSink &events, const ScheduledTransfer &row,
                 std::string_view text) {
  // Saved progress is preferred because the transfer may have moved on since this row was copied.
  // The copy's own figures are the fallback when none can be read.
  const Progress progress =
      schedule_saved_progress(state, row.id).value_or(Progress{row.transferred_bytes, row.transferred_files});
  const std::string wait = transfer::retry_wait_message(row, text, progress.first, progress.second);
  if (log::enabled(log::Level::info)) {
    log::info(kLogTarget, "Transfer " + row.id + " will retry after: " + std::string(retry_reason(text)));
  }
  Status held = retry_schedule_later(state, events, row.id, wait);
  if (!held) {
    log_failure("Could not retry scheduled transfer: ", held);
    // Without this return, listeners would be told that the row is waiting although the change to
    // waiting had failed.
    return;
  }
  emit_waiting_for_connection(events, row, progress.first, progress.second, wait);
}

// The order of the tests matters. The marks are looked for first, then the exact cancel text, and
// only then the broader retry test, so a declined or cancelled transfer is not queued again. The
// peer_id condition sends a copy row with a retryable text to the last branch, where it fails for
// good.
void record_failure(state::KestrelState &state, runtime::EventSink &events, const ScheduledTransfer &row,
                    const std::string &text) {
  if (text.starts_with(kAttentionPrefix)) {
    // Unlike a retry, a blocked row falls back to zero progress when no saved progress can be
    // read.
    const Progress progress = schedule_saved_progress(state, row.id).value_or(Progress{0, 0});
    log_failure("Could not record blocked transfer: ",
                block_schedule(state, events, row.id, text, progress.first, progress.second));
    emit_blocked(events, row, text, progress);
  } else if (text.starts_with(kRecipientDeclinedMark)) {
    log_failure("Could not record recipient-declined transfer: ",
                decline_schedule(state, events, row, std::string_view(text).substr(kRecipientDeclinedMark.size())));
  } else if (text == transfer::kTransferCancelled) {
    log_failure("Could not record cancelled schedule: ",
                record_schedule_cancelled(state, events, row, kCancelledWhileRunning));
  } else if (row.peer_id && transfer::is_retryable_message(text)) {
    retry_later(state, events, row, text);
  } else {
    log_failure("Could not record failed schedule: ", fail_schedule(state, events, row, text));
  }
}

// Marks the row running, runs it and records its outcome.
asio::awaitable<void> run_due_row(const transfer::SendServices &services, ScheduledTransfer row) {
  state::KestrelState &state = *services.state;
  runtime::EventSink &events = *services.events;
  // Running a row that could not be marked would leave the list showing a state that is not true,
  // so the row is skipped and the loop looks for due rows again.
  if (Status marked = mark_schedule_running(state, events, row.id); !marked) {
    log_failure("Could not start scheduled transfer: ", marked);
    co_return;
  }
  auto outcome = co_await run_schedule_row(services, row);
  record_schedule_outcome(state, events, row, outcome);
}

// Until the next row may be due, or the next save or start of sharing.
asio::awaitable<void> idle(state::KestrelState &state) {
  auto wait = scheduler_wait_duration(state);
  // A wait of 0 or less becomes 1 second, which keeps the loop from spinning, and a wait that
  // cannot be computed becomes kLongestIdleWait. Whichever ends first, the sleep or the wake-up,
  // returns to the loop, which then reads the list afresh.
  const std::int64_t seconds = std::clamp<std::int64_t>(wait ? *wait : kLongestIdleWait, 1, kLongestIdleWait);
  (void)co_await runtime::first_of(runtime::sleep_for(state.clock, std::chrono::seconds(seconds)),
                                   state.schedule_wakeup.notified());
}

asio::awaitable<void> run_rows(const transfer::SendServices &services) {
  state::KestrelState &state = *services.state;
  // Must come before the first pick, while no row of this run can be "Running" yet. Later it could
  // not tell a leftover row from a live one.
  log_failure("Could not recover scheduled transfers: ", recover_interrupted_schedules(state, *services.events));
  for (;;) {
    // Three answers are possible: an error, no due row, or a row.
    auto due = next_due_schedule(state);
    if (!due) {
      log::error(kLogTarget, "Could not read scheduled transfers: " + due.error());
      // There is no timed retry here, so a list that stays unreadable does not fill the log.
      co_await state.schedule_wakeup.notified();
    } else if (!*due) {
      co_await idle(state);
    } else {
      co_await run_due_row(services, std::move(**due));
    }
  }
}

}  // namespace

asio::awaitable<Result<SendResult>> run_schedule_row(const transfer::SendServices &services,
                                                     const ScheduledTransfer &row) {
  // The peer is tested first, so a row holding both a peer and a destination is treated as a
  // network row.
  if (row.peer_id) {
    // Direction is checked at run time because the connection may have been changed after the row
    // was made. The attention prefix makes the outcome "Blocked" instead of "Failed". An unpaired
    // device or an unreadable state ends up here too.
    if (!may_send_to(*services.state, *row.peer_id)) co_return fail(needs_attention(kReceiveOnlyConnection));
    // The last field is false only for rows of kind kKindQueued.
    transfer::QueuedSend send{*row.peer_id, row.id, row.paths, row.kind != records::kKindQueued};
    co_return co_await transfer::start_queued_send(services, std::move(send));
  }
  if (row.destination) {
    transfer::LocalCopyRequest copy{.events = services.events,
                                    .state = services.state,
                                    .paths = row.paths,
                                    .destination = *row.destination,
                                    .nas = row.mounted_nas,
                                    .policy = row.conflict_policy,
                                    .verify_destination = row.verify_destination,
                                    .scheduled = true,
                                    .record_history = false};
    co_return co_await transfer::run_local_copy_job(std::move(copy));
  }
  co_return fail(std::string(kScheduledDestinationMissing));
}

void record_schedule_outcome(state::KestrelState &state, runtime::EventSink &events, const ScheduledTransfer &row,
                             const Result<SendResult> &outcome) {
  if (outcome) {
    log_failure("Could not complete scheduled transfer: ", complete_schedule(state, events, row, *outcome));
    return;
  }
  record_failure(state, events, row, outcome.error());
}

asio::awaitable<void> run_scheduled_transfers(transfer::SendServices services) {
  // Taken from the running coroutine, so the receipt task is spawned on the executor derived from
  // the runner's own.
  const auto executor = runtime::pool_executor(co_await asio::this_coro::executor);
  // The lambda refers to services and executor by reference. Both live in this coroutine's frame,
  // which stays suspended until with_task_scope is done.
  std::function<asio::awaitable<void>(runtime::TaskScope &)> body =
      [&](runtime::TaskScope &scope) -> asio::awaitable<void> {
    // The receipt task belongs to the runner: it lives exactly as long as the runner does.
    scope.spawn(executor, retry_cancellation_receipts(services.state, services.events));
    co_await run_rows(services);
  };
  co_await runtime::with_task_scope(std::move(body));
}

}  // namespace roro::scheduler
