/*
 * Compares a receive checkpoint with what is on disk, once to count saved progress and once to
 * prove the finished files. The first pass corrects the entries as it goes: it withdraws
 * completion from files that no longer match and completes commits that were cut off after their
 * rename. The second changes nothing and fails at the first manifest file that is missing,
 * incomplete or altered. Both poll the same stop hook between items and during digests, so a long
 * read can be ended early.
 */
#include "transfer/saved_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "runtime/failure_marks.hpp"
#include "runtime/saturating.hpp"
#include "transfer/destination_file.hpp"

namespace roro::transfer {

using runtime::saturating_add;
namespace {

// One look at the hooks, counted.
std::optional<std::string> look(const VerificationHooks &hooks) {
  // A stop wins over the count, so a look that ends the work is not counted. The counter tallies
  // looks, not files: a completed entry that is read again adds two.
  if (auto stop = verification_stop(hooks)) return stop;
  if (hooks.verified_items) hooks.verified_items->fetch_add(1);
  return std::nullopt;
}

// The length of the regular file at `path`, links followed; nothing for anything else.
std::optional<std::uint64_t> regular_file_length(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Only ENOENT counts as gone; a dangling link or an unreadable folder does not, since lstat
// doesn't follow the link and other errors prove nothing.
bool is_gone(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

class SavedFileCheck {
 public:
  explicit SavedFileCheck(const VerificationHooks &hooks) : hooks_(hooks) {}

  // A completed entry whose identity still matches is trusted without a read.
  Status recheck_completed(records::ReceiveCheckpointEntry &entry) {
    // A missing file gives no length, which also differs from the size, so it loses its completion
    // here.
    if (regular_file_length(entry.final_path) != entry.size) {
      entry.completed = false;
      return {};
    }
    auto identity = read_file_identity(entry.final_path);
    if (identity == entry.identity || !entry.sha256) return {};
    auto digest = digest_of(entry.final_path, entry.size);
    // Asked before the digest is judged: a stop also makes the digest fail, and would otherwise
    // mark an intact file as incomplete.
    if (auto stop = look(hooks_)) return fail(std::move(*stop));
    if (!digest || *digest != *entry.sha256) {
      entry.completed = false;
      entry.reused = false;
      entry.identity.reset();
    } else {
      // The content is proven, so the new identity is stored and the next check can skip the read.
      entry.identity = read_file_identity(entry.final_path);
    }
    return {};
  }

  // A commit interrupted after the rename: the temporary file is gone, the final one is whole.
  void finish_interrupted_commit(records::ReceiveCheckpointEntry &entry) {
    if (!is_gone(entry.temporary_path) || regular_file_length(entry.final_path) != entry.size) return;
    if (entry.sha256) {
      auto digest = digest_of(entry.final_path, entry.size);
      // A failed, stopped or different digest leaves the entry as it was, with its commit still
      // marked as started.
      if (!digest || *digest != *entry.sha256) return;
    }
    entry.completed = true;
    entry.commit_started = false;
    entry.identity = read_file_identity(entry.final_path);
  }

  Result<std::string> digest_of(const std::string &path, std::uint64_t size) {
    // The buffer is reused from file to file; polling here asks for a stop without counting a
    // look.
    return verify_file_digest_polled(path, size, [this] { return verification_stop(hooks_); }, buffer_);
  }

 private:
  const VerificationHooks &hooks_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

Result<SavedProgress> verify_saved_files(records::ReceiveCheckpoint &checkpoint, const VerificationHooks &hooks) {
  SavedFileCheck check(hooks);
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  for (auto &[path, entry] : checkpoint.entries) {
    if (auto stop = look(hooks)) return fail(std::move(*stop));
    if (entry.completed) {
      RORO_TRY(check.recheck_completed(entry));
    } else if (entry.commit_started) {
      check.finish_interrupted_commit(entry);
    }
    // Tested again because either step above may have changed it: a file just found altered counts
    // only by its temporary file, if there is one.
    if (entry.completed) {
      files = saturating_add(files, 1);
      bytes = saturating_add(bytes, entry.size);
    } else if (auto partial = regular_file_length(entry.temporary_path)) {
      // A temporary file counts for no more than its entry's size: 140 bytes on disk for a
      // 100-byte entry add 100.
      bytes = saturating_add(bytes, std::min(entry.size, *partial));
    }
  }
  if (auto stop = look(hooks)) return fail(std::move(*stop));
  // Capped at the checkpoint's totals, so progress cannot exceed the whole.
  return SavedProgress{std::min(bytes, checkpoint.total_bytes), std::min(files, checkpoint.total_files)};
}

Status verify_committed_files(const std::map<std::string, ManifestFile> &manifest,
                              const records::ReceiveCheckpoint &checkpoint, const VerificationHooks &hooks) {
  SavedFileCheck check(hooks);
  for (const auto &[path, item] : manifest) {
    if (auto stop = look(hooks)) return fail(std::move(*stop));
    // Folders are skipped before the lookup, so they need no checkpoint entry.
    if (item.is_directory) continue;
    auto found = checkpoint.entries.find(path);
    if (found == checkpoint.entries.end()) return fail(needs_attention("Missing received file: " + path));
    const records::ReceiveCheckpointEntry &entry = found->second;
    RORO_TRY(check_destination_file(entry.final_path));
    // Size is compared three ways, manifest against checkpoint and against disk, before any costly
    // read.
    if (!entry.completed || entry.size != item.size || regular_file_length(entry.final_path) != item.size) {
      return fail(needs_attention("Not all files are committed: " + path));
    }
    // Without a recorded digest, the completed flag and the sizes are the whole proof.
    if (!entry.sha256) continue;
    auto digest = check.digest_of(entry.final_path, item.size);
    // A read failure or a stop keeps its own text and is not reported as a checksum mismatch.
    if (!digest) return fail(digest.error());
    if (*digest != *entry.sha256) {
      return fail(needs_attention("Saved file failed checksum verification: " + path +
                                  ". Its contents changed on disk."));
    }
  }
  return {};
}

}  // namespace roro::transfer
