#include "transfer/copy/copy_engine.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "destinations/nas.hpp"
#include "ledger/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "records/status.hpp"
#include "runtime/tasks.hpp"
#include "runtime/time.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/disk/free_names.hpp"
#include "transfer/disk/relative_paths.hpp"
#include "transfer/disk/safe_renames.hpp"
#include "transfer/disk/source_files.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/heartbeat.hpp"
#include "transfer/job_checks.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kNasIdentityPeriod{1};
constexpr std::uint64_t kFreeSpaceEvery = 16;

// Written files wait for their commit in groups: one flush makes a whole group's data durable, then
// the group is moved onto its final names and each folder that gained a name is flushed once. A
// group is committed when it holds this many files, this many bytes not yet flushed, or is this
// old.
constexpr std::size_t kGroupFiles = 4096;
constexpr std::uint64_t kGroupUnflushedBytes = std::uint64_t(64) << 20;
constexpr std::chrono::seconds kGroupAge{1};
// A file this large is flushed on its own as soon as it is written.
constexpr std::uint64_t kOwnFlushSize = std::uint64_t(8) << 20;
constexpr std::uint64_t kWritebackStep = std::uint64_t(8) << 20;
// A run of small items on the blocking pool hands back to the engine after this long, so that a
// group's age is looked at in time.
constexpr std::chrono::milliseconds kRunTime{50};

std::string path_text(const fs::path &path) { return ledger::utf8_or_replaced(path.native()); }

// ---- the temporary files of this engine -----------------------------------------------------

// The temporaries this engine created and has not committed; whatever ends the engine, they go.
class OwnTemporaries {
 public:
  OwnTemporaries() = default;
  OwnTemporaries(const OwnTemporaries &) = delete;
  OwnTemporaries &operator=(const OwnTemporaries &) = delete;
  ~OwnTemporaries() {
    for (const auto &path : paths_) ::unlink(path.c_str());
  }
  void add(const fs::path &path) { paths_.insert(path.native()); }
  void forget(const fs::path &path) { paths_.erase(path.native()); }
  // Removes it now (a failed check); a failure to remove is not the item's failure.
  void remove(const fs::path &path) {
    ::unlink(path.c_str());
    forget(path);
  }

 private:
  std::unordered_set<std::string> paths_;
};

Result<std::string> temporary_name() {
  auto uuid = platform::uuid_v4();
  if (!uuid) return fail(uuid.error());
  return std::string(kCopyTemporaryPrefix) + *uuid + std::string(kCopyTemporarySuffix);
}

// ---- progress -----------------------------------------------------------------------------------

records::TransferProgress progress_of(const ProgressSubject &subject, std::string_view status, std::string current,
                                      const CopyCounters &counters, std::string message) {
  return records::TransferProgress{.job_id = subject.job_id,
                                   .direction = subject.direction,
                                   .status = std::string(status),
                                   .source_name = subject.source_name,
                                   .peer_name = subject.peer_name,
                                   .current_file = std::move(current),
                                   .bytes_done = counters.bytes_copied,
                                   .total_bytes = subject.total_bytes,
                                   .files_done = counters.files_copied,
                                   .total_files = subject.total_files,
                                   .message = std::move(message)};
}

// What a comparison hash reports while it runs: "Checking" with the item and the counters.
struct HeartbeatContext {
  std::shared_ptr<runtime::EventSink> events;
  const ProgressSubject *subject = nullptr;
  std::string current_file;
  CopyCounters counters;
};

asio::awaitable<Result<std::string>> hash_with_heartbeat(const fs::path &path, std::uint64_t expected_size,
                                                         const state::JobControl &control,
                                                         const HeartbeatContext &context);

std::int64_t ledger_now(const CopyEngineInputs &inputs) {
  auto seconds = inputs.events->runtime()->clock().unix_seconds();
  return seconds < 0 ? 0 : seconds;
}

// ---- one file's data, on the blocking pool ------------------------------------------------------

