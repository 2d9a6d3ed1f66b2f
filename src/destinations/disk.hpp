// What this module reads from disk about single entries, and how names from disk become texts.
// Internal to the destinations module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace roro::destinations {

enum class EntryShape {
  missing,
  regular_file,
  folder,
  // A symbolic link, or a folder where another mount is attached: either leads out of the tree
  // the user approved, so neither is ever entered or offered.
  linked,
  special,  // devices, pipes, sockets
};

// Looks `name` up in the open folder `folder_fd` (AT_FDCWD for a path) without following a link
// or triggering an automount. Failures other than absence are the system's sentence.
Result<EntryShape> entry_shape_at(int folder_fd, const char *name);

// Names on disk are bytes; shown and stored texts are UTF-8, with every ill-formed sequence
// replaced by U+FFFD.
std::string display_text(std::string_view bytes);
inline std::string display_text(const std::filesystem::path &path) {
  return display_text(std::string_view(path.native()));
}

}  // namespace roro::destinations
