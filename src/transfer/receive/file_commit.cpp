#include "transfer/receive/file_commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/os_error.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/disk/numbered_copy_names.hpp"
#include "transfer/disk/safe_renames.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/file_slot.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using records::ConflictChoice;
using records::ReceiveCheckpointEntry;

std::string beneath(const std::string &folder, const fs::path &file) {
  return folder.empty() ? file.filename().string() : folder + "/" + file.filename().string();
}

// Carries out the decision on disk; the entry already records it with commit_started.
Status move_into_place(ReceiveContext &receive, const std::string &folder, const ReceiveCheckpointEntry &entry,
                       ConflictChoice choice) {
  const fs::path &root = receive.checkpoint.receive_root;
  std::string from = beneath(folder, entry.temporary_path);
  std::string to = beneath(folder, entry.final_path);
  switch (choice) {
    case ConflictChoice::keep_both: return rename_without_replacing(root, from, to);
    case ConflictChoice::replace: return rename_replacing(root, from, to);
    case ConflictChoice::keep_existing: return remove_receive_temporary(root, entry.temporary_path);
  }
  return {};
}

}  // namespace

Status sync_data(const platform::FileDescriptor &file) {
  if (::fsync(file.get()) != 0) return fail(platform::last_os_error_text());
  return {};
}

// A file that needs no review goes to its final name, or the next free numbered name. The sync of
// its data, the save of the commit's start, the move with its flushes and the save of the finished
// entry run in that order, in the task or in one trip to the pool that the task waits for.
asio::awaitable<CommitOutcome> commit_received_file(ReceiveContext &receive, ReceiveFolders &folders,
                                                    const std::string &path, const VerifiedFile &file) {
  auto commit = [&]() -> CommitOutcome {
    if (Status synced = sync_data(file.data); !synced) return CommitOutcome{synced.error(), {}};
    auto &entry = receive.checkpoint.entries.at(path);
    auto refused = [](const std::string &why) { return CommitOutcome{std::nullopt, fail(unsafe_commit_text(why))}; };
    auto folder = folders.folder(file.folder);
    if (!folder) return refused(folder.error());
    // The final name is looked at in its open folder; only a taken one needs the numbered names.
    std::string final_name = name_of(entry.final_path);
    struct stat taken {};
    if (::fstatat((*folder)->get(), final_name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
      const fs::path numbered = next_free_copy_path(fs::path(entry.final_path));
      entry.final_path = numbered.string();
      final_name = numbered.filename().string();
    }
    entry.commit_started = true;
    entry.sha256 = file.digest;
    if (Status saved_entry = save_checkpoint(receive, path); !saved_entry)
      return CommitOutcome{std::nullopt, saved_entry};
    // The data was synced above: the move flushes only the folder, and answers the file's identity.
    auto moved = rename_in_folder(**folder, file.folder, name_of(file.temporary_path), final_name, file.held);
    if (!moved) return refused(moved.error());
    entry.completed = true;
    entry.commit_started = false;
    entry.identity = identity_record(*moved);
    return CommitOutcome{std::nullopt, save_checkpoint(receive, path)};
  };
  if (file.in_task) co_return commit();
  co_return co_await receive.runtime.blocking(std::move(commit));
}

Status commit_reviewed_file(ReceiveContext &receive, const std::string &path, ReceiveCheckpointEntry &entry,
                            const std::string &folder, ConflictChoice choice, const std::string &existing_digest,
                            bool decision_recorded) {
  if (!decision_recorded) {
    fs::path target = entry.final_path;
    if (choice == ConflictChoice::keep_both) target = next_free_copy_path(target);
    entry.final_path = target.string();
    entry.commit_started = true;
    entry.commit_choice = choice;
    // What the user agreed to replace, by its proven digest (and its identity, the cheap first look): a resumed
    // replace goes on only while the existing file still holds these bytes.
    if (choice == ConflictChoice::replace) {
      entry.identity = read_file_identity(entry.final_path);
      entry.existing_sha256 = existing_digest;
    }
    if (choice == ConflictChoice::keep_existing) {
      entry.sha256 = existing_digest;
      entry.kept_existing = true;
    }
    RORO_TRY(save_checkpoint(receive, path));
  }
  if (choice == ConflictChoice::keep_existing) {
    entry.completed = true;
    RORO_TRY(save_checkpoint(receive, path));
  }
  RORO_TRY(move_into_place(receive, folder, entry, choice));

  entry.completed = true;
  entry.commit_started = false;
  entry.needs_review = false;
  entry.commit_choice.reset();
  entry.existing_sha256.reset();
  entry.identity = read_file_identity(entry.final_path);
  return save_checkpoint(receive, path);
}

Status keep_identical_file(ReceiveContext &receive, const std::string &path, ReceiveCheckpointEntry &entry) {
  RORO_TRY(remove_receive_temporary(receive.checkpoint.receive_root, entry.temporary_path));
  entry.completed = true;
  entry.reused = true;
  entry.identity = read_file_identity(entry.final_path);
  return save_checkpoint(receive, path);
}

bool kept_as_identical(const ReceiveCheckpointEntry &entry) {
  return entry.completed && entry.reused && entry.needs_review && !entry.kept_existing;
}

}  // namespace roro::transfer
