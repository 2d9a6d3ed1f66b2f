// What this module reads from disk about single entries, and how names from disk become texts.
// Internal to the destinations module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace roro::destinations {

enum class EntryShape {
  missing,
  regular_file,
  folder,
  mount_root,  // a folder where another mount (a volume or a bind mount) is attached
  link,        // a symbolic link
  special,     // devices, pipes, sockets
};

// A link or a mount root leads out of the folder tree the user approved: paths through either are
// never entered or offered.
inline bool leads_elsewhere(EntryShape shape) {
  return shape == EntryShape::link || shape == EntryShape::mount_root;
}

// Looks `name` up in the open folder `folder_fd` (AT_FDCWD for a path) without following a link
// or triggering an automount. Failures other than absence are the system's sentence.
Result<EntryShape> entry_shape_at(int folder_fd, const char *name);

// What one such look found: the shape, and for an entry that exists its device, inode and size.
struct EntryFacts {
  EntryShape shape = EntryShape::missing;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};
Result<EntryFacts> entry_facts_at(int folder_fd, const char *name);

// Names on disk are bytes; shown and stored texts are UTF-8, with every ill-formed sequence
// replaced by U+FFFD.
std::string display_text(std::string_view bytes);
inline std::string display_text(const std::filesystem::path &path) {
  return display_text(std::string_view(path.native()));
}

}  // namespace roro::destinations
