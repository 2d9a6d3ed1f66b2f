/*
 * Both checks judge a path by its text alone: its first character must be a slash. The disk is not
 * consulted, so a path to a folder that does not exist passes.
 */
#include "desktop/commands/path_args.hpp"

namespace roro::desktop {
namespace {

bool is_absolute_path_text(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

Status require_absolute_destination(std::string_view destination) {
  if (destination.empty()) return fail("Choose a destination folder: the destination path is empty");
  if (!is_absolute_path_text(destination)) {
    return fail("Choose a destination folder by its full path: " + std::string(destination) +
                " is not an absolute path");
  }
  return {};
}

Status require_absolute_paths(const std::vector<std::string> &paths) {
  // An empty selection passes, since there is no path to refuse.
  for (const auto &path : paths) {
    if (path.empty()) return fail("Select the items again: a selected path is empty");
    if (!is_absolute_path_text(path)) {
      return fail("Select the items again by their full paths: " + path + " is not an absolute path");
    }
  }
  return {};
}

}  // namespace roro::desktop
