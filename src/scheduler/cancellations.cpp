/*
 * Handles both ends of a cancelled transfer. On the receiving end, apply_incoming_cancellation
 * prepares the ids and has the key, requests, row and history changed under the write lock; once
 * that is released it saves, signals the watch and discards partial data, in that order. On the
 * sending end, an endless loop makes passes over copied rows, and a confirmed exchange is stored
 * as a key that keeps needs_cancellation_receipt from choosing the row again. The two ends keep
 * their keys in separate sets of the persisted state.
 */
#include "scheduler/cancellations.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "platform/random.hpp"
#include "records/cancellations.hpp"
#include "records/status.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "scheduler/log_target.hpp"
#include "scheduler/schedule_channel.hpp"
#include "scheduler/schedule_rows.hpp"
#include "state/history_writer.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"
#include "transfer/receive/cancelled_receive.hpp"

namespace roro::scheduler {
namespace {

using records::CancellationKey;
using records::ScheduledTransfer;
using records::TransferRecord;

// The sender is matched by display name, so a record written under another name is not found.
bool received_from(const TransferRecord &record, const std::string &job_id, const records::PairedDevice &sender) {
  return record.job_id == job_id && record.direction == records::kReceived && record.peer_name == sender.display_name;
}

// The result points into lists.history and is good only until that list changes. Without an
// outcome, the first record of this job and sender matches.
const TransferRecord *received_record(const state::PersistedState &lists, const std::string &job_id,
                                      const records::PairedDevice &sender, std::optional<std::string_view> outcome) {
  auto found = std::find_if(lists.history.begin(), lists.history.end(), [&](const TransferRecord &record) {
    return received_from(record, job_id, sender) && (!outcome || record.outcome == *outcome);
  });
  return found == lists.history.end() ? nullptr : &*found;
}

// A refusal may be left in the request, the incoming row or the history; one of them is enough.
bool declined_here(const state::PersistedState &lists, const records::PairedDevice &sender, const std::string &job_id) {
  const bool request = std::any_of(lists.incoming_transfer_requests.begin(), lists.incoming_transfer_requests.end(),
                                   [&](const records::IncomingTransferRequest &entry) {
                                     return entry.peer_id == sender.id && entry.job_id == job_id &&
                                            entry.status == records::kRequestDeclined;
                                   });
  const bool row = std::any_of(lists.schedules.begin(), lists.schedules.end(), [&](const ScheduledTransfer &entry) {
    return entry.direction == records::kIncoming && entry.peer_id == sender.id && entry.id == job_id &&
           entry.status == records::kStatusDeclined;
  });
  return request || row || received_record(lists, job_id, sender, records::kOutcomeDeclined) != nullptr;
}

TransferRecord cancelled_receive_record(const ScheduledTransfer &row, const records::PairedDevice &sender,
                                        std::string record_id, std::int64_t now) {
  TransferRecord record;
  record.record_id = std::move(record_id);
  record.reused = row.reused;
  record.job_id = row.id;
  record.direction = std::string(records::kReceived);
  record.source_name = row.source_name;
  record.peer_name = sender.display_name;
  record.local_path = row.destination;
  record.bytes_transferred = row.transferred_bytes;
  record.files_transferred = row.transferred_files;
  record.planned_bytes = row.total_bytes;
  record.planned_files = row.file_count;
  record.outcome = std::string(records::kOutcomeCancelled);
  record.detail = row.detail;
  // A row that already has a finish time passes it on to its history record; `now` is only the
  // fallback.
  record.finished_at = row.finished_at.value_or(now);
  record.scheduled = row.kind != records::kKindQueued;
  return record;
}

// The order of the cases decides the result: a refusal wins over everything, then a row already
// failed or completed stays as it is, then a completed history record wins over the cancellation.
// Only a row that passes all three ends as cancelled and gets a history record.
void settle_cancelled_row(state::PersistedState &lists, ScheduledTransfer &row, const records::PairedDevice &sender,
                          bool declined, std::string record_id, std::int64_t now) {
  if (declined) {
    row.status = std::string(records::kStatusDeclined);
    row.detail = std::string(records::kDeclinedBeforeTransfer);
    row.transferred_bytes = 0;
    row.transferred_files = 0;
    return;
  }
  if (row.status == records::kStatusFailed || row.status == records::kStatusCompleted) return;
  // The transfer may have finished although its row does not say so yet. The row then takes its
  // detail, finish time and counts from the record, so the two agree.
  if (const auto *done = received_record(lists, row.id, sender, records::kOutcomeCompleted)) {
    row.status = std::string(records::kStatusCompleted);
    row.detail = done->detail;
    row.finished_at = done->finished_at;
    row.transferred_bytes = done->bytes_transferred;
    row.transferred_files = done->files_transferred;
    return;
  }
  // A repeated notice keeps the first detail and time: a row cancelled at 500 still reads 500
  // after a second notice at 900. The history insert below runs in both cases.
  if (row.status != records::kStatusCancelled) {
    row.status = std::string(records::kStatusCancelled);
    row.detail = "Cancelled by " + sender.display_name + ". Files already saved were kept; partial data was removed.";
    row.finished_at = now;
  }
  // One trace per transfer and sender, whatever ended it before.
  state::insert_received_record_once(lists.history, cancelled_receive_record(row, sender, std::move(record_id), now));
}

}  // namespace

bool is_transfer_cancelled(const state::PersistedState &lists, std::string_view device_id,
                           std::string_view scoped_job_id) {
  return records::is_transfer_cancelled(lists.incoming_cancellations, lists.incoming_transfer_requests, lists.schedules,
                                        device_id, scoped_job_id);
}

void bound_incoming_cancellations(state::PersistedState &lists, std::string_view device_id,
                                  const CancellationKey &keep) {
  auto &keys = lists.incoming_cancellations;
  const std::string device(device_id);
  // The set is ordered by device, then job id: one device's keys lie together, and the first key
  // past the bound tells whether there are too many. Most calls end here.
  const auto first = keys.lower_bound(CancellationKey{device, ""});
  // Takes at most 256 steps. With exactly 256 keys the probe lands on the end or on another
  // device's key and the function returns; with 257 it still stands on this device's last key.
  auto probe = first;
  for (std::size_t i = 0; i < kCancellationKeysPerPeer && probe != keys.end(); ++i) ++probe;
  if (probe == keys.end() || probe->peer_id != device) return;
  // Appending a zero character gives the smallest string greater than the device id, so this finds
  // the first key past the device's own, whatever their job ids are.
  const auto end = keys.lower_bound(CancellationKey{device + '\0', ""});
  // Cannot wrap below zero, because the probe has found at least 257 keys. With 260 keys the
  // excess is 4.
  auto excess = static_cast<std::size_t>(std::distance(first, end)) - kCancellationKeysPerPeer;

  // These views point into the strings of the rows and requests. They stay valid because the loop
  // below erases only keys.
  std::vector<std::string_view> held;
  for (const auto &row : lists.schedules) {
    if (row.direction == records::kIncoming && row.peer_id == device_id) held.push_back(row.id);
  }
  for (const auto &request : lists.incoming_transfer_requests) {
    if (request.peer_id == device_id) held.push_back(request.job_id);
  }
  std::sort(held.begin(), held.end());
  // Held keys are passed over without lowering the excess, so the walk may reach the end with some
  // left: of 300 keys, 44 are too many, but if 290 are held or kept, only 10 go.
  for (auto key = first; key != end && excess > 0;) {
    if (*key == keep || std::binary_search(held.begin(), held.end(), std::string_view(key->job_id))) {
      ++key;
      continue;
    }
    key = keys.erase(key);
    --excess;
  }
}

void record_incoming_cancellation(state::PersistedState &lists, const records::PairedDevice &sender,
                                  const std::string &scoped_job_id, std::string record_id, std::int64_t now) {
  // Must be read before the requests are removed below, since a declined request may be the only
  // sign of the refusal.
  const bool declined = declined_here(lists, sender, scoped_job_id);
  const CancellationKey key{sender.id, scoped_job_id};
  lists.incoming_cancellations.insert(key);
  state::remove_request_entries(lists.incoming_transfer_requests, sender.id, scoped_job_id);
  if (auto *row = state::find_directed_schedule(lists.schedules, records::kIncoming, scoped_job_id, sender.id)) {
    settle_cancelled_row(lists, *row, sender, declined, std::move(record_id), now);
  }
  // Runs last, so keys are judged by the requests and rows that remain. The new key may have lost
  // its request just above and have no row, so it is passed as the one to keep.
  bound_incoming_cancellations(lists, sender.id, key);
}

Status apply_incoming_cancellation(state::KestrelState &state, const records::PairedDevice &sender,
                                   std::string_view job_id) {
  RORO_TRY(state::ensure_incoming_ids_scoped(state));
  auto scoped = records::scoped_incoming_id(sender.id, job_id);
  if (!scoped) return fail(scoped.error());
  // Made before the lock is taken, so a failure here returns before the cancellation has touched
  // the lists.
  auto record_id = platform::uuid_v4();
  if (!record_id) return fail(record_id.error());
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    record_incoming_cancellation(**persisted, sender, *scoped, std::move(*record_id), schedule_now(state));
  }
  // A failed save returns here, so neither the watch nor the partial data is touched for a
  // cancellation that is not on disk.
  RORO_TRY(state::save_persisted_state(state));
  state.incoming_cancellation_watch.send(std::monostate{});
  // The cancellation is already saved at this point, so a failed clean-up is only logged and the
  // sender still gets its confirmation.
  if (Status discarded = transfer::discard_cancelled_receive(state, sender.id, *scoped, job_id); !discarded)
    log::warn(kCancellationsLogTarget, "Could not remove a cancelled transfer's partial data: " + discarded.error());
  return {};
}

