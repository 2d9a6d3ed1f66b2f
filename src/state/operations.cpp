/*
 * Edits the persisted lists of paired devices, schedules and incoming requests in memory and has
 * them saved. The operations on paired devices lock `state.persisted` in an inner block, make
 * their checks and changes there, and call the save only after that block has released the lock.
 * Where live connections have to be cut, the outcome of raising their flags is carried past the
 * save and reported last. Pruning and id scoping work on a bare document without a lock, so
 * whoever calls them must already own it.
 */
#include "state/operations.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "records/incoming.hpp"
#include "records/schedule.hpp"
#include "records/status.hpp"
#include "safety/sharing.hpp"
#include "state/kestrel_state.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"

namespace roro::state {
namespace {

using records::ConnectionMode;
using records::IncomingPolicy;

// Saves a change that is already in memory and reports the first thing that went wrong: a failed
// save first (the change then waits for the next save), else a connection flag that could not be
// raised.
Status save_then_report(KestrelState &state, const Status &flags) {
  RORO_TRY(save_persisted_state(state));
  return flags;
}

// Checks the receive folder a device is configured with; none or "default" means the default.
Result<std::optional<std::string>> validated_receive_folder(const PersistedState &persisted,
                                                            std::optional<std::string> folder_id,
                                                            std::string_view device_id) {
  // Success with an empty optional stands for the default folder, so callers can tell it apart
  // from a refusal. A missing id, an empty one and "default" all end up stored the same way.
  if (!folder_id || folder_id->empty() || *folder_id == kDefaultReceiveFolderId) return std::optional<std::string>{};
  const auto *destination = find_stored_destination(persisted.approved_destinations, *folder_id);
  if (destination == nullptr) return fail("That receiving folder is no longer approved");
  const auto &allowed = destination->allowed_peer_ids;
  // Approval alone is not enough: the destination must be enabled and must list this very device,
  // so a folder approved for one device cannot be assigned to another.
  if (!destination->enabled || std::find(allowed.begin(), allowed.end(), device_id) == allowed.end()) {
    return fail("That receiving folder is not available to this device");
  }
  return folder_id;
}

}  // namespace

// The cast drops the fraction and the clamp removes negative values: 1.9 seconds after the epoch
// gives 1, and 5 seconds before it gives 0.
std::int64_t unix_seconds_at(std::chrono::system_clock::time_point wall) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  return std::max<std::int64_t>(seconds, 0);
}

std::int64_t unix_now_secs() { return unix_seconds_at(std::chrono::system_clock::now()); }

// An unknown id is not refused here: nothing matches, and the state is still saved. Schedule rows
// of the device are left in place.
Status remove_paired_device(KestrelState &state, std::string_view device_id) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    remove_paired_device_entry((*persisted)->peers, device_id);
    (*persisted)->nas_receiver_ids.erase(std::string(device_id));
    remove_requests_from_peer((*persisted)->incoming_transfer_requests, device_id);
  }
  // A failure here does not return at once, because the removal is already in memory and still has
  // to be saved.
  Status flags = state.transfer_sessions.disable_peer_connections(device_id);
  return save_then_report(state, flags);
}

Status update_device_connection(KestrelState &state, std::string_view device_id, ConnectionMode mode,
                                IncomingPolicy policy, std::optional<std::string> receive_folder_id,
                                bool allow_folder_access) {
  Status flags;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    // The folder is checked before the device record is touched, so a refusal leaves the record
    // unchanged. The check also runs for a send-only device, whose folder is then discarded.
    auto folder = validated_receive_folder(**persisted, std::move(receive_folder_id), device_id);
    if (!folder) return fail(folder.error());
    auto *device = find_paired_device((*persisted)->peers, device_id);
    if (device == nullptr) return fail("That paired device no longer exists");
    device->connection_mode = mode;
    // A send-only device receives nothing, so the policy, folder and access arguments are
    // overridden rather than stored. Switching back later therefore needs these settings to be
    // passed again.
    if (mode == ConnectionMode::send_only) {
      device->incoming_policy = IncomingPolicy::block;
      device->receive_destination_id.reset();
      device->allow_folder_access = false;
    } else {
      device->incoming_policy = policy;
      device->receive_destination_id = std::move(*folder);
      device->allow_folder_access = allow_folder_access;
    }
    // Raised for every reconfiguration, even one with equal values, so that a live transfer does
    // not go on under the earlier settings. The lock is still held here, and `flags` is declared
    // outside the block to outlive it.
    flags = state.transfer_sessions.disable_peer_connections(device_id);
  }
  return save_then_report(state, flags);
}

