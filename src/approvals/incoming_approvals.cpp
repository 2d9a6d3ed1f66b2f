/*
 * Decides whether a paired device may send, and keeps three persisted lists in step: the
 * permission requests, the schedule rows that show them, and the history. A request and its row
 * are tied by device id and job id. An offer enters through request_permission, which adds or
 * refreshes a pending request; decide or apply_policy settles it later, and the sender learns the
 * result when it makes the same offer again. The helpers in the unnamed namespace expect the lock
 * to be held by their caller. Changes are made under that lock, saved after its release, and
 * announced only once saved.
 */
#include "approvals/incoming_approvals.hpp"

#include <algorithm>
#include <optional>

#include "platform/random.hpp"
#include "records/json.hpp"
#include "records/status.hpp"
#include "runtime/log.hpp"
#include "state/history_writer.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"

namespace roro::approvals {
namespace {

using records::IncomingTransferRequest;
using records::ScheduledTransfer;
using records::TransferRecord;

using records::kIncoming;
using records::kRequestApproved;
using records::kRequestPending;

constexpr std::string_view kLogTarget = "rorozavari_lib::approvals";
constexpr std::string_view kDeviceGone = "That paired device no longer exists";
constexpr std::string_view kSendOnlyHistoryDetail =
    "This connection is set to send only, so the transfer was refused. No file payload was received.";
constexpr std::string_view kBlockedDetail = "Blocked by this device before transfer. No file payload was received.";
constexpr std::string_view kAllowedDetail = "Incoming transfer allowed; waiting for the sender to reconnect";

std::string waiting_detail(std::string_view display_name) {
  return "Waiting for your permission to receive from " + std::string(display_name);
}

// The job id arrives in the sender's offer, so it is matched together with the device and
// direction. The pointer leads into the vector and is lost once rows are added or removed.
ScheduledTransfer *find_incoming_row(std::vector<ScheduledTransfer> &rows, std::string_view peer_id,
                                     std::string_view job_id) {
  auto found = std::find_if(rows.begin(), rows.end(), [&](const ScheduledTransfer &row) {
    return row.direction == kIncoming && row.peer_id == peer_id && row.id == job_id;
  });
  return found == rows.end() ? nullptr : &*found;
}

// Tells a retry from a changed offer under the same job id. The caller has already matched device
// and job; a difference in one of these fields means an earlier decision no longer covers what is
// being sent.
bool same_offer(const IncomingTransferRequest &request, const records::TransferStart &offer) {
  return request.source_name == offer.source_name && request.file_count == offer.total_files &&
         request.total_bytes == offer.total_bytes && request.destination_id == offer.destination_id &&
         request.destination_path == offer.destination_path;
}

// Copies exactly the fields same_offer compares. The two must stay in step: a field compared but
// not copied would make each retry look new and ask the user again.
void take_offer(IncomingTransferRequest &request, const records::TransferStart &offer) {
  request.source_name = offer.source_name;
  request.file_count = offer.total_files;
  request.total_bytes = offer.total_bytes;
  request.destination_id = offer.destination_id;
  request.destination_path = offer.destination_path;
}

// Past the window, one request goes with its row: the oldest decided one, else the oldest.
void evict_beyond_window(state::PersistedState &lists, std::size_t held_before) {
  // `held_before` is the count before the new request was appended, so with a window of N, holding
  // N makes N + 1 and one is removed. Requests are appended at the back, so the first match is the
  // oldest by position. A refreshed request keeps its old place.
  auto &requests = lists.incoming_transfer_requests;
  if (held_before < kRequestWindow || requests.empty()) return;
  auto victim = std::find_if(requests.begin(), requests.end(),
                             [](const IncomingTransferRequest &request) { return request.status != kRequestPending; });
  if (victim == requests.end()) victim = requests.begin();
  // Has to come before the erase, since the ids are read through `victim`, which the erase
  // invalidates.
  state::remove_incoming_schedule(lists.schedules, victim->peer_id, victim->job_id);
  requests.erase(victim);
}

// `changed` is false only for a repeated, identical offer; request_permission then neither saves
// nor sends events.
struct RequestOutcome {
  std::string status;
  bool changed = false;
};

// Finds, refreshes or adds the request of this device and offer.
Result<RequestOutcome> settle_request(state::PersistedState &lists, const records::PairedDevice &device,
                                      const records::TransferStart &offer, std::string_view destination_name,
                                      std::int64_t now) {
  auto &requests = lists.incoming_transfer_requests;
  auto found = std::find_if(requests.begin(), requests.end(), [&](const IncomingTransferRequest &request) {
    return request.peer_id == device.id && request.job_id == offer.job_id;
  });
  if (found != requests.end()) {
    // This is how a decision reaches the sender. Example: 3 files of 100 bytes were approved; the
    // same offer again answers approved, unchanged. With 4 files it falls through, and the request
    // goes back to pending, even if it had been approved or declined.
    if (same_offer(*found, offer)) return RequestOutcome{found->status, false};
    take_offer(*found, offer);
    found->destination_name = std::string(destination_name);
    found->requested_at = now;
    found->status = std::string(kRequestPending);
    return RequestOutcome{found->status, true};
  }
  // Made before the request is appended, so a failure leaves the list untouched.
  auto id = platform::uuid_v4();
  if (!id) return std::move(id).take_error();
  IncomingTransferRequest request;
  request.id = std::move(*id);
  request.job_id = offer.job_id;
  request.peer_id = device.id;
  request.peer_name = device.display_name;
  take_offer(request, offer);
  request.destination_name = std::string(destination_name);
  request.requested_at = now;
  request.status = std::string(kRequestPending);
  // Read before the append, as evict_beyond_window expects the earlier count.
  const std::size_t held_before = requests.size();
  requests.push_back(std::move(request));
  evict_beyond_window(lists, held_before);
  return RequestOutcome{std::string(kRequestPending), true};
}

// A pending request shows as a "Waiting" row, unless its row has already ended.
void show_waiting_row(state::PersistedState &lists, const records::PairedDevice &device,
                      const records::TransferStart &offer, std::string_view destination_name, std::int64_t now) {
  // An existing row is reused, so repeated offers do not pile up rows. A finished row is left
  // alone, which keeps its final status and detail.
  if (ScheduledTransfer *row = find_incoming_row(lists.schedules, device.id, offer.job_id)) {
    if (records::is_finished_schedule_status(row->status)) return;
    row->status = records::kStatusWaiting;
    row->detail = waiting_detail(device.display_name);
    return;
  }
  lists.schedules.push_back(new_incoming_row(device, offer, destination_name, now));
  state::prune_schedules(lists);
}

// A status that is neither approved nor declined is answered as waiting, so an unknown value in
// the stored list never lets a transfer through.
IncomingPermission answer_from(std::string_view status) {
  if (status == kRequestApproved) return {IncomingPermission::Answer::allowed, ""};
  if (status == records::kRequestDeclined) return {IncomingPermission::Answer::refused, std::string(kDeclinedRefusal)};
  return {IncomingPermission::Answer::waiting, std::string(kAwaitingApproval)};
}

// Ends a held row as refused before any payload and keeps its trace in the history. The record
// is made first, so a failure changes nothing.
Status decline_row(state::PersistedState &lists, ScheduledTransfer &row, std::string_view detail, std::int64_t now) {
  // The changes go into a copy, because making the history record can fail and `row` must then be
  // as it was. `row` refers into the schedules; only the history grows here, so the reference
  // stays valid.
  ScheduledTransfer ended = row;
  ended.status = std::string(records::kStatusDeclined);
  ended.detail = std::string(detail);
  ended.transferred_bytes = 0;
  ended.transferred_files = 0;
  ended.finished_at = now;
  auto record = new_incoming_history_record(ended, std::string(detail), now);
  if (!record) return std::move(record).take_error();
  row = std::move(ended);
  state::insert_received_record_once(lists.history, std::move(*record));
  return {};
}

struct Decision {
  std::string status;  // the request's
  std::string detail;
  bool allow_device_always = false;
};

// Turns the user's action into a request status and the sentence for the row. An unknown action
// fails here, before the caller has changed a list.
Result<Decision> decision_for(std::string_view action, std::string_view peer_name) {
  const std::string name(peer_name);
  if (action == "accept-once")
    return Decision{std::string(kRequestApproved), "Approved once; waiting for " + name + " to reconnect"};
  if (action == "always-allow")
    return Decision{std::string(kRequestApproved), "Always allowed; waiting for " + name + " to reconnect", true};
  if (action == "decline")
    return Decision{std::string(records::kRequestDeclined), std::string(records::kDeclinedBeforeTransfer)};
  return fail("Choose Accept once, Always allow, or Decline");
}

// Applies the user's decision on the one pending request at `position`; nothing changes on failure.
Result<std::string> apply_decision(state::PersistedState &lists, std::size_t position, std::string_view action,
                                   std::int64_t now) {
  auto &requests = lists.incoming_transfer_requests;
  auto decision = decision_for(action, requests[position].peer_name);
  if (!decision) return std::move(decision).take_error();
  const std::string peer_id = requests[position].peer_id;
  const std::string job_id = requests[position].job_id;
  // Always allow covers more than the chosen request: the device's policy changes, and its other
  // pending requests are approved too. The missing-device check comes before the first write, and
  // the one later step that can fail belongs to declining, so this branch is never left half
  // applied.
  if (decision->allow_device_always) {
    auto *device = state::find_paired_device(lists.peers, peer_id);
    if (device == nullptr) return fail(std::string(kDeviceGone));
    device->incoming_policy = records::IncomingPolicy::always_allow;
    for (auto &request : requests) {
      if (request.peer_id == peer_id && request.status == kRequestPending)
        request.status = std::string(kRequestApproved);
    }
  }
  ScheduledTransfer *row = find_incoming_row(lists.schedules, peer_id, job_id);
  const bool declined = decision->status == records::kRequestDeclined;
  // Comes before the request's own status is set: if the history record cannot be made, the
  // request stays pending and can be decided again.
  if (row != nullptr && declined) RORO_TRY(decline_row(lists, *row, decision->detail, now));
  requests[position].status = decision->status;
  // A request may have no row; the decision then stands on the request alone.
  if (row != nullptr && !declined) {
    row->status = records::kStatusWaiting;
    row->detail = decision->detail;
  }
  return decision->detail;
}

// A policy of "always-allow" or "block" settles the device's pending requests and their rows.
Status settle_requests_by_policy(state::PersistedState &lists, std::string_view device_id,
                                 records::IncomingPolicy policy, std::int64_t now) {
  const bool allow = policy == records::IncomingPolicy::always_allow;
  // Collected before the loop below, because afterwards none of the device's requests is pending
  // and their rows could no longer be told apart from rows decided earlier.
  const std::vector<std::string> job_ids = state::pending_request_ids(lists.incoming_transfer_requests, device_id);
  for (auto &request : lists.incoming_transfer_requests) {
    if (request.peer_id == device_id && request.status == kRequestPending)
      request.status = std::string(allow ? kRequestApproved : records::kRequestDeclined);
  }
  for (auto &row : lists.schedules) {
    if (row.direction != kIncoming || row.peer_id != device_id) continue;
    if (std::find(job_ids.begin(), job_ids.end(), row.id) == job_ids.end()) continue;
    if (allow) {
      row.status = records::kStatusWaiting;
      row.detail = std::string(kAllowedDetail);
      continue;
    }
    // Each blocked row also gets its own history record.
    RORO_TRY(decline_row(lists, row, kBlockedDetail, now));
  }
  return {};
}

}  // namespace

// ---- over the lists alone ----

Result<TransferRecord> new_incoming_history_record(const ScheduledTransfer &row, std::string detail, std::int64_t at) {
  // The record gets a fresh id of its own, while `job_id` keeps the link to the row. The outcome
  // is fixed to declined, so this serves only transfers refused before they began; the planned
  // size and file count come from the offer by way of the row.
  auto id = platform::uuid_v4();
  if (!id) return std::move(id).take_error();
  TransferRecord record;
  record.record_id = std::move(*id);
  record.job_id = row.id;
  record.direction = records::kReceived;
  record.source_name = row.source_name;
  record.peer_name = row.peer_name;
  record.local_path = row.destination;
  record.reused = row.reused;
  record.planned_bytes = row.total_bytes;
  record.planned_files = row.file_count;
  record.outcome = std::string(records::kOutcomeDeclined);
  record.detail = std::move(detail);
  record.finished_at = at;
  // A row counts as scheduled unless its kind is queued.
  record.scheduled = row.kind != records::kKindQueued;
  return record;
}

// Only builds the row; adding it to a list is left to the caller. The row takes the offer's job id
// as its own id, which is what find_incoming_row later searches for. Due, created and next-attempt
// times all start at `now`.
ScheduledTransfer new_incoming_row(const records::PairedDevice &device, const records::TransferStart &offer,
                                   std::string_view destination_name, std::int64_t now) {
  ScheduledTransfer row;
  row.id = offer.job_id;
  row.direction = std::string(kIncoming);
  row.kind = offer.scheduled ? records::kKindScheduled : records::kKindQueued;
  row.peer_id = device.id;
  row.peer_name = device.display_name;
  row.destination_name = std::string(destination_name);
  row.remote_destination_id = offer.destination_id;
  row.remote_destination_path = offer.destination_path;
  row.remote_destination_name = std::string(destination_name);
  row.source_name = offer.source_name;
  row.file_count = offer.total_files;
  row.total_bytes = offer.total_bytes;
  row.due_at = now;
  row.created_at = now;
  row.next_attempt_at = now;
  row.status = records::kStatusWaiting;
  row.detail = waiting_detail(device.display_name);
  row.conflict_policy = records::ConflictPolicy::keep_both;
  row.verify_destination = false;
  return row;
}

// ---- with the shared state ----

std::int64_t IncomingApprovals::now() const { return state::unix_seconds_at(clock_.wall_now()); }

void IncomingApprovals::emit(std::string_view event, const nlohmann::json &payload) {
  (void)events_.emit(event, payload);  // the page may be gone; the change is saved either way
}

// The connection mode is checked before the policy, so a send-only device is refused even when its
// policy is always-allow. These first answers need no lock and leave no request behind; only a
// device whose policy asks each time reaches the lists.
Result<IncomingPermission> IncomingApprovals::request_permission(const records::PairedDevice &device,
                                                                 const records::TransferStart &offer,
                                                                 std::string_view destination_name) {
  if (device.connection_mode == records::ConnectionMode::send_only)
    return IncomingPermission{IncomingPermission::Answer::refused, std::string(kSendOnlyRefusal)};
  if (device.incoming_policy == records::IncomingPolicy::always_allow) return IncomingPermission{};
  if (device.incoming_policy == records::IncomingPolicy::block)
    return IncomingPermission{IncomingPermission::Answer::refused, std::string(kBlockedRefusal)};

  // Read once, so that the request and its row carry the same time.
  const std::int64_t at = now();
  RequestOutcome outcome;
  {
    auto lists = state_.persisted.lock();
    if (!lists) return std::move(lists).take_error();
    auto settled = settle_request(**lists, device, offer, destination_name, at);
    if (!settled) return std::move(settled).take_error();
    outcome = std::move(*settled);
    // Also runs for a repeated offer that is still pending, so its row is brought back if it has
    // gone.
    if (outcome.status == kRequestPending) show_waiting_row(**lists, device, offer, destination_name, at);
  }
  if (outcome.changed) {
    RORO_TRY(state::save_persisted_state(state_));
    // The lock was free during the save, so the request may have been decided or replaced
    // meanwhile. Reading the list again means the page is asked only about a request that is still
    // pending, with its current contents.
    auto pending = pending_requests();
    if (!pending) return std::move(pending).take_error();
    for (const auto &request : *pending) {
      if (request.peer_id == device.id && request.job_id == offer.job_id) {
        emit("incoming-transfer-requested", records::json_value(request));
        break;
      }
    }
    emit("schedules-changed", nullptr);
  }
  // Built from the status settled under the lock above, not from the second reading.
  return answer_from(outcome.status);
}

Status IncomingApprovals::refuse_send_only_transfer(const records::PairedDevice &device,
                                                   const records::TransferStart &offer) {
  const std::int64_t at = now();
  {
    auto lists = state_.persisted.lock();
    if (!lists) return std::move(lists).take_error();
    // A temporary row, used only to fill the history record; it never joins the schedules, so the
    // refusal leaves no waiting entry.
    const ScheduledTransfer row = new_incoming_row(device, offer, "", at);
    auto record = new_incoming_history_record(row, std::string(kSendOnlyHistoryDetail), at);
    if (!record) return std::move(record).take_error();
    state::insert_received_record_once((*lists)->history, std::move(*record));
  }
  RORO_TRY(state::save_persisted_state(state_));
  emit("schedules-changed", nullptr);
  return {};
}

// The search and the change share one lock, because the position is valid only while the list
// stands still. A second decision on the same request finds nothing pending and fails without a
// save or an event.
Status IncomingApprovals::decide(std::string_view request_id, std::string_view action) {
  std::string detail;
  {
    auto lists = state_.persisted.lock();
    if (!lists) return std::move(lists).take_error();
    const auto positions = state::pending_request_positions((*lists)->incoming_transfer_requests, request_id);
    if (positions.empty()) return fail("That incoming transfer request is no longer pending");
    // With two pending requests under one id it is unclear which one the user meant, so neither is
    // changed.
    if (positions.size() > 1)
      return fail("That incoming transfer request is ambiguous. Dismiss the old requests and ask the sender to retry.");
    auto applied = apply_decision(**lists, positions.front(), action, now());
    if (!applied) return std::move(applied).take_error();
    detail = std::move(*applied);
  }
  RORO_TRY(state::save_persisted_state(state_));
  emit("incoming-transfer-decided", std::string(request_id));
  emit("schedules-changed", nullptr);
  log::info(kLogTarget, "Incoming transfer permission updated: " + detail);
  return {};
}

Status IncomingApprovals::apply_policy(std::string_view device_id, records::IncomingPolicy policy) {
  {
    auto lists = state_.persisted.lock();
    if (!lists) return std::move(lists).take_error();
    // Changed on a draft, so a failure part-way leaves the lists as they were.
    state::PersistedState draft = **lists;
    // Searched in the draft, not the live lists, since the pointer is written through and the
    // draft replaces them as a whole.
    auto *device = state::find_paired_device(draft.peers, device_id);
    if (device == nullptr) return fail(std::string(kDeviceGone));
    device->incoming_policy = policy;
    if (policy != records::IncomingPolicy::ask_every_time)
      RORO_TRY(settle_requests_by_policy(draft, device_id, policy, now()));
    **lists = std::move(draft);
  }
  RORO_TRY(state::save_persisted_state(state_));
  // Kept and answered last: the policy is already saved by now, so the page must hear of it even
  // if closing the connections fails. Ask-every-time cuts running connections just as a block
  // does, so the device has to come back under the new rule; always-allow leaves them running.
  Status disconnected;
  if (policy != records::IncomingPolicy::always_allow)
    disconnected = state_.transfer_sessions.disable_peer_connections(device_id);
  emit("incoming-policy-changed", std::string(device_id));
  emit("devices-changed", nullptr);
  return disconnected;
}

// Takes only the read lock. request_permission calls this too, and does so after leaving its own
// locked block.
Result<std::vector<IncomingTransferRequest>> IncomingApprovals::pending_requests() {
  auto lists = state_.persisted.read();
  if (!lists) return std::move(lists).take_error();
  return state::pending_incoming_requests((*lists)->incoming_transfer_requests);
}

// Removes the request entries only; the schedule row of the same job is not touched. The state is
// saved even if nothing matched.
Status IncomingApprovals::remove_request(std::string_view peer_id, std::string_view job_id) {
  {
    auto lists = state_.persisted.lock();
    if (!lists) return std::move(lists).take_error();
    state::remove_request_entries((*lists)->incoming_transfer_requests, peer_id, job_id);
  }
  return state::save_persisted_state(state_);
}

}  // namespace roro::approvals
