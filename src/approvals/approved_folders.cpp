/*
 * Each public function here follows one path: take the lock on the persisted state, let a helper
 * from destinations/ or state/ edit the lists, leave the block so the lock is released, then save.
 * Results needed after the block are declared before it. Taking a destination request is the
 * exception: it works on the request table under that table's own lock and saves nothing. A change
 * to the folder list also compares the list before and after, so that devices losing a folder have
 * their running connections flagged.
 */
#include "approvals/approved_folders.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "destinations/nas.hpp"
#include "state/operations.hpp"
#include "state/state_file.hpp"

namespace roro::approvals {

namespace {

// A disabled folder gives access to nobody, even while its list of allowed devices is still
// filled.
bool has_access(const records::StoredDestination &folder, const std::string &peer_id) {
  return folder.enabled && std::find(folder.allowed_peer_ids.begin(), folder.allowed_peer_ids.end(), peer_id) !=
                               folder.allowed_peer_ids.end();
}

// The devices that could use a folder before the change and no longer can: it was forgotten,
// disabled or no longer shared with them.
std::set<std::string> peers_losing_access(const FolderList &before, const FolderList &after) {
  // Folders are matched by id, so a renamed or reordered folder costs nobody access. Example:
  // folder F allowed p1 and p2 and now allows p2 only, which gives {p1}; were F disabled instead,
  // the result would be {p1, p2}. A device counts as losing even when another folder is still open
  // to it.
  std::set<std::string> losing;
  for (const auto &old : before) {
    auto now = std::find_if(after.begin(), after.end(), [&](const auto &folder) { return folder.id == old.id; });
    for (const auto &peer_id : old.allowed_peer_ids) {
      if (has_access(old, peer_id) && (now == after.end() || !has_access(*now, peer_id))) losing.insert(peer_id);
    }
  }
  return losing;
}

// Raises the connection flags of these devices' running transfers, so a receive into a folder they
// lost stops at once. Called with the State lock held, the one nesting the shared state allows.
Status mark_peer_connections_disabled(state::KestrelState &state, const std::set<std::string> &peer_ids) {
  // A failure does not end the loop: the remaining devices still get their flags raised, and the
  // last failure is the one answered.
  Status marked;
  for (const auto &peer_id : peer_ids) {
    if (auto flags = state.transfer_sessions.disable_peer_connections(peer_id); !flags) marked = flags;
  }
  return marked;
}

}  // namespace

// `change` edits the live list and nothing here rolls it back, so it has to finish its checks
// before its first edit.
Status change_approved_folders(state::KestrelState &state, const FolderChange &change) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    // A full copy, because `change` edits in place and the old access could not be worked out
    // afterwards.
    const FolderList before = (*persisted)->approved_destinations;
    RORO_TRY(change((*persisted)->approved_destinations, (*persisted)->peers));
    // Still inside the lock, so no other holder of it can see the new list before the flags are
    // raised.
    RORO_TRY(mark_peer_connections_disabled(state, peers_losing_access(before, (*persisted)->approved_destinations)));
  }
  return state::save_persisted_state(state);
}

Result<records::ApprovedDestination> approve_chosen_folder(state::KestrelState &state,
                                                           const std::filesystem::path &chosen,
                                                           const std::optional<std::string> &peer_id,
                                                           bool browse) {
  // Created and checked before the lock: it may touch a slow disk.
  auto folder = destinations::prepare_approved_folder(chosen);
  if (!folder) return fail(folder.error());
  // Only a starting value, as the result must outlive the locked block; the call below overwrites
  // it.
  Result<destinations::FolderApproval> approval = fail("State lock poisoned");
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    approval = destinations::approve_folder((*persisted)->approved_destinations, (*persisted)->peers,
                                            std::filesystem::path((*persisted)->receive_folder), *folder,
                                            peer_id, browse, state::unix_now_secs());
  }
  if (!approval) return fail(approval.error());
  if (approval->changed) RORO_TRY(state::save_persisted_state(state));
  return std::move(approval->row);
}

Result<destinations::DestinationApprovalRequest> take_destination_request(state::KestrelState &state,
                                                                          std::string_view request_id) {
  auto requests = state.destination_requests.lock();
  if (!requests) return fail(requests.error());
  return destinations::take_destination_request(**requests, request_id, state::unix_now_secs());
}

Status forget_paired_device(state::KestrelState &state, std::string_view device_id) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    destinations::revoke_peer_from_destinations((*persisted)->approved_destinations, device_id);
  }
  // If this save fails the function returns here and the device is still paired, so the removal
  // can be asked for again.
  RORO_TRY(state::save_persisted_state(state));
  return state::remove_paired_device(state, device_id);
}

Result<records::MountedNas> store_mounted_nas(state::KestrelState &state, const records::MountedNas &prepared,
                                              const std::optional<std::string> &replace_id) {
  Result<records::MountedNas> stored = fail("State lock poisoned");
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    stored = destinations::store_mounted_nas_folder((*persisted)->mounted_nas, prepared, replace_id);
  }
  // A refused folder returns before the save.
  if (!stored) return stored;
  RORO_TRY(state::save_persisted_state(state));
  return stored;
}

Status forget_mounted_nas(state::KestrelState &state, std::string_view id) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    destinations::remove_mounted_nas((*persisted)->mounted_nas, id);
  }
  return state::save_persisted_state(state);
}

Status mark_nas_receiver(state::KestrelState &state, std::string_view device_id) {
  // Done before the mark, so a failure here leaves the device unmarked. If a later step fails, the
  // connection is already restricted, which errs towards receiving nothing.
  RORO_TRY(state::update_device_connection(state, device_id, records::ConnectionMode::send_only,
                                           records::IncomingPolicy::block, std::nullopt, false));
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    (*persisted)->nas_receiver_ids.insert(std::string(device_id));
  }
  return state::save_persisted_state(state);
}

}  // namespace roro::approvals
