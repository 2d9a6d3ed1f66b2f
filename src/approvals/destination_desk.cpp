/*
 * Answers a paired device's questions about folders from the shared state. Listing and resolving
 * work under a read lock on the persisted lists, while a withdrawal takes the write lock and then
 * saves. Approval requests live in a separate table with its own lock and are never saved here;
 * the page hears of a new one by event, and the id in that event is the key of the table entry.
 */
#include "approvals/destination_desk.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "destinations/approved.hpp"
#include "destinations/listing.hpp"
#include "platform/random.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"

namespace roro::approvals {
namespace {

using DestinationRequestMap = std::map<std::string, state::DestinationApprovalRequest>;

// The expiry second itself already counts as expired. A request made at 1000 gets expiry 1600: it
// survives a purge at 1599 and goes at 1600.
void purge_expired(DestinationRequestMap &table, std::int64_t now) {
  std::erase_if(table, [now](const auto &entry) { return entry.second.expires_at <= now; });
}

}  // namespace

Result<std::vector<records::ApprovedDestination>> KestrelDestinationDesk::destinations_for(
    const records::PairedDevice &peer) {
  auto lists = state_.persisted.read();
  if (!lists) return std::move(lists).take_error();
  return destinations::list_destinations_for_peer((*lists)->peers, (*lists)->approved_destinations, peer.id);
}

Result<records::DestinationFolderListing> KestrelDestinationDesk::children_for(const records::PairedDevice &peer,
                                                                              std::string_view destination_id,
                                                                              std::string_view relative_path) {
  // Declared outside the block so that the result of the lookup survives the lock, and the disk is
  // read only after its release.
  std::optional<destinations::ResolvedDestination> resolved;
  {
    auto lists = state_.persisted.read();
    if (!lists) return std::move(lists).take_error();
    const std::filesystem::path receive_folder((*lists)->receive_folder);
    // Built from the locked lists and a path local to this block, so it is used only here, while
    // both are in place.
    const destinations::DestinationLists lent{(*lists)->peers, (*lists)->approved_destinations, receive_folder};
    auto found = destinations::resolve_approved_destination(lent, peer.id, destination_id);
    if (!found) return std::move(found).take_error();
    resolved = std::move(*found);
  }
  return destinations::list_destination_children_for_peer(*resolved, destination_id, std::string(relative_path));
}

// The order of the checks matters. Expired entries go first, so 64 entries of which one has
// expired leave 63 and a new request fits. The check for an earlier request from the same device
// comes before the limit, so a device already waiting gets its usual answer even when the table is
// full.
Result<records::DestinationResponse> KestrelDestinationDesk::ask_for_approval(const records::PairedDevice &peer) {
  const std::int64_t now = state::unix_seconds_at(clock_.wall_now());
  std::string request_id;
  {
    auto table = state_.destination_requests.lock();
    if (!table) return std::move(table).take_error();
    purge_expired(**table, now);
    if (state::has_destination_request_from(**table, peer.id))
      return records::DestinationResponse{records::DestinationApprovalRequested{}};
    if ((*table)->size() >= kPendingDestinationRequestLimit)
      return records::DestinationResponse{records::DestinationRejected{std::string(kTooManyDestinationRequests)}};
    // A failure to make an id returns before the insert, so no entry is left without an event.
    auto id = platform::uuid_v4();
    if (!id) return std::move(id).take_error();
    request_id = std::move(*id);
    (**table)[request_id] = state::DestinationApprovalRequest{peer.id, peer.display_name, now + kDestinationRequestLifetime};
  }
  (void)events_.emit("destination-approval-requested",
                     nlohmann::json{{"peerName", peer.display_name}, {"requestId", request_id}});
  return records::DestinationResponse{records::DestinationApprovalRequested{}};
}

Status KestrelDestinationDesk::revoke(const records::PairedDevice &peer, std::string_view destination_id) {
  {
    auto lists = state_.persisted.lock();
    if (!lists) return std::move(lists).take_error();
    // The pointer leads into the locked list and must not be used after the block. Only this
    // device's id is removed; the folder and its other devices stay.
    if (auto *destination = state::find_stored_destination((*lists)->approved_destinations, destination_id))
      state::remove_peer_id(destination->allowed_peer_ids, peer.id);
  }
  return state::save_persisted_state(state_);
}

}  // namespace roro::approvals