bool same_version(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string source_changed_text(const fs::path &source) {
  return std::string(kAttentionPrefix) + "Source changed during transfer: " + path_text(source) +
         ". Retry with a stable source.";
}

// Reads until `wanted` bytes (at most the buffer's size) are in or the file ends; 0 only at its end.
Result<std::size_t> read_full(int fd, std::vector<std::uint8_t> &buffer, std::size_t wanted) {
  wanted = std::min(wanted, buffer.size());
  std::size_t filled = 0;
  while (filled < wanted) {
    ssize_t got = ::read(fd, buffer.data() + filled, wanted - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_os_error_text());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// One file between opening and commit.
struct FileCopy {
  const ManifestItem &item;
  fs::path temporary;
  std::string temporary_relative;
  std::string final_relative;
  fs::path final_path;
  platform::FileDescriptor source;
  platform::FileDescriptor written;
  struct stat source_before {};
  platform::Sha256 hash;
  std::uint64_t bytes_written = 0;
  std::uint64_t writeback_started = 0;  // bytes whose write to the device has been asked for
  runtime::SteadyTime last_identity_check{};
  std::string digest;
};

Status open_copy(FileCopy &copy, OwnTemporaries &own) {
  auto opened = open_regular_file(copy.item.source_path, {.flags = O_RDONLY, .follow_final_link = true});
  if (!opened) return fail(opened.error());
  int source = opened->get();
  copy.source = std::move(*opened);
  if (::fstat(source, &copy.source_before) != 0) return fail(platform::last_os_error_text());
  if (copy.item.size > kCopyBufferSize) (void)::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto written =
      open_regular_file(copy.temporary, {.flags = O_WRONLY | O_CREAT | O_TRUNC, .failure = "Could not write"});
  if (!written) return fail(written.error());
  copy.written = std::move(*written);
  own.add(copy.temporary);
  return {};
}

// What the job's control cells say now; paused is reported, not waited for.
enum class Pump { finished, paused };

std::optional<std::string> copy_stop(const state::JobControl &control, const std::stop_token &stop) {
  if (control.connection_disabled->load()) return retryable_error(kConnectionDisabledText);
  if (control.cancelled->load() || stop.stop_requested()) return std::string(kTransferCancelled);
  return std::nullopt;
}

// A file flushed on its own has its data sent to the device while it is written, so that the sync
// at its end waits only for the last part. A hint: the sync alone makes the data durable.
void start_writeback(FileCopy &copy) {
  if (copy.item.size < kOwnFlushSize || copy.bytes_written - copy.writeback_started < kWritebackStep) return;
  (void)::sync_file_range(copy.written.get(), static_cast<off_t>(copy.writeback_started),
                          static_cast<off_t>(copy.bytes_written - copy.writeback_started), SYNC_FILE_RANGE_WRITE);
  copy.writeback_started = copy.bytes_written;
}

// Hashes the chunks handed to it, in order, on a thread of its own, while the caller reads and
// writes the next chunk into another buffer. At most one chunk waits; it is hashed before the
// next is taken, and all are hashed when the object is gone.
class HashBeside {
 public:
  explicit HashBeside(platform::Sha256 &hash) : hash_(hash), thread_([this] { hash_chunks(); }) {}
  HashBeside(const HashBeside &) = delete;
  HashBeside &operator=(const HashBeside &) = delete;
  ~HashBeside() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Waits until the chunk handed over before is hashed: its buffer may then be filled again.
  void hash(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !waiting_; });
    waiting_ = bytes;
    changed_.notify_all();
  }

 private:
  void hash_chunks() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return waiting_ || closing_; });
      if (!waiting_) return;
      std::string_view bytes = *waiting_;
      lock.unlock();
      hash_.update(bytes);
      lock.lock();
      waiting_.reset();
      changed_.notify_all();
    }
  }

  platform::Sha256 &hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string_view> waiting_;
  bool closing_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

