/*
 * Turns user requests into changes of the shared schedule list held in `state.persisted`. A
 * request first gathers what may be slow or may fail, such as the source scan, the folder probe
 * and the new id, and then alters the list in a short write-locked step. Creating and queuing go
 * through `add_row`, redirecting and both retries through `change_list`, and cancelling takes the
 * lock itself because it needs a copy of the row for the history. Each of these paths then saves,
 * and emits its event last. Pointers and iterators into the list hold only while the lock does, so
 * operations on an existing row find it by id again under the write lock.
 */
#include "scheduler/schedule_requests.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "destinations/nas.hpp"
#include "ledger/text.hpp"
#include "platform/random.hpp"
#include "records/status.hpp"
#include "scheduler/schedule_rows.hpp"
#include "state/history_writer.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"
#include "transfer/selection/source_scan.hpp"
#include "transfer/send/queued_send.hpp"

namespace roro::scheduler {
namespace {

using records::ConnectionMode;
using records::PairedDevice;
using records::ScheduledTransfer;

bool is_outgoing(const ScheduledTransfer &row) { return row.direction == records::kOutgoing; }
bool is_incoming(const ScheduledTransfer &row) { return row.direction == records::kIncoming; }

// The preview of the selection, refused when it counts no file.
Result<records::SendPreview> preview_with_files(const std::vector<std::string> &paths) {
  // The row's file count and byte total come from this scan, and a later retry compares against
  // them. A selection of empty files passes, since only the file count is tested and not the
  // bytes.
  auto preview = transfer::preview_send_selection(paths);
  if (!preview) return std::move(preview).take_error();
  if (preview->file_count == 0) return fail(std::string(kSelectionHasNoFiles));
  return preview;
}

// A copy of the paired device, looked up under the read lock.
Result<PairedDevice> paired_device(state::KestrelState &state, std::string_view device_id) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  const PairedDevice *device = state::find_paired_device((*persisted)->peers, device_id);
  if (device == nullptr) return fail(std::string(transfer::kSelectPairedDevice));
  // The pointer leads into the locked peer list, so the device is copied out before the guard goes
  // and callers can use it with no lock held.
  return *device;
}

Result<PairedDevice> sending_device(state::KestrelState &state, std::string_view device_id) {
  auto device = paired_device(state, device_id);
  // Only the direction is checked here, so a paused device still gets rows; `retryable_row` is the
  // one that also looks at `enabled`.
  if (device && device->connection_mode == ConnectionMode::receive_only) return fail(std::string(kReceivingOnly));
  return device;
}

// A poisoned list counts as a device out of view.
bool is_nearby(state::KestrelState &state, const std::string &device_id) {
  auto nearby = state.presence.discovery.nearby.read();
  return nearby && (*nearby)->contains(device_id);
}

// Kept apart from the probe so that the read guard ends with this function and a slow mount cannot
// hold up writers of the state.
Result<records::MountedNas> saved_nas_folder(state::KestrelState &state, std::string_view id) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  return destinations::find_mounted_nas((*persisted)->mounted_nas, id);
}

// Found under the read lock, probed with no lock held.
Result<records::MountedNas> writable_nas_folder(state::KestrelState &state, std::string_view id) {
  auto nas = saved_nas_folder(state, id);
  if (nas) RORO_TRY(destinations::probe_folder_write_access(*nas, state.state_path));
  return nas;
}

