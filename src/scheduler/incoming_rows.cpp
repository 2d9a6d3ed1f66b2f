/*
 * Keeps the receiving device's rows for transfers a paired device announces or sends. A notice or
 * a start first has its texts bounded and its destination resolved, then finds or builds a row
 * under the write lock; pause, cancel and finish only look up a row that is already there and
 * change it. The rows live in the shared persisted state, so no pointer to one is kept after the
 * lock is released. Operations that run through end in save_and_announce, once their lock block
 * has closed.
 */
#include "scheduler/incoming_rows.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "approvals/incoming_approvals.hpp"
#include "destinations/approved.hpp"
#include "records/status.hpp"
#include "scheduler/cancellations.hpp"
#include "scheduler/peer_bounds.hpp"
#include "scheduler/schedule_rows.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"
#include "transfer/byte_size.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::scheduler {
namespace {

using records::ScheduledTransfer;

// The local folder a sender's destination choice names, and how it is shown.
Result<destinations::DestinationFolder> resolve_for_sender(state::KestrelState &state,
                                                           const records::PairedDevice &sender,
                                                           const std::optional<std::string> &destination_id,
                                                           const std::optional<std::string> &destination_path) {
  // Declared outside the block so that the result outlives the read guard. The lists are consulted
  // only inside the block, and the subfolder step below runs on the resolved destination with the
  // guard already released.
  std::optional<destinations::ResolvedDestination> resolved;
  {
    auto lists = state.persisted.read();
    if (!lists) return fail(lists.error());
    const std::filesystem::path receive_folder((*lists)->receive_folder);
    const destinations::DestinationLists lent{(*lists)->peers, (*lists)->approved_destinations, receive_folder};
    auto found = destinations::resolve_approved_destination(lent, sender.id,
                                                            transfer::destination_id_or_default(destination_id));
    if (!found) return fail(found.error());
    resolved = std::move(*found);
  }
  // A sender never browses on its own: a subfolder needs the receiving user's permission.
  return destinations::resolve_approved_destination_path(*resolved, destination_path, true);
}

// Send-only connections and NAS receivers never send here.
bool may_send_here(const state::PersistedState &lists, const std::string &device_id) {
  // The NAS mark refuses by itself, before the pairing is looked at. An id with no paired device
  // gives a null pointer below and is refused as well, so only a known device that is not
  // send-only passes.
  if (lists.nas_receiver_ids.contains(device_id)) return false;
  const auto *device = state::find_paired_device(lists.peers, device_id);
  return device != nullptr && device->connection_mode != records::ConnectionMode::send_only;
}

// Writes the folder name into both name fields, so the row shows the same name on either side.
// finish_incoming_schedule later replaces destination and destination_name but leaves
// remote_destination_name as set here.
void place(ScheduledTransfer &row, const destinations::DestinationFolder &folder) {
  row.destination = folder.folder.string();
  row.destination_name = folder.name;
  row.remote_destination_name = folder.name;
}

// Fills only what a notice and a start have in common: identity, direction, copy policy and
// folder. The caller must still set kind, status, detail, figures and times before the row is
// complete.
ScheduledTransfer new_incoming_row(const records::PairedDevice &sender, std::string id,
                                   const destinations::DestinationFolder &folder) {
  ScheduledTransfer row;
  row.id = std::move(id);
  row.direction = std::string(records::kIncoming);
  row.peer_id = sender.id;
  row.peer_name = sender.display_name;
  row.conflict_policy = records::ConflictPolicy::keep_both;
  row.verify_destination = false;
  place(row, folder);
  return row;
}

// Copies what the sender may have changed since its last notice. Status, detail, kind, attempts
// and transferred figures are not touched here, which is why it can be applied to a row whose
// receive is under way.
void refresh_from_notice(ScheduledTransfer &row, const records::ScheduleNotice &notice,
                         const destinations::DestinationFolder &folder) {
  row.source_name = notice.source_name;
  row.file_count = notice.file_count;
  row.total_bytes = notice.total_bytes;
  row.due_at = notice.due_at;
  row.created_at = notice.created_at;
  place(row, folder);
  row.remote_destination_id = notice.destination_id;
  row.remote_destination_path = notice.destination_path;
}

std::string upcoming_detail(const records::PairedDevice &sender) { return "Upcoming transfer from " + sender.display_name; }
std::string receiving_detail(const records::PairedDevice &sender) { return "Receiving now from " + sender.display_name; }

// The tail every operation shares: save, then announce.
Status save_and_announce(state::KestrelState &state, runtime::EventSink &events) {
  // A failed save returns from here, so listeners are told of a change only once it is stored.
  // Callers reach this after their lock block has ended.
  RORO_TRY(state::save_persisted_state(state));
  emit_schedules_changed(events);
  return {};
}

// Returns a pointer into lists.schedules, or null when no row matches. Use it only while the lock
// is held and before the list is added to or pruned. Notice and start pass the sender's id to
// narrow the search; pause, cancel and finish search by row id alone.
ScheduledTransfer *find_incoming(state::PersistedState &lists, std::string_view id,
                                 std::optional<std::string_view> device_id = std::nullopt) {
  return state::find_directed_schedule(lists.schedules, records::kIncoming, id, device_id);
}

}  // namespace