// Streams the source into the temporary file until the source ends or, when `obey_pause`, the job
// is paused. A source that still has the size the walk saw is read up to that size: whatever it
// gains later changes its identity, which seal_copy compares; any other is read to its end.
// With a `second` buffer, the hash of each chunk runs beside the reading and writing of the next.
Result<Pump> pump_data(FileCopy &copy, const CopyEngineInputs &inputs, CopyCounters &counters,
                       std::vector<std::uint8_t> &first, std::vector<std::uint8_t> *second, runtime::Clock &clock,
                       const std::stop_token &stop, bool obey_pause) {
  const bool sized = static_cast<std::uint64_t>(copy.source_before.st_size) == copy.item.size;
  std::optional<HashBeside> beside;
  if (second != nullptr) beside.emplace(copy.hash);
  std::vector<std::uint8_t> *buffers[] = {&first, second};
  int current = 0;
  while (true) {
    auto &buffer = *buffers[current];
    if (auto text = copy_stop(inputs.control, stop)) return fail(std::move(*text));
    if (obey_pause && inputs.control.paused->load()) return Pump::paused;
    if (sized && copy.bytes_written == copy.item.size) return Pump::finished;
    if (inputs.nas && clock.now() - copy.last_identity_check >= kNasIdentityPeriod) {
      RORO_TRY(destinations::verify_saved_folder_identity(*inputs.nas));
      copy.last_identity_check = clock.now();
    }
    std::size_t wanted = buffer.size();
    if (sized) wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, copy.item.size - copy.bytes_written));
    auto got = read_full(copy.source.get(), buffer, wanted);
    if (!got) return fail(file_failure_text("Could not read", copy.item.source_path, got.error()));
    if (*got == 0) return Pump::finished;
    std::string_view bytes(reinterpret_cast<const char *>(buffer.data()), *got);
    if (auto wrote = platform::write_all(copy.written, bytes); !wrote) {
      return fail(file_failure_text("Could not write", copy.final_path, wrote.error()));
    }
    if (beside) {
      beside->hash(bytes);
      current ^= 1;
    } else {
      copy.hash.update(bytes);
    }
    copy.bytes_written += *got;
    start_writeback(copy);
    counters.bytes_copied += *got;
    inputs.progress->record_moved(counters.bytes_copied, counters.files_copied, *got);
    if (*got < wanted) return Pump::finished;  // a regular file ends at its first short read
  }
}

std::string not_durable_text(const ManifestItem &item, const std::string &why) {
  return "Could not make " + item.relative_path + " durable before commit: " + why;
}