bool is_existing_folder(const std::string &path) {
  // The error-code overload does not throw: a missing or unreadable path simply gives false. Links
  // are followed, so a link to a folder counts as one.
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// A row with the fields every new row shares: a new id, outgoing, nothing moved yet.
Result<ScheduledTransfer> new_row(const records::SendPreview &preview, std::vector<std::string> paths,
                                  records::ConflictPolicy policy) {
  // A failing id source ends the request before the list is touched. Kind, status, detail and the
  // times are left for the caller to fill in.
  auto id = platform::uuid_v4();
  if (!id) return std::move(id).take_error();
  ScheduledTransfer row;
  row.id = std::move(*id);
  row.direction = std::string(records::kOutgoing);
  row.paths = std::move(paths);
  row.source_name = preview.source_name;
  row.file_count = preview.file_count;
  row.total_bytes = preview.total_bytes;
  row.conflict_policy = policy;
  return row;
}

void send_to(ScheduledTransfer &row, const PairedDevice &device, const std::optional<std::string> &destination_id,
             const std::optional<std::string> &destination_name, const std::optional<std::string> &destination_path) {
  row.peer_id = device.id;
  row.peer_name = device.display_name;
  row.destination_name = device.display_name;
  // Each default is applied on its own: with neither id nor name the row gets "default" and
  // "Default receive folder". The path has no default and stays empty when none was given.
  row.remote_destination_id = destination_id.value_or(std::string(kDefaultRemoteDestinationId));
  row.remote_destination_name = destination_name.value_or(std::string(kDefaultRemoteDestinationName));
  row.remote_destination_path = destination_path;
}

// Appends the row, prunes, saves and announces the change.
Status add_row(state::KestrelState &state, runtime::EventSink &events, const ScheduledTransfer &row) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    (*persisted)->schedules.push_back(row);
    // Pruning follows the append under the same lock, so it sees the list with the new row in it
    // and no reader meets the unpruned state. The caller keeps its own copy of the row and needs
    // no pointer into the list afterwards.
    state::prune_schedules(**persisted);
  }
  RORO_TRY(state::save_persisted_state(state));
  emit_schedules_changed(events);
  return {};
}

// Changes the list under the write lock, saves and announces it.
template <class Change>
Status change_list(state::KestrelState &state, runtime::EventSink &events, Change change) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    // A refusal from `change` returns from here, before the save and the event. The callback must
    // therefore finish all its checks before its first write, or a refused request would leave a
    // half-changed row in memory.
    RORO_TRY(change((*persisted)->schedules));
  }
  RORO_TRY(state::save_persisted_state(state));
  emit_schedules_changed(events);
  return {};
}

std::string source_changed_text(const records::SendPreview &now, const ScheduledTransfer &row) {
  // Both pairs of numbers are shown so the user can see what differs, for example 4 files / 950
  // bytes now against 3 files / 900 bytes originally.
  return "The source changed since this transfer began (now " + std::to_string(now.file_count) + " files / " +
         std::to_string(now.total_bytes) + " bytes; originally " + std::to_string(row.file_count) + " files / " +
         std::to_string(row.total_bytes) +
         " bytes). The receiver's saved checkpoint was kept, but it cannot be safely reused. Start a new transfer.";
}

// The read-locked checks of a retry, on a copy of the row.
Result<ScheduledTransfer> retryable_row(state::KestrelState &state, std::string_view id) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  const ScheduledTransfer *found = state::find_schedule((*persisted)->schedules, id);
  if (found == nullptr) return fail(std::string(kOriginalDetailsGone));
  // Copied because the source scan that follows runs without the lock, when `found` may no longer
  // be valid.
  ScheduledTransfer row = *found;
  // A schedule into a local or NAS folder is outgoing too but has no peer, so it is refused here
  // along with incoming rows.
  if (!is_outgoing(row) || !row.peer_id) return fail(std::string(kRetryTransferOnSendingDevice));
  if (row.status != records::kStatusFailed) return fail(std::string(kOnlyFailedRetried));
  const PairedDevice *device = state::find_paired_device((*persisted)->peers, *row.peer_id);
  if (device == nullptr) return fail(std::string(kDeviceForgotten));
  if (!device->enabled) return fail(std::string(kDevicePaused));
  if (device->connection_mode == ConnectionMode::receive_only) return fail(std::string(kNoLongerSends));
  return row;
}

}  // namespace