Status apply_incoming_schedule_notice(state::KestrelState &state, runtime::EventSink &events,
                                      const records::PairedDevice &sender, const records::ScheduleNotice &notice) {
  if (peer_texts_too_long(notice.source_name, notice.destination_id, notice.destination_path))
    return fail(std::string(kPeerTextTooLong));
  // resolve_for_sender takes its own read guard on the same state, so it has to finish before the
  // write lock below is taken.
  auto folder = resolve_for_sender(state, sender, notice.destination_id, notice.destination_path);
  if (!folder) return fail(folder.error());
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    auto &lists = **persisted;
    // Tested under the write lock, so the permission and the row change see the same lists.
    if (!may_send_here(lists, sender.id)) return fail(std::string(approvals::kSendOnlyRefusal));
    // Returning here skips both the save and the announcement, since nothing was altered.
    if (is_transfer_cancelled(lists, sender.id, notice.id)) return {};
    if (auto *row = find_incoming(lists, notice.id, sender.id)) {
      if (!state::is_finished_schedule(*row)) {
        refresh_from_notice(*row, notice, *folder);
        // A row that is not running goes back to "Scheduled". For example, a "Waiting" row that
        // was paused after 3 of 10 files gets the upcoming text again, while its 3 transferred
        // files stay recorded. A "Running" row takes the new figures but keeps its receiving text.
        if (row->status != records::kStatusRunning) {
          row->status = std::string(records::kStatusScheduled);
          row->detail = upcoming_detail(sender);
        }
      }
    } else {
      // Built completely before it joins the list, so the stored row already has its kind, status
      // and times.
      ScheduledTransfer fresh = new_incoming_row(sender, notice.id, *folder);
      fresh.kind = std::string(records::kKindScheduled);
      refresh_from_notice(fresh, notice, *folder);
      fresh.next_attempt_at = notice.due_at;
      fresh.status = std::string(records::kStatusScheduled);
      fresh.detail = upcoming_detail(sender);
      lists.schedules.push_back(std::move(fresh));
    }
    // Pruned under the same lock, so the save that follows writes the list already trimmed. Row
    // pointers found earlier must not be used after this.
    state::prune_schedules(lists);
  }
  return save_and_announce(state, events);
}

