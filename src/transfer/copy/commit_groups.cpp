#include "transfer/copy/commit_groups.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "destinations/nas.hpp"
#include "platform/os_error.hpp"
#include "transfer/copy/file_data.hpp"
#include "transfer/disk/safe_renames.hpp"
#include "transfer/failure_texts.hpp"

// On a local disk one flush of the file system makes a group's data durable (a file of kOwnFlushSize or more, and
// every file elsewhere, is synced on its own); then the group is renamed and each folder that gained a name, or a
// created folder, is flushed once.

namespace roro::transfer::copying {
namespace {

Error commit_failure(const std::string &why) { return fail(unsafe_commit_text(why)); }

}  // namespace

// Whether one flush of the whole file system stands for a flush of each file written to it: on the
// local disk file systems, whose syncfs writes back and waits for every dirty file and reports a
// failed write. Anywhere else (network and user-space file systems) each file is flushed itself.
bool flushes_as_a_whole(int folder) {
  struct statfs info {};
  if (::fstatfs(folder, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

Status flush_group(const CommitGroup &group, const platform::FileDescriptor &root) {
  auto unflushed = std::find_if(group.files.begin(), group.files.end(), [](const auto &file) { return !file.flushed; });
  if (unflushed == group.files.end()) return {};
  if (::syncfs(root.get()) != 0) return fail(not_durable_text(*unflushed->item, platform::last_os_error_text()));
  return {};
}

GroupMoves move_group(const CommitGroup &group, std::size_t ready, const CopyEngineInputs &inputs) {
  GroupMoves result;
  if (inputs.nas) {
    if (Status same = destinations::verify_saved_folder_identity(*inputs.nas); !same) {
      result.status = std::move(same);
      return result;
    }
  }
  auto moves = NoReplaceMoves::open(inputs.destination);
  if (!moves) {
    result.status = commit_failure(moves.error());
    return result;
  }
  for (const auto &folder : group.new_folders) {
    if (Status noted = moves->note_folder(folder); !noted) {
      result.status = commit_failure(noted.error());
      return result;
    }
  }
  std::size_t moved = 0;
  for (; moved < ready; ++moved) {
    const auto &file = group.files[moved];
    if (Status done = moves->move(file.temporary_relative, file.final_relative); !done) {
      result.status = commit_failure(done.error());
      break;
    }
  }
  if (Status flushed = moves->flush(); !flushed) {
    result.status = commit_failure(flushed.error());
    return result;  // moved, but not known to be durable: not reported as committed
  }
  result.moved = moved;
  return result;
}

}  // namespace roro::transfer::copying