std::string local_folder_name(std::string_view path) {
  // The last component, with "." components and separators at the end passed over.
  std::string_view last;
  // Walks backwards, with `end` just past the component being examined. For "/data/photos/./" the
  // first pass finds an empty component after the last slash, the second finds ".", and the third
  // stops at "photos".
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.find_last_of('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") {
      last = component;
      break;
    }
    // No slash is left, so the whole remainder was "." and there is nothing before it to try. For
    // "/" the loop ends through `end` reaching 0 instead; both cases leave `last` empty.
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  // A trailing ".." names a folder only relative to its parents, which are not resolved here, so
  // it gets the general name too.
  if (last.empty() || last == "..") return std::string(kUnnamedLocalFolder);
  return ledger::utf8_or_replaced(last);
}

Result<ScheduledTransfer> create_schedule(state::KestrelState &state, runtime::EventSink &events,
                                          ScheduleRequest request, const AnnounceSchedule &announce) {
  const std::int64_t now = schedule_now(state);
  // The due second must lie strictly ahead: with now at 1000, a due time of 1000 is refused and
  // 1001 is accepted. The clock is read once, before the scan, and the same value becomes
  // `created_at`.
  if (now >= request.due_at) return fail(std::string(kChooseFutureTime));
  auto preview = preview_with_files(request.paths);
  if (!preview) return std::move(preview).take_error();
  // Refusing the pair here means a device row never carries a NAS folder further down.
  if (request.peer_id && request.mounted_nas_id) return fail(std::string(kReceiverOrMountedFolder));

  std::optional<records::MountedNas> nas;
  if (request.mounted_nas_id) {
    auto found = writable_nas_folder(state, *request.mounted_nas_id);
    if (!found) return std::move(found).take_error();
    nas = std::move(*found);
    // The saved NAS path replaces any folder the caller gave, so the existence check below covers
    // the NAS folder as well and the row stores this path.
    request.destination = nas->path;
  }
  std::optional<PairedDevice> device;
  if (!request.peer_id) {
    if (!request.destination) return fail(std::string(kChooseLocalDestination));
    // A plain local folder is only checked for existence; the write probe is made for NAS folders
    // alone.
    if (!is_existing_folder(*request.destination)) return fail(std::string(kLocalDestinationGone));
  } else {
    auto found = sending_device(state, *request.peer_id);
    if (!found) return std::move(found).take_error();
    device = std::move(*found);
  }

  // `request.paths` is moved into the row, so it must not be read after this.
  auto row = new_row(*preview, std::move(request.paths), request.conflict_policy);
  if (!row) return row;
  row->kind = std::string(records::kKindScheduled);
  row->status = std::string(records::kStatusScheduled);
  row->detail = "Ready to run at the scheduled time";
  if (device) {
    send_to(*row, *device, request.remote_destination_id, request.remote_destination_name,
            request.remote_destination_path);
  } else {
    row->peer_name = local_folder_name(*request.destination);
    row->destination_name = row->peer_name;
    row->destination = request.destination;
    // Must come before the next line: `nas` is tested here and moved away there. A NAS folder
    // forces verification even when the caller asked for none.
    row->verify_destination = request.verify_destination || nas.has_value();
    row->mounted_nas = std::move(nas);
  }
  row->due_at = request.due_at;
  row->created_at = now;
  row->next_attempt_at = request.due_at;

  RORO_TRY(add_row(state, events, *row));
  // Announced only after the save succeeded, so a receiving device does not hear of a row whose
  // save failed. Local rows have nobody to tell, and an empty function is accepted and skipped.
  if (row->peer_id && announce) announce(*row);
  return row;
}