Status start_incoming_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view row_id,
                               const records::TransferStart &start, const records::PairedDevice &sender) {
  if (peer_texts_too_long(start.source_name, start.destination_id, start.destination_path))
    return fail(std::string(kPeerTextTooLong));
  auto folder = resolve_for_sender(state, sender, start.destination_id, start.destination_path);
  if (!folder) return fail(folder.error());
  // Read once, so a row created below gets identical due, created and next attempt times.
  const std::int64_t now = schedule_now(state);
  const std::string kind(start.scheduled ? records::kKindScheduled : records::kKindQueued);
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    auto &lists = **persisted;
    // Comes before the lookup, so a cancelled transfer neither creates a row nor turns an existing
    // one back to "Running".
    if (is_transfer_cancelled(lists, sender.id, row_id)) return fail(std::string(kCancelledBySender));
    ScheduledTransfer *row = find_incoming(lists, row_id, sender.id);
    // No row means that no notice was filed or that its row has since gone. The start message then
    // supplies the name and figures, and the present moment stands in for the schedule times.
    if (row == nullptr) {
      ScheduledTransfer fresh = new_incoming_row(sender, std::string(row_id), *folder);
      fresh.source_name = start.source_name;
      fresh.file_count = start.total_files;
      fresh.total_bytes = start.total_bytes;
      fresh.due_at = now;
      fresh.created_at = now;
      fresh.next_attempt_at = now;
      lists.schedules.push_back(std::move(fresh));
      // The row was moved into the list, so the pointer must name the stored element; writing to
      // the moved-from local would be lost.
      row = &lists.schedules.back();
    }
    // Found and new rows meet here. The kind is overwritten even on a found row, so it follows
    // what the start message says.
    row->kind = kind;
    row->status = std::string(records::kStatusRunning);
    row->detail = receiving_detail(sender);
    place(*row, *folder);
    row->remote_destination_id = start.destination_id;
    row->remote_destination_path = start.destination_path;
    // Counts every start, so a transfer that is paused and then started again adds one more
    // attempt to the same row.
    ++row->attempts;
    state::prune_schedules(lists);
  }
  return save_and_announce(state, events);
}

Status pause_incoming_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view row_id,
                               std::uint64_t bytes, std::uint64_t files, std::string_view sender_name) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    // When no row matches, nothing changes, yet the state is still saved and announced and the
    // call succeeds if the save does. Cancel and finish treat a missing row the same way.
    if (auto *row = find_incoming(**persisted, row_id)) {
      if (state::is_finished_schedule(*row)) return {};
      row->status = std::string(records::kStatusWaiting);
      records::record_progress(*row, bytes, files);
      row->detail = "Paused safely at " + transfer::format_byte_size(bytes) + ". Waiting for " +
                    std::string(sender_name) + " to reconnect.";
    }
  }
  return save_and_announce(state, events);
}

Status cancel_incoming_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view row_id,
                                std::uint64_t bytes, std::uint64_t files) {
  const std::int64_t now = schedule_now(state);
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    if (auto *row = find_incoming(**persisted, row_id)) {
      row->status = std::string(records::kStatusCancelled);
      records::record_progress(*row, bytes, files);
      // The text uses the figures passed in, not those held in the row: with files at 3 it ends in
      // "and 3 verified files".
      row->detail = "Sender cancelled after " + transfer::format_byte_size(bytes) + " and " + std::to_string(files) +
                    " verified files";
      row->finished_at = now;
    }
  }
  return save_and_announce(state, events);
}

Status finish_incoming_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view row_id,
                                std::string_view saved_under) {
  const std::int64_t now = schedule_now(state);
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    if (auto *row = find_incoming(**persisted, row_id)) {
      // Under the lock, a cancellation that was recorded first wins: the row keeps its "Cancelled"
      // status and the caller gets a failure instead of a completed receive.
      if (row->status == records::kStatusCancelled) return fail(std::string(kCancelledBySender));
      row->status = std::string(records::kStatusCompleted);
      row->detail = "Received and verified · Saved to " + std::string(saved_under);
      // From here on the row names the place the files were really saved under, not the folder
      // chosen at the start.
      row->destination = std::string(saved_under);
      row->destination_name = std::string(saved_under);
      // Progress is set to the totals instead of being passed in, so a row of 12 files ends at 12
      // of 12 even if its last recorded progress was lower.
      row->transferred_bytes = row->total_bytes;
      row->transferred_files = row->file_count;
      row->finished_at = now;
    }
  }
  return save_and_announce(state, events);
}

}  // namespace roro::scheduler
