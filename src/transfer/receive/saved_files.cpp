#include "transfer/receive/saved_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/failure_marks.hpp"
#include "runtime/saturating.hpp"
#include "transfer/disk/destination_file.hpp"

namespace roro::transfer {

using runtime::saturating_add;
namespace {

// One look at the hooks, counted.
std::optional<std::string> look(const VerificationHooks &hooks) {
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

bool is_gone(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

class SavedFileCheck {
 public:
  explicit SavedFileCheck(const VerificationHooks &hooks) : hooks_(hooks) {}

  // A completed entry whose identity still matches is trusted without a read.
  Status recheck_completed(records::ReceiveCheckpointEntry &entry) {
    if (regular_file_length(entry.final_path) != entry.size) {
      entry.completed = false;
      return {};
    }
    auto identity = read_file_identity(entry.final_path);
    if (identity == entry.identity || !entry.sha256) return {};
    auto digest = digest_of(entry.final_path, entry.size);
    if (auto stop = look(hooks_)) return fail(std::move(*stop));
    if (!digest || *digest != *entry.sha256) {
      entry.completed = false;
      entry.reused = false;
      entry.identity.reset();
    } else {
      entry.identity = read_file_identity(entry.final_path);
    }
    return {};
  }

  // A commit interrupted after the rename: the temporary file is gone, the final one is whole.
  void finish_interrupted_commit(records::ReceiveCheckpointEntry &entry) {
    if (!is_gone(entry.temporary_path) || regular_file_length(entry.final_path) != entry.size) return;
    if (entry.sha256) {
      auto digest = digest_of(entry.final_path, entry.size);
      if (!digest || *digest != *entry.sha256) return;
    }
    entry.completed = true;
    entry.commit_started = false;
    entry.identity = read_file_identity(entry.final_path);
  }

  Result<std::string> digest_of(const std::string &path, std::uint64_t size) {
    return verify_file_digest(path, size, [this] { return verification_stop(hooks_); }, &buffer_);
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
    if (entry.completed) {
      files = saturating_add(files, 1);
      bytes = saturating_add(bytes, entry.size);
    } else if (auto partial = regular_file_length(entry.temporary_path)) {
      bytes = saturating_add(bytes, std::min(entry.size, *partial));
    }
  }
  if (auto stop = look(hooks)) return fail(std::move(*stop));
  return SavedProgress{std::min(bytes, checkpoint.total_bytes), std::min(files, checkpoint.total_files)};
}

namespace {

using ManifestEntry = std::pair<const std::string, ManifestFile>;

// Every check of one manifest entry, after its look at the hooks; the text that refuses it, or
// nothing. `poll` is what its digest looks at before every read.
std::optional<std::string> prove_committed(const ManifestEntry &item, const records::ReceiveCheckpoint &checkpoint,
                                           const VerificationHooks &hooks, const DigestPoll &poll,
                                           std::vector<std::uint8_t> &buffer) {
  const auto &[path, file] = item;
  if (auto stop = look(hooks)) return stop;
  if (file.is_directory) return std::nullopt;
  auto found = checkpoint.entries.find(path);
  if (found == checkpoint.entries.end()) return needs_attention("Missing received file: " + path);
  const records::ReceiveCheckpointEntry &entry = found->second;
  if (auto safe = check_destination_file(entry.final_path); !safe) return std::move(safe).take_error().message;
  if (!entry.completed || entry.size != file.size || regular_file_length(entry.final_path) != file.size) {
    return needs_attention("Not all files are committed: " + path);
  }
  if (!entry.sha256) return std::nullopt;
  auto digest = verify_file_digest(entry.final_path, file.size, poll, &buffer);
  if (!digest) return std::move(digest).take_error().message;
  if (*digest != *entry.sha256) {
    return needs_attention("Saved file failed checksum verification: " + path + ". Its contents changed on disk.");
  }
  return std::nullopt;
}

// The entries are proven by a few threads at once, each taking the next unproven entry in manifest
// order. The answer is the refusal of the first refused entry in that order, as if they had been
// proven one by one: entries after a known refusal are not started, and digests under way past it
// are abandoned at their next read.
class CommittedProof {
 public:
  CommittedProof(const std::map<std::string, ManifestFile> &manifest, const records::ReceiveCheckpoint &checkpoint,
                 const VerificationHooks &hooks)
      : checkpoint_(checkpoint), hooks_(hooks), refusals_(manifest.size()), first_refused_(manifest.size()) {
    items_.reserve(manifest.size());
    for (const auto &item : manifest) items_.push_back(&item);
  }

  Status run(std::size_t threads) {
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back([this] { prove_entries(); });
      } catch (const std::system_error &) {
        break;  // fewer helpers only take longer
      }
    }
    prove_entries();
    for (auto &helper : helpers) helper.join();
    const std::size_t first = first_refused_.load();
    if (first < refusals_.size()) return fail(std::move(*refusals_[first]));
    return {};
  }

 private:
  void prove_entries() {
    std::vector<std::uint8_t> buffer;
    for (;;) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= items_.size() || index > first_refused_.load()) return;
      DigestPoll poll = [this, index]() -> std::optional<std::string> {
        if (auto stop = verification_stop(hooks_)) return stop;
        if (first_refused_.load() < index) return std::string("An earlier file was refused");
        return std::nullopt;
      };
      auto refusal = prove_committed(*items_[index], checkpoint_, hooks_, poll, buffer);
      if (!refusal) continue;
      refusals_[index] = std::move(refusal);
      std::size_t first = first_refused_.load();
      while (index < first && !first_refused_.compare_exchange_weak(first, index)) {
      }
    }
  }

  const records::ReceiveCheckpoint &checkpoint_;
  const VerificationHooks &hooks_;
  std::vector<const ManifestEntry *> items_;
  // Each slot is written by the one thread that took its entry, and read after every thread joined.
  std::vector<std::optional<std::string>> refusals_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> first_refused_;
};

}  // namespace

Status verify_committed_files(const std::map<std::string, ManifestFile> &manifest,
                              const records::ReceiveCheckpoint &checkpoint, const VerificationHooks &hooks) {
  std::size_t digests = 0;
  for (const auto &[path, item] : manifest) {
    auto found = checkpoint.entries.find(path);
    if (!item.is_directory && found != checkpoint.entries.end() && found->second.sha256) ++digests;
  }
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(digests, std::max(1u, std::thread::hardware_concurrency())), 1, kCommittedProofThreads);
  return CommittedProof(manifest, checkpoint, hooks).run(threads);
}

}  // namespace roro::transfer