bool needs_cancellation_receipt(const state::PersistedState &lists, const ScheduledTransfer &row) {
  if (row.direction != records::kOutgoing || row.status != records::kStatusCancelled || !row.peer_id) return false;
  // A row whose device is no longer paired is left out.
  if (state::find_paired_device(lists.peers, *row.peer_id) == nullptr) return false;
  return !lists.acknowledged_cancellations.contains(CancellationKey{*row.peer_id, row.id});
}

Status record_cancellation_receipt(state::KestrelState &state, CancellationKey key) {
  // Remembers whether this call added the key. After a failed save only such a key is erased; one
  // that an earlier receipt had stored stays.
  bool inserted = false;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    inserted = (*persisted)->acknowledged_cancellations.insert(key).second;
  }
  auto saved = state::save_persisted_state(state);
  if (saved) return {};
  // The lock was released for the save, so it has to be taken again before the key is erased.
  auto persisted = state.persisted.lock();
  if (!persisted) return fail(persisted.error());
  if (inserted) (*persisted)->acknowledged_cancellations.erase(key);
  return saved;
}

asio::awaitable<void> send_cancellation_notices(state::KestrelState &state, runtime::EventSink &events,
                                                const ScheduleExchange &exchange) {
  // The rows are copied out under the read lock, so no lock is held while an exchange is awaited.
  // If the state cannot be read, the list stays empty and the pass does nothing.
  std::vector<ScheduledTransfer> rows;
  if (auto persisted = state.persisted.read()) {
    rows = state::collect_cancellation_receipt_schedules(**persisted, needs_cancellation_receipt);
  }
  std::set<std::string> failed_devices;
  for (const auto &row : rows) {
    // Asked again before each row, because sharing may have ended during the previous exchange.
    if (!state.presence.sharing.is_active()) co_return;
    // After one failure the device's other rows wait for the next pass. With rows for A, A and B,
    // a failed first exchange skips the second, but B is still tried.
    if (!row.peer_id || failed_devices.contains(*row.peer_id)) continue;
    // Named, not a braced temporary inside the co_await: GCC 12 destroys such a temporary twice.
    records::ScheduleMessage cancel{records::ScheduleCancel{row.id}};
    auto sent = co_await exchange(row, std::move(cancel));
    if (!sent) {
      failed_devices.insert(*row.peer_id);
      log::info(kCancellationsLogTarget, "Cancellation remains pending until the receiver confirms it: " + sent.error());
      continue;
    }
    // If the receipt cannot be stored, the row still needs one and a later pass sends the
    // cancellation again. The receiver can take the repeat, as its keys form a set.
    if (auto stored = record_cancellation_receipt(state, {*row.peer_id, row.id}); !stored) {
      log::warn(kCancellationsLogTarget, "Cancellation receipt will be retried: " + stored.error());
    } else {
      emit_schedules_changed(events);
    }
  }
}

// Takes both pointers by value, so the state and the event sink live as long as this task does.
// `exchange` is a local outside the loop because each pass uses it by reference across its waits.
asio::awaitable<void> retry_cancellation_receipts(std::shared_ptr<state::KestrelState> state,
                                                  std::shared_ptr<runtime::EventSink> events) {
  const ScheduleExchange exchange = [state](const ScheduledTransfer &row, records::ScheduleMessage message) {
    return run_schedule_exchange_while_sharing(state, row, std::move(message));
  };
  for (;;) {
    // While sharing is off the pass is skipped but the wait is not, so the loop never spins. The
    // interval counts from the end of a pass, and a wake-up cuts it short.
    if (state->presence.sharing.is_active()) co_await send_cancellation_notices(*state, *events, exchange);
    (void)co_await runtime::first_of(runtime::sleep_for(state->clock, kReceiptRetryInterval),
                                     state->cancellation_wakeup.notified());
  }
}

}  // namespace roro::scheduler
