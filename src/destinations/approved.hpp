// Approved destinations: the folders paired devices may send into, who may use each, and how a
// destination id and a relative path named by a sender or by the local user become a folder on
// disk. The default receive folder is always there as the row with the id "default"; it is
// never stored among the approved folders.
//
// Promises:
// - Every operation works on the lists it is given. The shared state lends them under its "State"
//   lock (read lock for the const ones) and saves after releasing it whenever a change succeeded;
//   functions marked "disk" touch the file system and are called with no lock held.
// - Rows sent to a peer never carry allowed device ids, and a device without folder access sees
//   only its receive folder.
// - A path that comes from a peer is accepted only after the naming rules of names.hpp, and is
//   resolved beneath the approved folder with no symbolic link or mount point on the way.
// - Refusals a sender acts on start with "Pre-transfer checks need attention: " (the sender waits
//   for a user), except a disabled folder, which is retryable, and a vanished paired device,
//   which carries no prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/destination_request.hpp"
#include "records/destinations.hpp"
#include "records/paired_device.hpp"
#include "runtime/result.hpp"

namespace roro::destinations {

inline constexpr std::string_view kDefaultDestinationId = "default";

records::ApprovedDestination default_destination_row(std::vector<std::string> allowed_peer_ids,
                                                     bool browse);

// The page's list: the default row (every paired device, no browsing), then each approved folder.
std::vector<records::ApprovedDestination> list_approved_destinations(
    const std::vector<records::PairedDevice> &peers,
    const std::vector<records::StoredDestination> &folders);

// --- Approving a folder -----------------------------------------------------------------------
// Approving runs prepare_approved_folder (no lock), then approve_folder under the write lock, and
// saves after releasing it when the approval changed something.

// A folder as it is about to be approved: created if missing, canonical, named.
struct FolderToApprove {
  std::filesystem::path canonical;
  std::string name;  // last path component, or "Approved folder" for the root
};

// disk: creates the folder with its parents when missing and canonicalizes it.
Result<FolderToApprove> prepare_approved_folder(const std::filesystem::path &folder);

struct FolderApproval {
  records::ApprovedDestination row;
  bool changed = false;  // false: nothing to save (the folder is the default receive folder)
};

// Adds the folder or, when it is approved already, re-enables it, adds the peer and turns
// browsing on if asked (never off). The default receive folder itself yields its row unchanged.
Result<FolderApproval> approve_folder(std::vector<records::StoredDestination> &folders,
                                      const std::vector<records::PairedDevice> &peers,
                                      const std::filesystem::path &receive_folder,
                                      const FolderToApprove &folder,
                                      const std::optional<std::string> &peer_id, bool browse,
                                      std::int64_t now);

// --- Switches on one approved folder (each refuses "default" with its own sentence) ----------

enum class DestinationChange { enabled, browse, peer_access, removal };
// The sentence that refuses `change` to the default receive folder; nothing for any other id. It
// needs no state, so the commands ask it before they take any lock: the refusal is the same
// whatever state the lists are in.
Status refuse_default_destination(std::string_view destination_id, DestinationChange change);

Status set_destination_enabled(std::vector<records::StoredDestination> &folders,
                               std::string_view destination_id, bool enabled);
Status set_destination_browse(std::vector<records::StoredDestination> &folders,
                              std::string_view destination_id, bool browse);
Status set_destination_peer_allowed(std::vector<records::StoredDestination> &folders,
                                    const std::vector<records::PairedDevice> &peers,
                                    std::string_view destination_id, std::string_view peer_id,
                                    bool allowed);
// An id that names no folder is no error; the caller saves anyway.
Status remove_approved_destination(std::vector<records::StoredDestination> &folders,
                                   std::string_view destination_id);
// Before a device is forgotten: it leaves every approved folder.
void revoke_peer_from_destinations(std::vector<records::StoredDestination> &folders,
                                   std::string_view peer_id);

// --- What peers see and where things go -------------------------------------------------------

// The rows one paired device may see and name.
Result<std::vector<records::ApprovedDestination>> list_destinations_for_peer(
    const std::vector<records::PairedDevice> &peers,
    const std::vector<records::StoredDestination> &folders, std::string_view peer_id);

// The lists a resolution reads, lent together under the "State" read lock.
struct DestinationLists {
  const std::vector<records::PairedDevice> &peers;
  const std::vector<records::StoredDestination> &folders;
  const std::filesystem::path &receive_folder;
};

struct ResolvedDestination {
  std::filesystem::path folder;
  std::string name;     // shown to the user and in approval requests
  bool browse = false;  // whether subfolders may be chosen
};

// Without a peer id the local user asks, and every folder is available to them.
Result<ResolvedDestination> resolve_approved_destination(const DestinationLists &lists,
                                                         const std::optional<std::string> &peer_id,
                                                         std::string_view destination_id);

struct DestinationFolder {
  std::filesystem::path folder;
  std::string name;  // "{destination} / 2024 / May" below a subfolder
};

// disk (except for an empty relative path, which returns the destination itself untouched).
// `relative_path` uses "/" between names; a sender's path always requires browsing.
Result<DestinationFolder> resolve_approved_destination_path(
    const ResolvedDestination &destination, const std::optional<std::string> &relative_path,
    bool browsing_required);

// --- Pending requests of peers to have a folder approved --------------------------------------

// The shared state's table of them (state/neighbours.hpp), keyed by request id, kept in memory
// only behind its own lock.
using DestinationApprovalRequest = records::DestinationApprovalRequest;
using DestinationRequestTable = std::map<std::string, DestinationApprovalRequest>;

void purge_expired_destination_requests(DestinationRequestTable &table, std::int64_t now);
// Succeeds whether or not the request is there.
void deny_destination_request_by_id(DestinationRequestTable &table, std::string_view request_id);
// Removes the request and returns it unless it expired before `now`; without a clock reading
// the request counts as valid. An expired request stays removed.
Result<DestinationApprovalRequest> take_destination_request(DestinationRequestTable &table,
                                                            std::string_view request_id,
                                                            std::optional<std::int64_t> now);

}  // namespace roro::destinations
