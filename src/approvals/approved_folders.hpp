// The approved folders and mounted NAS folders as the local user changes them, over the shared
// state: each change is made under the State lock by the rules of destinations/, and saved once
// the lock is released. A change that the rules refuse saves nothing; a failed save answers its
// sentence and leaves the change in memory (a later save writes it). A bad lock answers
// "State lock poisoned".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/approved.hpp"
#include "records/nas.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::approvals {

using FolderList = std::vector<records::StoredDestination>;
using FolderChange = std::function<Status(FolderList &, const std::vector<records::PairedDevice> &)>;

// Applies `change` to the approved folders, with the paired devices to check names against.
Status change_approved_folders(state::KestrelState &state, const FolderChange &change);

// Approves a chosen folder, for one device or for all, and answers its row. The default receive
// folder is answered without a save, as nothing changed.
Result<records::ApprovedDestination> approve_chosen_folder(state::KestrelState &state,
                                                           const std::filesystem::path &chosen,
                                                           const std::optional<std::string> &peer_id,
                                                           bool browse);

// Takes a peer's pending request out of the table whatever happens next, so that it is answered
// once: "This destination request expired" when it is gone or past its time.
Result<destinations::DestinationApprovalRequest> take_destination_request(state::KestrelState &state,
                                                                          std::string_view request_id);

// The device leaves every approved folder first; only when that is saved is it unpaired.
Status forget_paired_device(state::KestrelState &state, std::string_view device_id);

// Stores a prepared NAS folder (replacing `replace_id` when given) and answers it as stored.
Result<records::MountedNas> store_mounted_nas(state::KestrelState &state, const records::MountedNas &prepared,
                                              const std::optional<std::string> &replace_id);
Status forget_mounted_nas(state::KestrelState &state, std::string_view id);
// A NAS receiver only ever receives from this device: its connection becomes send-only and
// blocks incoming transfers first, then it is marked.
Status mark_nas_receiver(state::KestrelState &state, std::string_view device_id);

}  // namespace roro::approvals