Result<ScheduledTransfer> enqueue_send(state::KestrelState &state, runtime::EventSink &events,
                                       QueuedSendRequest request) {
  auto preview = preview_with_files(request.paths);
  if (!preview) return std::move(preview).take_error();
  auto device = sending_device(state, request.peer_id);
  if (!device) return std::move(device).take_error();
  const std::int64_t now = schedule_now(state);
  // Being in view changes only this text; the row waits and is due now in both cases.
  const std::string detail = is_nearby(state, device->id)
                                 ? "Queued for automatic retry to " + device->display_name
                                 : "Waiting for " + device->display_name + " to come online";

  auto row = new_row(*preview, std::move(request.paths), request.conflict_policy);
  if (!row) return row;
  row->kind = std::string(records::kKindQueued);
  row->status = std::string(records::kStatusWaiting);
  row->detail = detail;
  send_to(*row, *device, request.destination_id, request.destination_name, request.destination_path);
  row->due_at = now;
  row->created_at = now;
  row->next_attempt_at = now;
  RORO_TRY(add_row(state, events, *row));
  return row;
}

Status change_queued_destination(state::KestrelState &state, runtime::EventSink &events, std::string_view id,
                                 std::string destination_id, std::string destination_name,
                                 std::optional<std::string> destination_path) {
  // Made before the lock is taken, so a failing id source cannot leave the old row cancelled
  // without its replacement.
  auto new_id = platform::uuid_v4();
  if (!new_id) return std::move(new_id).take_error();
  const std::int64_t now = schedule_now(state);
  return change_list(state, events, [&](std::vector<ScheduledTransfer> &rows) -> Status {
    auto found = std::find_if(rows.begin(), rows.end(),
                              [&](const ScheduledTransfer &row) { return row.id == id && is_outgoing(row); });
    if (found == rows.end()) return fail(std::string(kOutgoingTransferGone));
    if (found->status == records::kStatusRunning || state::is_finished_schedule(*found)) {
      return fail(std::string(kDestinationFixed));
    }
    // The copy carries over paths, conflict policy, device, kind and due time. What belongs to the
    // old attempt is overwritten or reset below.
    ScheduledTransfer next = *found;
    found->status = std::string(records::kStatusCancelled);
    found->finished_at = now;
    found->detail = "Destination changed. Saved files and partial data in the previous folder are kept.";

    next.id = std::move(*new_id);
    next.remote_destination_id = std::move(destination_id);
    next.remote_destination_name = std::move(destination_name);
    next.remote_destination_path = std::move(destination_path);
    next.status = std::string(records::kStatusWaiting);
    // Reads the name from `next` because the parameter was moved from three lines up.
    next.detail = "New transfer to " + *next.remote_destination_name + "; files in the previous folder are kept";
    next.next_attempt_at = now;
    next.attempts = 0;
    next.finished_at.reset();
    next.reused = {};
    next.transferred_bytes = 0;
    next.transferred_files = 0;
    // Appending may reallocate the vector and invalidate `found`, so the old row has to be fully
    // updated before this.
    rows.push_back(std::move(next));  // `found` is not used past this point
    return {};
  });
}

Status cancel_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view id) {
  const std::int64_t now = schedule_now(state);
  ScheduledTransfer cancelled;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    ScheduledTransfer *row = state::find_schedule((*persisted)->schedules, id);
    if (row == nullptr) return fail(std::string(kScheduleMissing));
    // The order of these refusals decides the sentence: an incoming row that is running is
    // reported as running, not as managed by the sender.
    if (row->status == records::kStatusRunning) return fail(std::string(kAlreadyRunning));
    if (is_incoming(*row)) return fail(std::string(kIncomingManagedBySender));
    if (state::is_finished_schedule(*row)) return fail(std::string(kAlreadyFinished));
    row->status = std::string(records::kStatusCancelled);
    row->finished_at = now;
    row->detail = row->kind == records::kKindQueued ? "Removed from the transfer queue"
                                                    : "Cancelled before the transfer started";
    // The history record is built from this copy after the lock is released, with whatever
    // progress the row had when it was cancelled.
    cancelled = *row;
  }
  RORO_TRY(state::save_persisted_state(state));
  // Written only once the cancellation is saved. If this write fails, its error is returned before
  // the event and the wake-up, while the row stays cancelled.
  RORO_TRY(state::add_history_record(
      state, history_record_for_schedule(cancelled, records::kOutcomeCancelled, cancelled.detail,
                                         cancelled.transferred_bytes, cancelled.transferred_files, now, cancelled.id)));
  emit_schedules_changed(events);
  state.cancellation_wakeup.notify_one();
  return {};
}