// The sync (unless the file's group is flushed as a whole), the length and source checks, the copy
// digest.
Status seal_copy(FileCopy &copy, const CopyEngineInputs &inputs, OwnTemporaries &own, bool own_flush) {
  if (own_flush) {
    if (::fdatasync(copy.written.get()) != 0) {
      return fail(not_durable_text(copy.item, platform::last_os_error_text()));
    }
    // The data is on the device now; dropping the clean pages makes the read-back fetch it from
    // there.
    if (inputs.verify) (void)::posix_fadvise(copy.written.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  RORO_TRY(copy.written.close());
  if (copy.bytes_written != copy.item.size) {
    own.remove(copy.temporary);
    return fail(copy.item.relative_path + " failed size verification");
  }
  struct stat after {};
  struct stat at_path {};
  bool unchanged = ::fstat(copy.source.get(), &after) == 0 && same_version(copy.source_before, after) &&
                   ::stat(copy.item.source_path.c_str(), &at_path) == 0 && same_version(copy.source_before, at_path);
  (void)copy.source.close();
  if (!unchanged) {
    own.remove(copy.temporary);
    return fail(source_changed_text(copy.item.source_path));
  }
  auto digest = copy.hash.finish();
  if (!digest) return fail(digest.error());
  copy.digest = platform::to_hex(*digest);
  return {};
}

Status read_back(const fs::path &temporary, const std::string &copy_digest, const ManifestItem &item,
                 const CopyEngineInputs &inputs, std::vector<std::uint8_t> &buffer, OwnTemporaries &own) {
  // The temporary is opened again by its name: on a replaced NAS volume that name leads elsewhere.
  if (inputs.nas) RORO_TRY(destinations::verify_saved_folder_identity(*inputs.nas));
  auto opened = open_regular_file(temporary, {.flags = O_RDONLY});
  if (!opened) return fail(opened.error());
  platform::FileDescriptor file = std::move(*opened);
  int fd = file.get();
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  platform::Sha256 hash;
  while (true) {
    auto got = read_full(fd, buffer, buffer.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    hash.update(platform::ByteView(buffer.data(), *got));
  }
  (void)file.close();
  auto digest = hash.finish();
  if (!digest) return fail(digest.error());
  if (platform::to_hex(*digest) != copy_digest) {
    own.remove(temporary);
    return fail(item.relative_path + " failed destination re-read verification");
  }
  return {};
}

Error commit_failure(const std::string &why) {
  std::string text(kAttentionPrefix);
  text += "Cannot safely commit file: ";
  text += why;
  text += ". Existing data was not replaced.";
  return fail(std::move(text));
}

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

// A file written, sealed and waiting for its group's commit.
struct StagedFile {
  const ManifestItem *item = nullptr;
  fs::path temporary;
  fs::path final_path;
  std::string temporary_relative;
  std::string final_relative;
  std::string digest;
  bool flushed = false;  // synced on its own; else the group's flush covers it
};

// What the next commit makes durable and visible, in item order.
struct CommitGroup {
  std::vector<StagedFile> files;
  std::unordered_set<std::string> finals;  // their final names, relative to the destination
  std::vector<std::string> new_folders;    // folders (relative) that gained a created folder
  std::uint64_t unflushed_bytes = 0;
  runtime::SteadyTime started{};

  bool empty() const { return files.empty() && new_folders.empty(); }
};

struct GroupMoves {
  std::size_t moved = 0;  // committed, in order: moved and flushed
  Status status;
};

// ---- the engine ---------------------------------------------------------------------------------

class CopyEngine {
 public:
  CopyEngine(const CopyEngineInputs &inputs, CopyCounters &counters)
      : inputs_(inputs), counters_(counters), runtime_(*inputs.events->runtime()), clock_(runtime_.clock()) {}

  asio::awaitable<Status> run(const std::vector<ManifestItem> &items) {
    emit_transfer_progress(*inputs_.events, progress_of(inputs_.subject, records::kProgressTransferring, "Preparing",
                                                        counters_, "Copying locally with safe temporary files"));
    co_await runtime_.blocking([&] { open_destination(); });
    // The scope holds a group's commit while the next files are written, and waits for it however
    // the engine ends.
    co_return co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Status> {
      scope_ = &scope;
      co_return co_await copy_items(items);
    });
  }

 private:
  template <class F>
  auto blocking(F work) {
    return runtime_.blocking(std::move(work));
  }

  asio::awaitable<Status> copy_items(const std::vector<ManifestItem> &items) {
    for (std::size_t next = 0; next < items.size();) {
      // A run of folders and small files in one trip to the blocking pool; the engine's own steps
      // for an item no run could take.
      auto ran = co_await blocking([&](std::stop_token stop) { return copy_run(items, next, stop); });
      Status done;
      if (!ran) {
        done = fail(ran.error());
      } else if (*ran > 0) {
        next += *ran;
        if (group_due()) done = co_await start_commit();
      } else if (group_due()) {
        done = co_await start_commit();
      } else {
        done = co_await copy_item(items[next]);
        ++next;
      }
      if (!done) {
        // The files written before this item are committed first, as one by one they would be.
        Status committed = co_await commit_group();
        co_return committed ? done : committed;
      }
    }
    co_return co_await commit_group();
  }

  void open_destination() {
    if (inputs_.nas) return;  // every NAS file is flushed on its own
    auto root = platform::open_folder(inputs_.destination);
    struct stat info {};
    if (!root || ::fstat(root->get(), &info) != 0 || !flushes_as_a_whole(root->get())) return;
    root_ = std::move(*root);
    root_device_ = info.st_dev;
  }

  std::string relative_text(const fs::path &path) const {
    return path.lexically_relative(inputs_.destination).generic_string();
  }

  // Whether a file waiting for its commit, or one being committed, is about to take the name.
  bool name_waiting(const std::string &relative) const {
    return group_.finals.contains(relative) || (in_flight_ && in_flight_->group->finals.contains(relative));
  }

  std::size_t files_waiting() const { return group_.files.size() + (in_flight_ ? in_flight_->group->files.size() : 0); }

  // Whether the item's path, or a folder on it, is a name that a waiting file is about to take.
  bool touches_waiting(const ManifestItem &item) const {
    if (files_waiting() == 0) return false;
    auto target = check_destination_path_safe(inputs_.destination, item.relative_path);
    if (!target) return false;  // refused by the item's own checks
    std::string prefix;
    for (const auto &name : target->lexically_relative(inputs_.destination)) {
      if (!prefix.empty()) prefix += '/';
      prefix += name.native();
      if (name_waiting(prefix)) return true;
    }
    return false;
  }

  bool group_due() const {
    return group_.files.size() >= kGroupFiles || group_.unflushed_bytes >= kGroupUnflushedBytes ||
           (!group_.files.empty() && clock_.now() - group_.started >= kGroupAge);
  }

  asio::awaitable<Status> copy_item(const ManifestItem &item) {
    if (inputs_.control.paused->load() || touches_waiting(item)) {
      if (auto committed = co_await commit_group(); !committed) co_return committed;
    }
    if (auto held = co_await wait_while_paused(clock_, inputs_.control); !held) co_return held;
    auto target = co_await blocking([&] { return item_target(item); });
    if (!target) co_return fail(target.error());
    if (item.is_directory) co_return Status{};
    if (inputs_.policy == records::ConflictPolicy::skip_identical) {
      auto identical = co_await found_identical(item, *target);
      if (!identical) co_return fail(identical.error());
      if (*identical) co_return Status{};
    }
    co_return co_await copy_file(item, *target);
  }

  // The checks every item passes before its data moves, and a folder item's creation; the target.
  Result<fs::path> item_target(const ManifestItem &item) {
    if (inputs_.nas) RORO_TRY(destinations::verify_saved_folder_identity(*inputs_.nas));
    RORO_TRY(check_existing_destination_entry(*inputs_.checker, preflight_entry(item)));
    // Files written and waiting for their commit count as finished here.
    if ((counters_.files_copied + files_waiting()) % kFreeSpaceEvery == 0) {
      std::uint64_t left = inputs_.subject.total_bytes > counters_.bytes_copied
                               ? inputs_.subject.total_bytes - counters_.bytes_copied
                               : 0;
      RORO_TRY(check_free_space(inputs_.destination, left));
    }
    auto safe = check_destination_path_safe(inputs_.destination, item.relative_path);
    if (safe && item.is_directory) RORO_TRY(make_folder(*safe));
    return safe;
  }

  // Copies the items from `first` on, one after another on the blocking pool, as copy_item would,
  // while each is a folder or a file that fits the buffer and none needs the engine's own steps: a
  // pause or a stop, a name a waiting file is about to take, a due commit, a same-size file to
  // compare, or the run's time being up. Answers how many items it finished (0: none could be).
  Result<std::size_t> copy_run(const std::vector<ManifestItem> &items, std::size_t first, const std::stop_token &stop) {
    const auto started = clock_.now();
    const auto &control = inputs_.control;
    std::size_t at = first;
    for (; at < items.size(); ++at) {
      const auto &item = items[at];
      if (!item.is_directory && item.size > kCopyBufferSize) break;
      if (control.paused->load() || control.cancelled->load() || control.connection_disabled->load()) break;
      if (stop.stop_requested() || group_due() || touches_waiting(item)) break;
      if (at > first && clock_.now() - started >= kRunTime) break;
      auto target = item_target(item);
      if (!target) return fail(target.error());
      if (item.is_directory) continue;
      if (inputs_.policy == records::ConflictPolicy::skip_identical && same_size_file(*target, item.size)) break;
      FileCopy copy{.item = item};
      auto prepared = prepare_copy(copy, *target);
      if (!prepared) return fail(prepared.error());
      if (*prepared == Prepared::name_waiting) break;
      // The pause was looked at before this item, and its data is one buffer: no later check is due.
      bool flushed = false;
      auto pumped = write_and_seal(copy, flushed, stop, false);
      if (!pumped) return fail(pumped.error());
      stage(copy, flushed);
    }
    return at - first;
  }

  // Creates the folder and its missing parents. Outside a NAS the folders that gained one are
  // flushed with the next commit, before any file below them is reported.
  Status make_folder(const fs::path &folder) {
    if (inputs_.nas) return destinations::resolve_nas_subfolder(*inputs_.nas, folder);
    std::vector<fs::path> missing;  // deepest first
    fs::path wanted = folder.lexically_normal();
    if (!wanted.has_filename()) wanted = wanted.parent_path();
    for (fs::path at = wanted; !at.empty(); at = at.parent_path()) {
      struct stat info {};
      if (::stat(at.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
          return fail(file_failure_text("Could not create folder", at, platform::os_error_text(ENOTDIR)));
        }
        break;
      }
      if (errno != ENOENT) {
        return fail(file_failure_text("Could not create folder", at, platform::last_os_error_text()));
      }
      missing.push_back(at);
      if (at == at.root_path() || at == inputs_.destination) break;
    }
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
      if (::mkdir(made->c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(file_failure_text("Could not create folder", *made, platform::last_os_error_text()));
      }
      group_.new_folders.push_back(relative_text(made->parent_path()));
    }
    return {};
  }

  static bool same_size_file(const fs::path &target, std::uint64_t size) {
    struct stat info {};
    return ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) == size;
  }

  asio::awaitable<Result<bool>> found_identical(const ManifestItem &item, const fs::path &target) {
    bool same_size = co_await blocking([&] { return same_size_file(target, item.size); });
    if (!same_size) co_return false;
    auto context = heartbeat_context(item);
    // The target has the item's size here.
    auto source = co_await hash_with_heartbeat(item.source_path, item.size, inputs_.control, context);
    if (!source) co_return fail(source.error());
    auto existing = co_await hash_with_heartbeat(target, item.size, inputs_.control, context);
    if (!existing) co_return fail(existing.error());
    if (*source != *existing) co_return false;
    // The files before this one are recorded first.
    if (auto committed = co_await commit_group(); !committed) co_return fail(committed.error());
    counters_.bytes_copied += item.size;
    counters_.reused_bytes += item.size;
    counters_.files_copied += 1;
    counters_.reused_files += 1;
    append_ledger_entry(*inputs_.ledger, records::LedgerEntry{.path = item.relative_path,
                                                              .size = item.size,
                                                              .sha256 = *source,
                                                              .outcome = "AlreadyIdentical",
                                                              .local_path = path_text(target),
                                                              .at = ledger_now(inputs_)});
    co_return true;
  }

  HeartbeatContext heartbeat_context(const ManifestItem &item) const {
    return HeartbeatContext{inputs_.events, &inputs_.subject, item.relative_path, counters_};
  }

  enum class Prepared { opened, name_waiting };

  // Final name, parent folder, temporary name and both files open. A final name that a waiting file
  // is about to take is left for after that file's commit.
  Result<Prepared> prepare_copy(FileCopy &copy, const fs::path &target) {
    copy.final_path = next_free_copy_path(target);
    copy.final_relative = relative_text(copy.final_path);
    if (name_waiting(copy.final_relative)) return Prepared::name_waiting;
    fs::path parent = copy.final_path.parent_path();
    RORO_TRY(make_folder(parent));
    auto name = temporary_name();
    if (!name) return fail(name.error());
    copy.temporary = parent / *name;
    copy.temporary_relative = relative_text(copy.temporary);
    RORO_TRY(open_copy(copy, own_));
    copy.last_identity_check = clock_.now();
    inputs_.progress->set_detail(copy.item.relative_path, std::string(records::kProgressTransferring),
                                 "Writing locally");
    return Prepared::opened;
  }

  // Whether the file is flushed on its own rather than by its group's flush.
  bool own_flush(const FileCopy &copy) const {
    if (!root_.is_open() || copy.item.size >= kOwnFlushSize) return true;
    struct stat info {};
    return ::fstat(copy.written.get(), &info) != 0 || info.st_dev != root_device_;
  }

  // Streams the data and seals the file once its source ends; stops early when the job is paused.
  Result<Pump> write_and_seal(FileCopy &copy, bool &flushed, const std::stop_token &stop, bool obey_pause) {
    std::vector<std::uint8_t> *second = nullptr;
    if (copy.item.size >= kOwnFlushSize) {
      if (second_buffer_.empty()) second_buffer_.resize(kCopyBufferSize);
      second = &second_buffer_;
    }
    auto pumped = pump_data(copy, inputs_, counters_, buffer_, second, clock_, stop, obey_pause);
    if (!pumped || *pumped == Pump::paused) return pumped;
    inputs_.progress->flush();
    flushed = own_flush(copy);
    RORO_TRY(seal_copy(copy, inputs_, own_, flushed));
    return Pump::finished;
  }

  asio::awaitable<Status> copy_file(const ManifestItem &item, const fs::path &target) {
    FileCopy copy{.item = item};
    bool flushed = false;
    Pump pump = Pump::paused;
    while (true) {
      // Name, open and data in one step: a small file needs no other trip to the blocking pool.
      auto step = co_await blocking([&](std::stop_token stop) -> Result<std::optional<Pump>> {
        auto prepared = prepare_copy(copy, target);
        if (!prepared) return fail(prepared.error());
        if (*prepared == Prepared::name_waiting) return std::optional<Pump>();
        auto pumped = write_and_seal(copy, flushed, stop, true);
        if (!pumped) return fail(pumped.error());
        return std::optional<Pump>(*pumped);
      });
      if (!step) co_return fail(step.error());
      if (*step) {
        pump = **step;
        break;
      }
      // The final name is one a waiting file is about to take: commit that file, then choose again.
      if (auto committed = co_await commit_group(); !committed) co_return committed;
    }
    while (pump == Pump::paused) {
      if (auto committed = co_await commit_group(); !committed) co_return committed;
      if (auto held = co_await wait_while_paused(clock_, inputs_.control); !held) co_return held;
      auto pumped = co_await blocking([&](std::stop_token stop) { return write_and_seal(copy, flushed, stop, true); });
      if (!pumped) co_return fail(pumped.error());
      pump = *pumped;
    }
    stage(copy, flushed);
    if (group_due()) co_return co_await start_commit();
    co_return Status{};
  }

  // A sealed file joins the group that waits for the next commit.
  void stage(FileCopy &copy, bool flushed) {
    if (group_.files.empty()) group_.started = clock_.now();
    if (!flushed) group_.unflushed_bytes += copy.item.size;
    group_.finals.insert(copy.final_relative);
    group_.files.push_back(StagedFile{.item = &copy.item,
                                      .temporary = std::move(copy.temporary),
                                      .final_path = std::move(copy.final_path),
                                      .temporary_relative = std::move(copy.temporary_relative),
                                      .final_relative = std::move(copy.final_relative),
                                      .digest = std::move(copy.digest),
                                      .flushed = flushed});
  }

  // Makes the waiting files durable, reads them back when verifying, moves them onto their final
  // names, flushes those folders, and only then counts and records them, in item order. A failure
  // commits the files before the one that failed.
  asio::awaitable<Status> commit_group() {
    if (auto landed = co_await land_in_flight(); !landed) co_return landed;
    if (group_.empty()) co_return Status{};
    CommitGroup group = std::exchange(group_, CommitGroup{});
    if (auto flushed = co_await blocking([&] { return flush_group(group); }); !flushed) co_return flushed;
    std::size_t ready = group.files.size();
    Status failure;
    if (inputs_.verify) {
      for (std::size_t i = 0; i < group.files.size(); ++i) {
        auto &file = group.files[i];
        emit_transfer_progress(*inputs_.events,
                               progress_of(inputs_.subject, records::kProgressChecking, file.item->relative_path,
                                           counters_, "Re-reading the durable destination before commit"));
        failure = co_await blocking(
            [&] { return read_back(file.temporary, file.digest, *file.item, inputs_, buffer_, own_); });
        if (!failure) {
          ready = i;
          break;
        }
      }
    }
    auto moves = co_await blocking([&] { return move_group(group, ready); });
    if (Status recorded = record_commit(group, moves); !recorded) co_return recorded;
    co_return failure;
  }

  // Starts the commit of the waiting files beside the writing of the next ones, once the commit
  // before it has landed. When verifying, the read-back shares the buffer: the commit is made here.
  asio::awaitable<Status> start_commit() {
    if (inputs_.verify || scope_ == nullptr) co_return co_await commit_group();
    if (auto landed = co_await land_in_flight(); !landed) co_return landed;
    if (group_.empty()) co_return Status{};
    auto group = std::make_unique<CommitGroup>(std::exchange(group_, CommitGroup{}));
    auto moves = scope_->spawn(runtime_.executor(), flush_and_move(*group));
    in_flight_.emplace(InFlight{std::move(group), std::move(moves)});
    co_return Status{};
  }

  // Touches nothing but the group, which stays where it is until the commit has landed.
  asio::awaitable<GroupMoves> flush_and_move(const CommitGroup &group) {
    co_return co_await blocking([&] {
      if (Status flushed = flush_group(group); !flushed) return GroupMoves{.moved = 0, .status = std::move(flushed)};
      return move_group(group, group.files.size());
    });
  }

  // Waits for the commit started last, then counts and records what it committed.
  asio::awaitable<Status> land_in_flight() {
    if (!in_flight_) co_return Status{};
    auto moves = co_await in_flight_->moves.join();
    InFlight landed = std::move(*in_flight_);
    in_flight_.reset();
    if (!moves) co_return fail(std::string("The commit ended before it answered"));
    co_return record_commit(*landed.group, *moves);
  }

  // Counts the committed files, in item order, and gives each its ledger line.
  Status record_commit(const CommitGroup &group, const GroupMoves &moves) {
    for (std::size_t i = 0; i < moves.moved; ++i) {
      const auto &file = group.files[i];
      own_.forget(file.temporary);
      counters_.files_copied += 1;
      append_ledger_entry(*inputs_.ledger, records::LedgerEntry{.path = file.item->relative_path,
                                                                .size = file.item->size,
                                                                .sha256 = file.digest,
                                                                .outcome = "Transferred",
                                                                .local_path = path_text(file.final_path),
                                                                .at = ledger_now(inputs_)});
    }
    inputs_.progress->record_moved(counters_.bytes_copied, counters_.files_copied, 0);
    return moves.status;
  }

  Status flush_group(const CommitGroup &group) {
    auto unflushed =
        std::find_if(group.files.begin(), group.files.end(), [](const auto &file) { return !file.flushed; });
    if (unflushed == group.files.end()) return {};
    if (::syncfs(root_.get()) != 0) return fail(not_durable_text(*unflushed->item, platform::last_os_error_text()));
    return {};
  }

  GroupMoves move_group(const CommitGroup &group, std::size_t ready) {
    GroupMoves result;
    if (inputs_.nas) {
      if (Status same = destinations::verify_saved_folder_identity(*inputs_.nas); !same) {
        result.status = std::move(same);
        return result;
      }
    }
    auto moves = NoReplaceMoves::open(inputs_.destination);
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
      return result;  // moved, but not known to be durable: not reported as
                      // committed
    }
    result.moved = moved;
    return result;
  }

  const CopyEngineInputs &inputs_;
  CopyCounters &counters_;
  runtime::Runtime &runtime_;
  runtime::Clock &clock_;
  OwnTemporaries own_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kCopyBufferSize, 0);
  std::vector<std::uint8_t> second_buffer_;  // made for the first file of kOwnFlushSize or more
  platform::FileDescriptor root_;            // open only where the group's flush is one syncfs
  dev_t root_device_ = 0;
  CommitGroup group_;
  // A commit running beside the copy: its group and its answer.
  struct InFlight {
    std::unique_ptr<CommitGroup> group;
    runtime::JoinHandle<GroupMoves> moves;
  };
  std::optional<InFlight> in_flight_;
  runtime::TaskScope *scope_ = nullptr;
};

