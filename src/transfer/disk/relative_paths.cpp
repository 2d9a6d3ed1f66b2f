/*
 * Refuses a relative path by its text alone, splitting it into components and testing each, before
 * the path is joined unchanged onto the root.
 */
#include "transfer/disk/relative_paths.hpp"

#include <string>

namespace roro::transfer {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_drive_prefix(std::string_view path) {
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return path.size() >= 2 && is_letter(path[0]) && path[1] == ':';
}

bool only_plain_names(std::string_view path) {
  if (path.empty()) return true;
  // Joining an absolute path would discard root: root / "/etc" is "/etc".
  if (is_separator(path.front()) || has_drive_prefix(path)) return false;  // root, share or drive
  bool first = true;
  std::size_t start = 0;
  // For "a/..", start goes 0, 2, 5, so the last component is tested before the loop ends.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view component = path.substr(start, end - start);
    if (component == "..") return false;
    // "./a" is refused, but "a/./b" passes because "a" has already cleared first.
    if (component == "." && first) return false;
    if (!component.empty()) first = false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> check_destination_path_safe(const std::filesystem::path &root,
                                                          std::string_view relative_path) {
  if (!only_plain_names(relative_path)) {
    return fail("Unsafe destination path rejected: " + std::string(relative_path));
  }
  // Joining an empty path would add a trailing separator to root.
  if (relative_path.empty()) return root;
  return root / std::filesystem::path(std::string(relative_path));
}

}  // namespace roro::transfer
