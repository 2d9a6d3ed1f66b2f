/*
 * Keeps the list of approved folders and turns a device id, a destination id and a relative path
 * into a folder on disk. Approving runs in two steps: the folder is created and canonicalized
 * first, then matched against the list by its canonical path. Resolving also has two steps:
 * resolve_approved_destination judges ids and permissions from the lists alone, and its result
 * goes to resolve_approved_destination_path, which touches the disk for a subfolder. The switches
 * change the caller's vector in place and leave it as it was when they refuse. Pending requests
 * sit in a separate table, from which taking one removes it.
 */
#include "destinations/approved.hpp"

#include <algorithm>
#include <system_error>

#include "destinations/disk.hpp"
#include "destinations/names.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "runtime/failure_marks.hpp"

namespace roro::destinations {
namespace fs = std::filesystem;
using records::ApprovedDestination;
using records::PairedDevice;
using records::StoredDestination;

namespace {


const std::string kFolderGone = "That approved destination no longer exists";
const std::string kDeviceGone = "That paired device no longer exists";

Error attention_needed(std::string_view sentence) { return fail(needs_attention(sentence)); }

// The pointer leads into the caller's vector, so it holds until that vector changes; nullptr means
// no device has this id.
const PairedDevice *find_peer(const std::vector<PairedDevice> &peers, std::string_view id) {
  auto peer = std::find_if(peers.begin(), peers.end(), [&](const auto &p) { return p.id == id; });
  return peer == peers.end() ? nullptr : &*peer;
}

// A template so that a const list yields a const pointer for the resolvers and a mutable list
// yields a writable one for the switches. Adding or erasing folders invalidates the pointer.
template <class Folders>
auto *find_folder(Folders &folders, std::string_view id) {
  auto folder = std::find_if(folders.begin(), folders.end(), [&](const auto &f) { return f.id == id; });
  return folder == folders.end() ? nullptr : &*folder;
}

bool contains(const std::vector<std::string> &ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::string> peer_ids(const std::vector<PairedDevice> &peers) {
  std::vector<std::string> ids;
  ids.reserve(peers.size());
  for (const auto &peer : peers) ids.push_back(peer.id);
  return ids;
}

// The caller chooses the allowed ids separately because the local list shows them, while rows for
// a peer are built with an empty list.
ApprovedDestination row_of(const StoredDestination &folder, std::vector<std::string> allowed) {
  return {folder.id, folder.name, folder.enabled, false, folder.browse_enabled, std::move(allowed)};
}

// Looks up the folder for a switch, refusing the default row with that switch's own sentence.
Result<StoredDestination *> switchable_folder(std::vector<StoredDestination> &folders,
                                              std::string_view id, DestinationChange change) {
  // The default row is never stored, so this check has to come before the lookup; otherwise
  // "default" would be reported as a folder that no longer exists.
  RORO_TRY(refuse_default_destination(id, change));
  StoredDestination *folder = find_folder(folders, id);
  if (folder == nullptr) return fail(kFolderGone);
  return folder;
}

// For display only: "2024/May" becomes "2024 / May". The result is no longer a usable path.
std::string with_spaced_slashes(std::string_view relative_path) {
  std::string shown;
  for (char c : relative_path) {
    if (c == '/') {
      shown += " / ";
    } else {
      shown += c;
    }
  }
  return shown;
}

// --- Resolving "default" and other ids --------------------------------------------------------

ResolvedDestination plain_default(const DestinationLists &lists, bool browse) {
  return {lists.receive_folder, "Default receive folder", browse};
}

// Follows the device's own receiving folder if it has one, and otherwise falls back to the general
// receive folder. A chosen folder that was forgotten, disabled or withdrawn is refused rather than
// replaced by the general one, so files don't land somewhere nobody picked.
Result<ResolvedDestination> resolve_default(const DestinationLists &lists,
                                            const std::optional<std::string> &peer_id) {
  // The local user gets browse = false here, which does no harm to local listing because that
  // passes browsing_required = false.
  if (!peer_id) return plain_default(lists, false);
  const PairedDevice *peer = find_peer(lists.peers, *peer_id);
  if (peer == nullptr) return fail(kDeviceGone);
  if (!peer->receive_destination_id) return plain_default(lists, peer->allow_folder_access);
  const StoredDestination *folder = find_folder(lists.folders, *peer->receive_destination_id);
  if (folder == nullptr) {
    return attention_needed(
        "The connection's receiving folder was forgotten. Choose another folder from Connections.");
  }
  // Being chosen as the receiving folder is not enough: the device must still be among the allowed
  // ids. Unlike in resolve_approved, a disabled folder needs attention here instead of being
  // retryable.
  if (!folder->enabled || !contains(folder->allowed_peer_ids, *peer_id)) {
    return attention_needed(
        "The connection's receiving folder is unavailable. Choose another folder from Connections.");
  }
  // Browsing needs both switches: with browse_enabled on and allow_folder_access off, the files
  // still arrive here but no subfolder can be chosen.
  return ResolvedDestination{folder->path, "Default · " + folder->name,
                             folder->browse_enabled && peer->allow_folder_access};
}

// The order of checks decides which sentence the sender gets: a forgotten folder first, then a
// disabled one, then missing permission, then a vanished device.
Result<ResolvedDestination> resolve_approved(const DestinationLists &lists,
                                             const std::optional<std::string> &peer_id,
                                             std::string_view destination_id) {
  const StoredDestination *folder = find_folder(lists.folders, destination_id);
  if (folder == nullptr) {
    return attention_needed(
        "The selected destination was forgotten on the receiving device. Choose another destination.");
  }
  // Comes before the local user is let through, so a disabled folder is refused to them as well.
  if (!folder->enabled) {
    return fail(retryable_error(
        "The selected destination is temporarily disabled on the receiving device. The "
        "transfer will resume after it is enabled."));
  }
  ResolvedDestination resolved{folder->path, folder->name, folder->browse_enabled};
  if (!peer_id) return resolved;
  if (!contains(folder->allowed_peer_ids, *peer_id)) {
    return attention_needed("The receiving device has not approved this destination for the sender.");
  }
  const PairedDevice *peer = find_peer(lists.peers, *peer_id);
  if (peer == nullptr) return fail(kDeviceGone);
  // A device without folder access may still name its own receiving folder by id. An unset
  // receive_destination_id is an empty optional, which equals no id, so such a device is refused
  // for every approved folder.
  if (!peer->allow_folder_access && peer->receive_destination_id != folder->id) {
    return attention_needed("The receiving device no longer allows this connection to choose folders.");
  }
  // Narrows the folder's own browse switch by the device's access; the early return above leaves
  // it unnarrowed for the local user.
  resolved.browse = folder->browse_enabled && peer->allow_folder_access;
  return resolved;
}

// --- The subfolder below a canonical approved folder ------------------------------------------

bool lies_within(const fs::path &inner, const fs::path &outer) {
  auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return mismatch.first == outer.end();
}

// Opens the subfolder beneath the approved folder without following any link, then checks that
// its canonical name leads to that same folder inside the approved one.
Result<fs::path> canonical_subfolder(const fs::path &approved, std::string_view relative_path) {
  const std::string unavailable = "Destination subfolder is unavailable: ";
  auto root = platform::open_folder(approved);
  if (!root) return fail(unavailable + root.error());
  // This descriptor is the reference for what the relative path really reaches; it stays open
  // until the function returns, so its inode number cannot be reused during the comparison.
  auto opened = platform::open_folder_beneath(*root, relative_path);
  if (!opened) return fail(unavailable + opened.error());
  // The name is resolved a second time because callers need a path, not a descriptor. This lookup
  // is independent of the first, so the two may disagree if the tree changes in between.
  auto canonical = platform::canonical_path(approved / relative_path);
  if (!canonical) return fail(unavailable + canonical.error());
  auto opened_identity = platform::identity_of(*opened);
  auto named_identity = platform::identity_at(*canonical);
  if (!opened_identity) return fail(unavailable + opened_identity.error());
  if (!named_identity) return fail(unavailable + named_identity.error());
  // The optional inside the result is tested before it is read. Device and inode must both match,
  // because inode numbers are unique only within one file system.
  bool same_folder = *named_identity && (*named_identity)->kind == platform::EntryKind::folder &&
                     (*named_identity)->device == opened_identity->device &&
                     (*named_identity)->inode == opened_identity->inode;
  // Identity alone would not do: the same folder can be reachable under a name outside the
  // approved one, so the canonical path is checked as well.
  if (!same_folder || !lies_within(*canonical, approved)) {
    return attention_needed("The selected destination is outside the approved folder.");
  }
  return *canonical;
}

}  // namespace

// The fourth value marks the row as the default one, where row_of passes false. The row is always
// enabled at first; list_destinations_for_peer may overwrite that with the state of the device's
// own folder.
ApprovedDestination default_destination_row(std::vector<std::string> allowed_peer_ids, bool browse) {
  return {std::string(kDefaultDestinationId), "Default receive folder", true, true, browse,
          std::move(allowed_peer_ids)};
}

std::vector<ApprovedDestination> list_approved_destinations(
    const std::vector<PairedDevice> &peers, const std::vector<StoredDestination> &folders) {
  std::vector<ApprovedDestination> rows{default_destination_row(peer_ids(peers), false)};
  for (const auto &folder : folders) rows.push_back(row_of(folder, folder.allowed_peer_ids));
  return rows;
}

// --- Approving a folder -----------------------------------------------------------------------

Result<FolderToApprove> prepare_approved_folder(const fs::path &folder) {
  std::error_code error;
  // Creating comes first so that there is something to canonicalize. A folder that already exists
  // is not an error.
  fs::create_directories(folder, error);
  if (error) return fail(platform::os_error_text(error.value()));
  auto canonical = platform::canonical_path(folder);
  if (!canonical) return std::move(canonical).take_error();
  // The root path has no last component, so its filename is empty and the fixed name is used
  // instead.
  fs::path last = canonical->filename();
  std::string name = last.empty() ? "Approved folder" : display_text(last);
  return FolderToApprove{*canonical, std::move(name)};
}

// Both paths are compared in canonical form, so one folder reached by two spellings is not added
// twice. An approval without a peer id leaves the allowed ids as they are, or empty for a new
// folder.
Result<FolderApproval> approve_folder(std::vector<StoredDestination> &folders,
                                      const std::vector<PairedDevice> &peers,
                                      const fs::path &receive_folder, const FolderToApprove &folder,
                                      const std::optional<std::string> &peer_id, bool browse,
                                      std::int64_t now) {
  // The peer and the browse wish are ignored here, since the default folder is open to paired
  // devices and has no stored entry to change.
  if (folder.canonical == receive_folder) {
    return FolderApproval{default_destination_row(peer_ids(peers), false), false};
  }
  auto existing = std::find_if(folders.begin(), folders.end(),
                               [&](const auto &f) { return fs::path(f.path) == folder.canonical; });
  if (existing != folders.end()) {
    existing->enabled = true;
    // Approving again can only widen: a folder with browsing on keeps it even when asked with
    // browse = false.
    existing->browse_enabled = existing->browse_enabled || browse;
    if (peer_id && !contains(existing->allowed_peer_ids, *peer_id)) {
      existing->allowed_peer_ids.push_back(*peer_id);
    }
    return FolderApproval{row_of(*existing, existing->allowed_peer_ids), true};
  }
  auto id = platform::uuid_v4();
  if (!id) return std::move(id).take_error();
  // A clock reading before the epoch is stored as 0, so a negative time never reaches the records.
  StoredDestination added{*id, folder.name, display_text(folder.canonical), true, {}, browse,
                          std::max<std::int64_t>(now, 0)};
  if (peer_id) added.allowed_peer_ids.push_back(*peer_id);
  // The list gets a copy, so the row below can still be built from the local value whatever
  // push_back does to the vector's storage.
  folders.push_back(added);
  return FolderApproval{row_of(added, added.allowed_peer_ids), true};
}

// --- Switches ---------------------------------------------------------------------------------

Status refuse_default_destination(std::string_view id, DestinationChange change) {
  if (id != kDefaultDestinationId) return {};
  switch (change) {
    case DestinationChange::enabled:
      return fail("The default receive folder cannot be disabled; turn network sharing off to pause all receiving");
    case DestinationChange::browse:
      return fail("The default receive folder remains receive-only. Approve a specific folder to share its subfolders.");
    case DestinationChange::peer_access:
      return fail("The default receive folder is available to paired devices while network sharing is on.");
    case DestinationChange::removal:
      return fail("Choose another default receive folder instead of forgetting it");
  }
  // Reached only for a value outside the enumerators, as each case above returns.
  return {};
}

Status set_destination_enabled(std::vector<StoredDestination> &folders, std::string_view id,
                               bool enabled) {
  auto folder = switchable_folder(folders, id, DestinationChange::enabled);
  if (!folder) return std::move(folder).take_error();
  (*folder)->enabled = enabled;
  return {};
}

Status set_destination_browse(std::vector<StoredDestination> &folders, std::string_view id,
                              bool browse) {
  auto folder = switchable_folder(folders, id, DestinationChange::browse);
  if (!folder) return std::move(folder).take_error();
  (*folder)->browse_enabled = browse;
  return {};
}

// The device must be known even when access is being withdrawn. For a vanished one,
// revoke_peer_from_destinations works without that check.
Status set_destination_peer_allowed(std::vector<StoredDestination> &folders,
                                    const std::vector<PairedDevice> &peers, std::string_view id,
                                    std::string_view peer_id, bool allowed) {
  RORO_TRY(refuse_default_destination(id, DestinationChange::peer_access));
  if (find_peer(peers, peer_id) == nullptr) return fail(kDeviceGone);
  StoredDestination *folder = find_folder(folders, id);
  if (folder == nullptr) return fail(kFolderGone);
  auto &ids = folder->allowed_peer_ids;
  if (!allowed) {
    // Erasing an id that is not there changes nothing, and the check in the other branch prevents
    // duplicates, so repeating either switch has no further effect.
    std::erase(ids, peer_id);
  } else if (!contains(ids, peer_id)) {
    ids.emplace_back(peer_id);
  }
  return {};
}

Status remove_approved_destination(std::vector<StoredDestination> &folders, std::string_view id) {
  RORO_TRY(refuse_default_destination(id, DestinationChange::removal));
  std::erase_if(folders, [&](const auto &folder) { return folder.id == id; });
  return {};
}

void revoke_peer_from_destinations(std::vector<StoredDestination> &folders, std::string_view peer_id) {
  for (auto &folder : folders) std::erase(folder.allowed_peer_ids, peer_id);
}

// --- What peers see ---------------------------------------------------------------------------

Result<std::vector<ApprovedDestination>> list_destinations_for_peer(
    const std::vector<PairedDevice> &peers, const std::vector<StoredDestination> &folders,
    std::string_view peer_id) {
  const PairedDevice *peer = find_peer(peers, peer_id);
  if (peer == nullptr) return fail(kDeviceGone);
  if (peer->connection_mode == records::ConnectionMode::send_only) {
    return fail("This connection is configured for sending only on the receiving device");
  }
  ApprovedDestination first = default_destination_row({}, peer->allow_folder_access);
  const std::optional<std::string> &receive_id = peer->receive_destination_id;
  // A device with its own receiving folder sees that folder's name and state under the id
  // "default", so what it sends to "default" matches what resolve_default picks.
  if (const StoredDestination *own = receive_id ? find_folder(folders, *receive_id) : nullptr) {
    first.name = "Default · " + own->name;
    first.enabled = own->enabled;
    first.browse_enabled = peer->allow_folder_access && own->browse_enabled;
  }
  std::vector<ApprovedDestination> rows{first};
  // Without folder access the answer ends here, with the single default row.
  if (!peer->allow_folder_access) return rows;
  for (const auto &folder : folders) {
    // The device's own receiving folder is skipped because the first row already stands for it. If
    // none is set, the comparison is true for every folder and nothing is skipped.
    if (folder.enabled && contains(folder.allowed_peer_ids, peer_id) && folder.id != receive_id) {
      rows.push_back(row_of(folder, {}));
    }
  }
  return rows;
}

Result<ResolvedDestination> resolve_approved_destination(const DestinationLists &lists,
                                                         const std::optional<std::string> &peer_id,
                                                         std::string_view destination_id) {
  if (destination_id == kDefaultDestinationId) return resolve_default(lists, peer_id);
  return resolve_approved(lists, peer_id, destination_id);
}

Result<DestinationFolder> resolve_approved_destination_path(
    const ResolvedDestination &destination, const std::optional<std::string> &relative_path,
    bool browsing_required) {
  // Returns before the browse check and any disk access, so a receive-only destination still
  // accepts files at its top level.
  if (!relative_path || relative_path->empty()) return DestinationFolder{destination.folder, destination.name};
  const std::string &relative = *relative_path;
  if (browsing_required && !destination.browse) {
    return attention_needed(
        "This destination is receive-only. Enable folder browsing on the receiving device before "
        "choosing a subfolder.");
  }
  // The name rules come before any disk access, so a path they reject is never looked up.
  RORO_TRY(check_windows_file_name(relative));
  auto approved = platform::canonical_path(destination.folder);
  if (!approved) return fail("Approved destination is unavailable: " + approved.error());
  auto on_disk = check_destination_path_conflicts(*approved, relative, true);
  if (!on_disk) return std::move(on_disk).take_error();
  // Absence gets its own sentence here; canonical_subfolder would report it as a general failure
  // to open.
  if (!on_disk->exists) {
    return attention_needed(
        "The selected destination subfolder no longer exists. Choose another destination.");
  }
  auto subfolder = canonical_subfolder(*approved, relative);
  if (!subfolder) return std::move(subfolder).take_error();
  return DestinationFolder{*subfolder, destination.name + " / " + with_spaced_slashes(relative)};
}

// --- Requests ---------------------------------------------------------------------------------

void purge_expired_destination_requests(DestinationRequestTable &table, std::int64_t now) {
  // The bound is inclusive: a request with expires_at 100 goes when now is 100.
  std::erase_if(table, [&](const auto &entry) { return entry.second.expires_at <= now; });
}

void deny_destination_request_by_id(DestinationRequestTable &table, std::string_view request_id) {
  table.erase(std::string(request_id));
}

Result<DestinationApprovalRequest> take_destination_request(DestinationRequestTable &table,
                                                            std::string_view request_id,
                                                            std::optional<std::int64_t> now) {
  const std::string expired = "This destination request expired";
  auto entry = table.find(std::string(request_id));
  if (entry == table.end()) return fail(expired);
  DestinationApprovalRequest request = std::move(entry->second);
  // Erased before the expiry test, so a request can be taken once at most and an expired one does
  // not linger. Missing and expired requests give the same sentence.
  table.erase(entry);
  if (now && request.expires_at < *now) return fail(expired);
  return request;
}

}  // namespace roro::destinations