// ---- the comparison hash ------------------------------------------------------------------------

asio::awaitable<Result<std::string>> hash_on_pool(runtime::Runtime &runtime, fs::path path, std::uint64_t size,
                                                  state::JobControl control, state::SharedFlag stop) {
  // Named, and capturing only references into this frame, which outlives the work.
  auto hash = [&] {
    ConnectionWatch watch{control.connection_disabled.get(), stop.get()};
    return verify_file_digest(path, size, &watch, *control.cancelled);
  };
  co_return co_await runtime.blocking(hash);
}

// The SHA-256 of `path` (exactly `expected_size` bytes, unchanged while read), hashed on the
// blocking pool, with a "Checking" event at once and every second while it runs. A cancel of the
// job ends it with "Transfer cancelled"; leaving it early stops the hash at its next read.
asio::awaitable<Result<std::string>> hash_with_heartbeat(const fs::path &path, std::uint64_t expected_size,
                                                         const state::JobControl &control,
                                                         const HeartbeatContext &context) {
  auto &runtime = *context.events->runtime();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  co_return co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Result<std::string>> {
    // Raised however the wait ends, before the scope waits for the hash: it then ends at its next read.
    struct RaiseOnExit {
      state::SharedFlag flag;
      ~RaiseOnExit() { flag->store(true); }
    } raise{stop};
    auto hash = scope.spawn(runtime.executor(), hash_on_pool(runtime, path, expected_size, control, stop));
    auto join = [&hash] { return hash.join(); };
    auto beat = [&context](std::int64_t seconds) -> asio::awaitable<Status> {
      emit_transfer_progress(*context.events, progress_of(*context.subject, records::kProgressChecking,
                                                          context.current_file, context.counters,
                                                          digest_heartbeat_text(seconds)));
      co_return Status{};
    };
    auto ended = co_await await_with_heartbeat(runtime.clock(), join, beat);
    if (!ended) co_return std::move(ended).take_error();
    if (!*ended) co_return fail("The comparison hash ended before it answered");
    co_return std::move(**ended);
  });
}

}  // namespace

bool is_copy_temporary_name(std::string_view name) {
  return name.starts_with(kCopyTemporaryPrefix) && name.ends_with(kCopyTemporarySuffix);
}

asio::awaitable<Status> copy_locally(const std::vector<ManifestItem> &items, const CopyEngineInputs &inputs,
                                     CopyCounters &counters) {
  CopyEngine engine(inputs, counters);
  co_return co_await engine.run(items);
}

}  // namespace roro::transfer
