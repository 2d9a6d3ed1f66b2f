/*
 * Examines the path once and sorts the answer: a failed lookup and a wrong kind are refused, while
 * an empty answer passes like a regular file.
 */
#include "transfer/disk/destination_file.hpp"

#include "platform/fs.hpp"
#include "runtime/failure_marks.hpp"

namespace roro::transfer {

Status check_destination_file(const std::filesystem::path &path) {
  auto found = platform::identity_at(path);
  if (!found) return fail(needs_attention("Cannot inspect destination file: " + found.error()));
  if (*found && (*found)->kind != platform::EntryKind::file) {
    return fail(needs_attention("Unsafe file/link at " + path.string()));
  }
  return {};
}

}  // namespace roro::transfer