Status update_device_enabled(KestrelState &state, std::string_view device_id, bool enabled) {
  Status flags;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    auto *device = find_paired_device((*persisted)->peers, device_id);
    if (device == nullptr) return fail("That paired device no longer exists");
    device->enabled = enabled;
    // Only disabling stops connections. Enabling just sets the field, and `flags` keeps its
    // initial success value.
    if (!enabled) flags = state.transfer_sessions.disable_peer_connections(device_id);
  }
  return save_then_report(state, flags);
}

// Pairing an already known id with the same key refreshes the record but keeps the settings chosen
// for it earlier. A disabled device becomes enabled again by this.
Status store_paired_device(KestrelState &state, records::PairedDevice device) {
  device.enabled = true;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    auto &peers = (*persisted)->peers;
    if (const auto *known = find_paired_device(peers, device.id)) {
      // The id is bound to the key seen at first pairing. Replacing the key silently would let
      // another identity inherit the settings of the known device.
      if (known->public_key != device.public_key) {
        return fail("Pairing stopped: device ID " + device.id +
                    " is already pinned to a different cryptographic identity. Forget the existing "
                    "device explicitly before pairing a replacement.");
      }
      // `known` points into `peers`, so these values must be copied before the entry is removed
      // below.
      device.paired_at = known->paired_at;
      device.incoming_policy = known->incoming_policy;
      device.connection_mode = known->connection_mode;
      device.receive_destination_id = known->receive_destination_id;
      device.allow_folder_access = known->allow_folder_access;
    }
    // Removing first keeps one entry per id; a device paired again moves to the end of the list.
    remove_paired_device_entry(peers, device.id);
    peers.push_back(std::move(device));
  }
  return save_persisted_state(state);
}

Status suspend_incoming_schedules(KestrelState &state) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    for (auto &row : (*persisted)->schedules) {
      // Only rows that are incoming and running are changed; finished, waiting and outgoing rows
      // keep their status and detail.
      if (row.direction != records::kIncoming || row.status != records::kStatusRunning) continue;
      row.status = records::kStatusWaiting;
      row.detail = safety::kSharingOff;
    }
  }
  return save_persisted_state(state);
}

Status ensure_incoming_ids_scoped(KestrelState &state) {
  auto persisted = state.persisted.lock();
  if (!persisted) return fail(persisted.error());
  return scope_incoming_ids(**persisted);
}

// Applies two separate limits: one for finished rows of either direction together, one per device
// for unfinished incoming rows. Unfinished outgoing rows are not limited.
void prune_schedules(PersistedState &state) {
  auto &rows = state.schedules;
  std::vector<bool> keep(rows.size(), true);
  std::size_t finished = 0;
  std::map<std::string, std::size_t> incoming_per_device;
  bool dropped = false;
  // Rows are in insertion order, so walking from the back counts the newest first and the oldest
  // lose their place. With 502 finished rows, the two at the lowest positions are dropped.
  for (std::size_t i = rows.size(); i-- > 0;) {
    const auto &row = rows[i];
    if (is_finished_schedule(row)) {
      keep[i] = ++finished <= kFinishedScheduleWindow;
    } else if (row.direction == records::kIncoming) {
      // Rows without a device id share one counter under the empty key.
      keep[i] = ++incoming_per_device[row.peer_id.value_or("")] <= kIncomingRowsPerDevice;
    }
    dropped = dropped || !keep[i];
  }
  if (dropped) retain_schedules_by_mask(rows, keep);
}

Status scope_incoming_ids(PersistedState &state) {
  // Scoping an id twice would change it again, so the flag makes a second call do nothing.
  if (state.incoming_ids_scoped) return {};
  // Built aside and swapped in only when every id was accepted, so a refusal leaves the document
  // exactly as it was.
  auto schedules = state.schedules;
  for (auto &row : schedules) {
    // A row without a device id has nothing to be scoped by and keeps its id.
    if (row.direction != records::kIncoming || !row.peer_id) continue;
    auto scoped = records::scoped_incoming_id(*row.peer_id, row.id);
    if (!scoped) return fail(scoped.error());
    row.id = std::move(*scoped);
  }
  auto requests = state.incoming_transfer_requests;
  for (auto &request : requests) {
    auto scoped = records::scoped_incoming_id(request.peer_id, request.job_id);
    if (!scoped) return fail(scoped.error());
    request.job_id = std::move(*scoped);
  }
  // Elements of a set cannot be changed in place, so the keys are gathered in a new one.
  records::CancellationSet cancellations;
  for (const auto &key : state.incoming_cancellations) {
    auto scoped = records::scoped_incoming_id(key.peer_id, key.job_id);
    if (!scoped) return fail(scoped.error());
    cancellations.insert({key.peer_id, std::move(*scoped)});
  }
  // No step from here on can refuse, so the three lists and the flag change together.
  state.schedules = std::move(schedules);
  state.incoming_transfer_requests = std::move(requests);
  state.incoming_cancellations = std::move(cancellations);
  state.incoming_ids_scoped = true;
  return {};
}

}  // namespace roro::state
