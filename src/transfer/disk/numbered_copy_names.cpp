/*
 * Picks a name for a copy by looking at the disk, one lstat per candidate in rising order, so the
 * lowest free number wins, even a gap between existing copies.
 */
#include "transfer/disk/numbered_copy_names.hpp"

#include <sys/stat.h>

#include <string>

namespace roro::transfer {
namespace fs = std::filesystem;

namespace {

// lstat, so that a dangling link still occupies its name.
bool name_is_taken(const fs::path &path) {
  // Any lstat failure, such as a folder that cannot be searched, also reads as a free name.
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0;
}

bool has_stem(const fs::path &name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

fs::path next_free_copy_path(const fs::path &path) {
  if (!name_is_taken(path)) return path;
  // "a/b/" names b, as "a/b" does.
  fs::path named = !path.has_filename() && path.has_relative_path() ? path.parent_path() : path;
  fs::path name = named.filename();
  const std::string stem = has_stem(name) ? name.stem().native() : std::string("file");
  const std::string extension = has_stem(name) ? name.extension().native() : std::string();
  // A bare "a.txt" has an empty parent, and joining onto that gives the relative "a (1).txt".
  const fs::path folder = named.parent_path();
  for (int n = 1; n <= kMaxCopyNumber; ++n) {
    fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!name_is_taken(candidate)) return candidate;
  }
  return path;
}

}  // namespace roro::transfer
