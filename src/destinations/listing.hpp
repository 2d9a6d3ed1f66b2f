// Listings of the subfolders of an approved destination, one level at a time, for a browsing
// paired device or for the local user.
//
// Promises:
// - At most 500 subfolders, taken in the order the file system gives them, then sorted by their
//   Unicode lower-case names (records/listings.hpp); reading stops at the first one too many.
// - Only plain folders are offered: files, symbolic links, mount points and names that fail the
//   naming rules of names.hpp are left out silently. Hidden folders are offered like any other.
// - The caller resolves the destination id with resolve_approved_destination under the "State"
//   read lock and passes the result here; the folder itself is read with no lock held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/approved.hpp"
#include "records/listings.hpp"
#include "runtime/result.hpp"

namespace roro::destinations {

// For a paired device: the destination must allow browsing, and any subfolder is resolved as a
// sender's path would be.
Result<records::DestinationFolderListing> list_destination_children_for_peer(
    const ResolvedDestination &destination, std::string_view destination_id,
    const std::optional<std::string> &relative_path);

// For the local user, whatever the destination's browse setting.
Result<records::DestinationFolderListing> list_local_destination_children(
    const ResolvedDestination &destination, std::string_view destination_id,
    const std::optional<std::string> &relative_path);

// Reads the one folder `folder`, which the relative path names below the destination.
Result<records::DestinationFolderListing> list_folder_children(
    const std::filesystem::path &folder, std::string_view destination_id,
    const std::optional<std::string> &relative_path);

}  // namespace roro::destinations
