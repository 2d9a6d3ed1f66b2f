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
#include <string_view>

#include "runtime/result.hpp"

namespace roro::destinations {

Status check_windows_file_name(std::string_view relative_path);

// Where a relative path below a root stands on disk right now.
struct PathOnDisk {
  // The deepest folder of the path that exists: the entry's parent for an existing file, the
  // folder itself for an existing folder entry, else the last existing ancestor (maybe the root).
  std::filesystem::path deepest_folder;
  bool exists = false;  // whether the entry itself exists
};

// `root` is trusted (a canonical folder); `relative_path` is checked with check_windows_file_name
// first, whose refusal is returned as is.
Result<PathOnDisk> check_destination_path_conflicts(const std::filesystem::path &root,
                                                    std::string_view relative_path,
                                                    bool names_folder);

}  // namespace roro::destinations