Status retry_schedule_checks(state::KestrelState &state, runtime::EventSink &events, std::string_view id) {
  const std::int64_t now = schedule_now(state);
  return change_list(state, events, [&](std::vector<ScheduledTransfer> &rows) -> Status {
    auto found = std::find_if(rows.begin(), rows.end(),
                              [&](const ScheduledTransfer &row) { return row.id == id && !is_incoming(row); });
    if (found == rows.end()) return fail(std::string(kRetryOnSendingDevice));
    // Only the blocked status is accepted, so this cannot reopen a failed or cancelled row; failed
    // sends go through `retry_failed_job`.
    if (found->status != records::kStatusBlocked) return fail(std::string(kNotWaitingForChecks));
    found->status = std::string(records::kStatusWaiting);
    found->next_attempt_at = now;
    found->detail = "Will recheck destination safety before continuing from saved data";
    return {};
  });
}

Status retry_failed_job(state::KestrelState &state, runtime::EventSink &events, std::string_view id) {
  auto row = retryable_row(state, id);
  if (!row) return std::move(row).take_error();
  // Calls the scan directly rather than `preview_with_files`, so a selection that has become empty
  // is reported as a changed source, with the old and new numbers.
  auto preview = transfer::preview_send_selection(row->paths);
  if (!preview) return std::move(preview).take_error();
  if (preview->file_count != row->file_count || preview->total_bytes != row->total_bytes) {
    return fail(source_changed_text(*preview, *row));
  }
  const std::int64_t now = schedule_now(state);
  return change_list(state, events, [&](std::vector<ScheduledTransfer> &rows) -> Status {
    // The scan ran without a lock, so the row may have been removed or altered meanwhile. It is
    // looked up again, and `apply_retry_request` repeats the checks on the row itself.
    ScheduledTransfer *live = state::find_schedule(rows, id);
    if (live == nullptr) return fail(std::string(kOriginalDetailsGone));
    return apply_retry_request(*live, now);
  });
}

Status apply_retry_request(ScheduledTransfer &row, std::int64_t now) {
  if (!is_outgoing(row) || !row.peer_id) return fail(std::string(kOnlyFailedOutgoing));
  if (row.status != records::kStatusFailed) return fail(std::string(kOnlyFailedRetried));
  if (row.paths.empty()) return fail(std::string(kSourceSelectionGone));
  // All refusals are above this line, which keeps a refused row untouched as `change_list`
  // requires. The id, attempt count and transferred totals are left as they were.
  row.status = std::string(records::kStatusWaiting);
  row.detail = "Retry requested. Reconnecting to the receiver's saved checkpoint.";
  row.finished_at.reset();
  // The due time moves along with the next attempt, so the listing sorts the row by the time of
  // the retry and not by its old date.
  row.due_at = now;
  row.next_attempt_at = now;
  return {};
}

Result<std::vector<ScheduledTransfer>> list_scheduled_transfers(state::KestrelState &state) {
  std::vector<ScheduledTransfer> rows;
  {
    auto persisted = state.persisted.read();
    if (!persisted) return fail(persisted.error());
    rows = (*persisted)->schedules;
  }
  // Sorts the copy after the lock is released, so the stored order stays as it was. Rows A due at
  // 30, B at 10 and C at 10 come out as B, C, A.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ScheduledTransfer &a, const ScheduledTransfer &b) { return a.due_at < b.due_at; });
  return rows;
}

}  // namespace roro::scheduler
