/*
 * Lists the subfolders of a destination, for a paired device or for the local user. Both entry
 * points resolve the relative path to a folder first and then share list_folder_children, which
 * reads the directory and passes acceptable names to a draft. They differ in whether browsing must
 * be enabled.
 */
#include "destinations/listing.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "destinations/disk.hpp"
#include "destinations/names.hpp"
#include "platform/os_error.hpp"

namespace roro::destinations {
namespace {

// closedir also closes the descriptor that fdopendir took over, so nothing else may close it.
struct DirectoryCloser {
  void operator()(DIR *directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

Result<Directory> open_for_listing(const std::filesystem::path &folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *directory = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (directory == nullptr) {
    // Saved first because close may overwrite errno. The descriptor is still ours here, since
    // fdopendir takes it over only on success.
    int error_number = errno;
    if (fd >= 0) ::close(fd);
    return fail("Could not read the approved folder: " + platform::os_error_text(error_number));
  }
  return Directory(directory);
}

// Whether the entry is offered: a plain folder whose path passes the naming rules.
bool is_offered(DIR *directory, const char *raw_name, const std::string &child_path) {
  // The rules see the whole relative path, while the lookup below uses the raw bytes, because the
  // displayed name may differ from the one on disk.
  if (!check_windows_file_name(child_path)) return false;
  auto shape = entry_shape_at(::dirfd(directory), raw_name);
  // An entry that cannot be examined is left out instead of failing the listing. Links and mount
  // roots have shapes of their own and so drop out too.
  return shape && *shape == EntryShape::folder;
}

Result<records::DestinationFolderListing> resolved_listing(
    const ResolvedDestination &destination, std::string_view destination_id,
    const std::optional<std::string> &relative_path, bool browsing_required) {
  auto folder = resolve_approved_destination_path(destination, relative_path, browsing_required);
  if (!folder) return std::move(folder).take_error();
  return list_folder_children(folder->folder, destination_id, relative_path);
}

}  // namespace

Result<records::DestinationFolderListing> list_destination_children_for_peer(
    const ResolvedDestination &destination, std::string_view destination_id,
    const std::optional<std::string> &relative_path) {
  // Checked here even for the top level, where resolving an empty path would not ask about
  // browsing.
  if (!destination.browse) {
    return fail("This approved destination is receive-only. The recipient can enable browsing in Settings.");
  }
  return resolved_listing(destination, destination_id, relative_path, true);
}

Result<records::DestinationFolderListing> list_local_destination_children(
    const ResolvedDestination &destination, std::string_view destination_id,
    const std::optional<std::string> &relative_path) {
  return resolved_listing(destination, destination_id, relative_path, false);
}

Result<records::DestinationFolderListing> list_folder_children(
    const std::filesystem::path &folder, std::string_view destination_id,
    const std::optional<std::string> &relative_path) {
  auto directory = open_for_listing(folder);
  if (!directory) return std::move(directory).take_error();
  const std::string parent = relative_path.value_or("");
  records::FolderListingDraft draft{std::string(destination_id), parent};
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end. It
    // is cleared each round because the lookups in the loop may have set it.
    errno = 0;
    const dirent *entry = ::readdir(directory->get());
    if (entry == nullptr) {
      if (errno != 0) {
        return fail("Could not read an approved folder entry: " + platform::last_os_error_text());
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string name = display_text(std::string_view(entry->d_name));
    if (!is_offered(directory->get(), entry->d_name, records::child_relative_path(parent, name))) {
      continue;
    }
    // When the draft refuses a name, reading stops and the listing is finished with what it holds.
    if (!draft.add(std::move(name))) break;
  }
  return std::move(draft).finish();
}

}  // namespace roro::destinations
