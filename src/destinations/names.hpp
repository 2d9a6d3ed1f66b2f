// The naming rules every relative path from a transfer or a peer must pass before it touches a
// destination, shared by the destinations and the transfer engines.
//
// Promises:
// - check_windows_file_name accepts a "/"-separated relative path only when every component could
//   be created on a Windows file system (so received files stay portable to Windows peers). It
//   never touches the disk. Each refusal quotes the whole path as given and names the first rule
//   that failed, in this order: the path shape ("Unsafe relative path: "), control characters,
//   length (255 UTF-8 bytes per component), then the Windows rules (reserved device names in any
//   letter case, a trailing dot or blank, the characters < > : " | ? *). A component that is not
//   well-formed UTF-8 counts as Windows-incompatible.
// - check_destination_path_conflicts walks the path below a root without following anything: a
//   symbolic link or the root of another mount on the way is refused, as is a file where a folder
//   is needed, or anything but a regular file where a file entry is expected. A missing component
//   is no failure: the answer then says where the existing part of the path ends.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "runtime/result.hpp"

namespace roro::destinations {

// A C0 or C1 control character, which no file or folder name may hold.
bool is_control_character(char32_t c);

Status check_windows_file_name(std::string_view relative_path);

enum class EntryShape;  // what one look at a name found (disk.hpp)

// Where a relative path below a root stands on disk right now.
struct PathOnDisk {
  // The deepest folder of the path that exists: the entry's parent for an existing file, the
  // folder itself for an existing folder entry, else the last existing ancestor (maybe the root).
  std::filesystem::path deepest_folder;
  bool exists = false;  // whether the entry itself exists
  // The deepest folder as the walk looked at it by name: the length of its part of the relative
  // path (0 for the root, which the walk does not look at), its device and inode.
  std::size_t deepest_length = 0;
  std::uint64_t folder_device = 0;
  std::uint64_t folder_inode = 0;
  std::uint64_t size = 0;  // an existing file entry's
};

// `root` is trusted (a canonical folder); `relative_path` is checked with check_windows_file_name
// first, whose refusal is returned as is.
Result<PathOnDisk> check_destination_path_conflicts(const std::filesystem::path &root,
                                                    std::string_view relative_path,
                                                    bool names_folder);

// The walk of check_destination_path_conflicts alone, for a path that already passed
// check_windows_file_name (whose verdict depends on the text alone). With `shapes`, what the walk
// found at each component it looked at is added there in order, also when it refuses.
Result<PathOnDisk> check_named_path_conflicts(const std::filesystem::path &root, std::string_view relative_path,
                                              bool names_folder, std::vector<EntryShape> *shapes = nullptr);
// The same walk through `root_folder`, the root opened once: each step is looked up beneath it. Its
// answer leaves deepest_folder empty (the folder is told by deepest_length and its identity).
Result<PathOnDisk> check_named_path_conflicts_at(const platform::FileDescriptor &root_folder,
                                                 const std::filesystem::path &root, std::string_view relative_path,
                                                 bool names_folder, std::vector<EntryShape> *shapes = nullptr);

// The key under which two names count as the same: the name brought to Unicode composed form
// (NFC), then lower-cased, with no normalization after the lower-casing, so names that differ only
// in letter case or in composed against decomposed characters give one key. Ill-formed UTF-8 is
// read with U+FFFD in its place.
std::string name_comparison_key(std::string_view name);

// Adds every entry name of `folder` to `names`, keyed by name_comparison_key of its text (names
// on disk shown as UTF-8 with U+FFFD for ill-formed bytes); a later name with the same key
// replaces the earlier one. The first entry that cannot be read ends the listing with its error.
Status collect_normalized_entries(const std::filesystem::path &folder,
                                  std::map<std::string, std::string> &names);

}  // namespace roro::destinations
