/*
 * Copies manifest items one by one into a destination folder, with the disk work on a blocking
 * pool. A file is streamed into a temporary beside its final name while its SHA-256 is taken, then
 * synced, checked against manifest and source, read back if asked, and renamed into place without
 * replacing anything. FileCopy carries one file's state through these steps, so a paused stream
 * can resume. Counters, buffer and the list of temporaries are shared between items, which works
 * because each step is awaited before the next starts. The first failure ends the run.
 */
#include "transfer/copy_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
#include "transfer/copy_paths.hpp"
#include "transfer/digests.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/job_checks.hpp"
#include "transfer/relative_paths.hpp"
#include "transfer/safe_renames.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kNasIdentityPeriod{1};
constexpr std::chrono::seconds kHeartbeatPeriod{1};
// Counted in finished files: space is checked while files_copied is 0, 16, 32 and so on.
constexpr std::uint64_t kFreeSpaceEvery = 16;

std::string path_text(const fs::path &path) { return ledger::utf8_or_replaced(path.native()); }

// ---- the temporary files of this engine -----------------------------------------------------

// The temporaries this engine created and has not committed; whatever ends the engine, they go.
class OwnTemporaries {
 public:
  OwnTemporaries() = default;
  // A copy would unlink the same paths from its own destructor, perhaps while the original is
  // still writing them.
  OwnTemporaries(const OwnTemporaries &) = delete;
  OwnTemporaries &operator=(const OwnTemporaries &) = delete;
  ~OwnTemporaries() {
    for (const auto &path : paths_) ::unlink(path.c_str());
  }
  void add(fs::path path) { paths_.push_back(std::move(path)); }
  void forget(const fs::path &path) { std::erase(paths_, path); }
  // Removes it now (a failed check); a failure to remove is not the item's failure.
  void remove(const fs::path &path) {
    ::unlink(path.c_str());
    // Dropped from the list so that the destructor does not unlink the name a second time.
    forget(path);
  }

 private:
  std::vector<fs::path> paths_;
};

// Prefix, fresh UUID, suffix: the shape that is_copy_temporary_name recognises, so the two must
// change together.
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

std::int64_t ledger_now(const CopyEngineInputs &inputs) {
  auto seconds = inputs.events->runtime()->clock().unix_seconds();
  // A clock set before 1970 gives a negative second, which goes into the ledger as 0.
  return seconds < 0 ? 0 : seconds;
}

// ---- one file's data, on the blocking pool ------------------------------------------------------

bool same_version(const struct stat &a, const struct stat &b) {
  // A file replaced by another shows in the device or inode, a rewrite in place in the size or the
  // nanosecond modification time.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string source_changed_text(const fs::path &source) {
  return std::string(kAttentionPrefix) + "Source changed during transfer: " + path_text(source) +
         ". Retry with a stable source.";
}

// Reads until the buffer is full or the file ends; 0 only at its end.
Result<std::size_t> read_full(int fd, std::vector<std::uint8_t> &buffer) {
  // With a buffer of 8 bytes, a file of 10 gives 8 and then 2, and a file of 16 gives 8, 8 and
  // then 0. Callers rely on this: less than a full buffer means the end was reached.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      // A signal arrived before anything was read, so the file offset has not moved and the same
      // read can be repeated.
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
  // A reference into the caller's item list, which must outlive the copy.
  const ManifestItem &item;
  fs::path temporary;
  // Both relative names are taken from the destination folder, because the commit renames within
  // that folder and not by absolute path.
  std::string temporary_relative;
  std::string final_relative;
  fs::path final_path;
  platform::FileDescriptor source;
  platform::FileDescriptor written;
  // Taken before the first read; seal_copy compares it with the source after the last one.
  struct stat source_before {};
  platform::Sha256 hash;
  std::uint64_t bytes_written = 0;
  runtime::SteadyTime last_identity_check{};
  // Hex SHA-256 of the bytes read from the source. It is empty until seal_copy fills it; read_back
  // compares against it and the ledger entry records it.
  std::string digest;
};

Status open_copy(FileCopy &copy, OwnTemporaries &own) {
  // The source is opened and examined first, so an unreadable source fails before a temporary
  // exists.
  int source = ::open(copy.item.source_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return fail(platform::last_os_error_text());
  copy.source = platform::FileDescriptor(source);
  if (::fstat(source, &copy.source_before) != 0) return fail(platform::last_os_error_text());
  (void)::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
  // O_NOFOLLOW makes the open fail if a symbolic link stands at the temporary name, instead of
  // writing through it.
  int written = ::open(copy.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (written < 0) return fail(platform::last_os_error_text());
  copy.written = platform::FileDescriptor(written);
  // Registered as soon as it exists and before any data goes in; from here on, an exit without a
  // commit leaves its removal to the list.
  own.add(copy.temporary);
  return {};
}

// What the job's control cells say now; paused is reported, not waited for.
enum class Pump { finished, paused };

std::optional<std::string> copy_stop(const state::JobControl &control, const std::stop_token &stop) {
  // Tested before cancellation: when both are set, the job ends with the retryable text and not as
  // cancelled.
  if (control.connection_disabled->load()) return retryable_error(kConnectionDisabledText);
  if (control.cancelled->load() || stop.stop_requested()) return std::string(kTransferCancelled);
  return std::nullopt;
}

// Streams the source into the temporary file until the source ends or the job is paused.
Result<Pump> pump_data(FileCopy &copy, const CopyEngineInputs &inputs, CopyCounters &counters,
                       std::vector<std::uint8_t> &buffer, runtime::Clock &clock, const std::stop_token &stop) {
  while (true) {
    // Polled once per buffer, so a stop takes effect after at most one more read and write. It
    // comes before the pause test, so a job that is both paused and cancelled ends here.
    if (auto text = copy_stop(inputs.control, stop)) return fail(std::move(*text));
    if (inputs.control.paused->load()) return Pump::paused;
    // Writes go through the open descriptor, but the commit goes by name, so a replaced volume is
    // worth noticing early. After a pause longer than the period, the check runs before the next
    // write.
    if (inputs.nas && clock.now() - copy.last_identity_check >= kNasIdentityPeriod) {
      RORO_TRY(destinations::verify_saved_folder_identity(*inputs.nas));
      copy.last_identity_check = clock.now();
    }
    auto got = read_full(copy.source.get(), buffer);
    if (!got) return fail(got.error());
    // Reached by an empty file, or by one whose size is an exact multiple of the buffer.
    if (*got == 0) return Pump::finished;
    std::string_view bytes(reinterpret_cast<const char *>(buffer.data()), *got);
    RORO_TRY(platform::write_all(copy.written, bytes));
    // The hash covers the bytes as read from the source, which is what lets read_back detect a
    // difference on the destination.
    copy.hash.update(bytes);
    copy.bytes_written += *got;
    // Counts for the whole job, while bytes_written above is for this file and is later compared
    // with the manifest size.
    counters.bytes_copied += *got;
    inputs.progress->record_moved(counters.bytes_copied, counters.files_copied, *got);
    if (*got < buffer.size()) return Pump::finished;  // a regular file ends at its first short read
  }
}

// Sync, the length and source checks, the copy digest.
Status seal_copy(FileCopy &copy, const CopyEngineInputs &inputs, OwnTemporaries &own) {
  // The sync comes before the rename, so the final name does not appear for data that may still be
  // lost in a power cut.
  if (::fdatasync(copy.written.get()) != 0) {
    return fail("Could not make " + copy.item.relative_path + " durable before commit: " +
                platform::last_os_error_text());
  }
  // The data is on the device now; dropping the clean pages makes the read-back fetch it from there.
  if (inputs.verify) (void)::posix_fadvise(copy.written.get(), 0, 0, POSIX_FADV_DONTNEED);
  // Closed here and not by the destructor, because a close can report a write error that must stop
  // the commit.
  RORO_TRY(copy.written.close());
  // The manifest size is the reference: a file listed with 10 bytes that delivered 12, or 8, is
  // refused.
  if (copy.bytes_written != copy.item.size) {
    own.remove(copy.temporary);
    return fail(copy.item.relative_path + " failed size verification");
  }
  struct stat after {};
  struct stat at_path {};
  // Two looks are needed. The open descriptor shows writes to the file that was read; the path
  // shows whether another file has taken its name, which the descriptor cannot see. Either
  // difference, or a failed stat, counts as changed.
  bool unchanged = ::fstat(copy.source.get(), &after) == 0 && same_version(copy.source_before, after) &&
                   ::stat(copy.item.source_path.c_str(), &at_path) == 0 && same_version(copy.source_before, at_path);
  (void)copy.source.close();
  if (!unchanged) {
    own.remove(copy.temporary);
    return fail(source_changed_text(copy.item.source_path));
  }
  // Finished after the last update and once per file; the hash is not fed again after this.
  auto digest = copy.hash.finish();
  if (!digest) return fail(digest.error());
  copy.digest = platform::to_hex(*digest);
  return {};
}

// Hashes the temporary from disk and compares it with the digest from seal_copy, so it must run
// after sealing. It reuses the streaming buffer, which is idle by then.
Status read_back(FileCopy &copy, const CopyEngineInputs &inputs, std::vector<std::uint8_t> &buffer,
                 OwnTemporaries &own) {
  // The temporary is opened again by its name: on a replaced NAS volume that name leads elsewhere.
  if (inputs.nas) RORO_TRY(destinations::verify_saved_folder_identity(*inputs.nas));
  int fd = ::open(copy.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(platform::last_os_error_text());
  platform::FileDescriptor file(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  platform::Sha256 hash;
  while (true) {
    auto got = read_full(fd, buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    hash.update(platform::ByteView(buffer.data(), *got));
  }
  (void)file.close();
  auto digest = hash.finish();
  if (!digest) return fail(digest.error());
  // The temporary still has its own name at this point, so a mismatch costs that file and leaves
  // the final name untouched.
  if (platform::to_hex(*digest) != copy.digest) {
    own.remove(copy.temporary);
    return fail(copy.item.relative_path + " failed destination re-read verification");
  }
  return {};
}

Status commit_copy(FileCopy &copy, const CopyEngineInputs &inputs, OwnTemporaries &own) {
  // Repeated right before the rename, since time has passed since the last check and the rename
  // resolves names again.
  if (inputs.nas) RORO_TRY(destinations::verify_saved_folder_identity(*inputs.nas));
  // The final name was chosen before the data was copied, so something else may have taken it
  // since. The rename then fails instead of overwriting it.
  auto moved = rename_without_replacing(inputs.destination, copy.temporary_relative, copy.final_relative);
  if (!moved) {
    std::string text(kAttentionPrefix);
    text += "Cannot safely commit file: ";
    text += moved.error();
    text += ". Existing data was not replaced.";
    return fail(std::move(text));
  }
  // Forgotten after the rename has succeeded; a failed commit keeps the entry, and the temporary
  // is removed with the engine.
  own.forget(copy.temporary);
  return {};
}

// ---- the engine ---------------------------------------------------------------------------------

class CopyEngine {
 public:
  CopyEngine(const CopyEngineInputs &inputs, CopyCounters &counters)
      : inputs_(inputs), counters_(counters), runtime_(*inputs.events->runtime()), clock_(runtime_.clock()) {}

  // Items run in list order. On a failure, the files already committed stay in place and the
  // remaining items are not started.
  asio::awaitable<Status> run(const std::vector<ManifestItem> &items) {
    emit_transfer_progress(*inputs_.events, progress_of(inputs_.subject, records::kProgressTransferring, "Preparing",
                                                        counters_, "Copying locally with safe temporary files"));
    for (const auto &item : items) {
      Status done = co_await copy_item(item);
      if (!done) co_return done;
    }
    co_return Status{};
  }

 private:
  template <class F>
  auto blocking(F work) {
    // The callers' lambdas capture locals of their coroutine by reference. That holds because each
    // call is awaited at once, which keeps the coroutine's frame alive while the work runs.
    return runtime_.blocking(std::move(work));
  }

  asio::awaitable<Status> copy_item(const ManifestItem &item) {
    // A pause between files is waited out here, before the destination is looked at, so the checks
    // below see its state after the pause.
    if (auto held = co_await wait_while_paused(clock_, inputs_.control); !held) co_return held;
    auto target = co_await blocking([&]() -> Result<fs::path> {
      if (inputs_.nas) RORO_TRY(destinations::verify_saved_folder_identity(*inputs_.nas));
      RORO_TRY(check_existing_destination_entry(*inputs_.checker, preflight_entry(item)));
      if (counters_.files_copied % kFreeSpaceEvery == 0) {
        // The subtraction is unsigned, so it is guarded: with a total of 100 and 120 bytes copied,
        // the space still needed is 0 and not a huge number.
        std::uint64_t left = inputs_.subject.total_bytes > counters_.bytes_copied
                                 ? inputs_.subject.total_bytes - counters_.bytes_copied
                                 : 0;
        RORO_TRY(check_free_space(inputs_.destination, left));
      }
      return check_destination_path_safe(inputs_.destination, item.relative_path);
    });
    if (!target) co_return fail(target.error());
    // Folders add nothing to the counters and get no ledger entry.
    if (item.is_directory) co_return co_await blocking([&] { return make_folder(*target); });
    if (inputs_.policy == records::ConflictPolicy::skip_identical) {
      auto identical = co_await found_identical(item, *target);
      if (!identical) co_return fail(identical.error());
      // Nothing is written for this item; found_identical has already counted it and entered it in
      // the ledger.
      if (*identical) co_return Status{};
    }
    co_return co_await copy_file(item, *target);
  }

  Status make_folder(const fs::path &folder) {
    if (inputs_.nas) return destinations::resolve_nas_subfolder(*inputs_.nas, folder);
    return platform::create_folders(folder);
  }

  // Compares the cheap thing first: a missing target, a non-regular one or a different size
  // answers false without reading data. Only then are both files hashed in full, the source before
  // the target.
  asio::awaitable<Result<bool>> found_identical(const ManifestItem &item, const fs::path &target) {
    struct stat info {};
    bool same_size = co_await blocking([&] {
      return ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
             static_cast<std::uint64_t>(info.st_size) == item.size;
    });
    if (!same_size) co_return false;
    auto context = heartbeat_context(item);
    auto source = co_await run_copy_heartbeat(item.source_path, static_cast<std::uint64_t>(info.st_size),
                                              inputs_.control, context);
    if (!source) co_return fail(source.error());
    auto existing = co_await run_copy_heartbeat(target, item.size, inputs_.control, context);
    if (!existing) co_return fail(existing.error());
    if (*source != *existing) co_return false;
    // Reused files count as done too, so the job's progress can reach its totals; the reused
    // counters tell them apart from copied ones.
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

  // Final name, parent folder, temporary name and both files open.
  Status prepare_copy(FileCopy &copy, const fs::path &target) {
    copy.final_path = next_free_copy_path(target);
    fs::path parent = copy.final_path.parent_path();
    // Made here even if the manifest has no entry of its own for the folder, since the temporary
    // needs it to exist.
    RORO_TRY(make_folder(parent));
    auto name = temporary_name();
    if (!name) return fail(name.error());
    // In the same folder as the final name, so the commit is a rename within one directory and not
    // a second copy.
    copy.temporary = parent / *name;
    // With the destination /d and the final path /d/a/b.txt this gives a/b.txt.
    copy.final_relative = copy.final_path.lexically_relative(inputs_.destination).generic_string();
    copy.temporary_relative = copy.temporary.lexically_relative(inputs_.destination).generic_string();
    RORO_TRY(open_copy(copy, own_));
    copy.last_identity_check = clock_.now();
    return {};
  }

  asio::awaitable<Status> copy_file(const ManifestItem &item, const fs::path &target) {
    FileCopy copy{.item = item};
    if (auto opened = co_await blocking([&] { return prepare_copy(copy, target); }); !opened) co_return opened;
    inputs_.progress->set_detail(item.relative_path, std::string(records::kProgressTransferring), "Writing locally");
    // Each round carries on where the last one stopped: file offsets, hash and byte count live in
    // the FileCopy, so nothing is read twice after a pause.
    while (true) {
      auto pumped = co_await blocking([&](std::stop_token stop) {
        return pump_data(copy, inputs_, counters_, buffer_, clock_, stop);
      });
      if (!pumped) co_return fail(pumped.error());
      if (*pumped == Pump::finished) break;
      // The wait happens in the coroutine, so a paused job does not occupy a thread of the pool.
      if (auto held = co_await wait_while_paused(clock_, inputs_.control); !held) co_return held;
    }
    inputs_.progress->flush();
    if (auto sealed = co_await blocking([&] { return seal_copy(copy, inputs_, own_); }); !sealed) co_return sealed;
    if (inputs_.verify) {
      emit_transfer_progress(*inputs_.events,
                             progress_of(inputs_.subject, records::kProgressChecking, item.relative_path, counters_,
                                         "Re-reading the durable destination before commit"));
      if (auto read = co_await blocking([&] { return read_back(copy, inputs_, buffer_, own_); }); !read) co_return read;
    }
    if (auto committed = co_await blocking([&] { return commit_copy(copy, inputs_, own_); }); !committed) {
      co_return committed;
    }
    // Counted after the commit, unlike the bytes, which were counted while streaming.
    counters_.files_copied += 1;
    append_ledger_entry(*inputs_.ledger, records::LedgerEntry{.path = item.relative_path,
                                                              .size = item.size,
                                                              .sha256 = copy.digest,
                                                              .outcome = "Transferred",
                                                              .local_path = path_text(copy.final_path),
                                                              .at = ledger_now(inputs_)});
    co_return Status{};
  }

  const CopyEngineInputs &inputs_;
  CopyCounters &counters_;
  runtime::Runtime &runtime_;
  // Initialised from runtime_, so it has to stay declared after it.
  runtime::Clock &clock_;
  // Destroyed with the engine, which is what removes an uncommitted temporary after an error or a
  // cancelled run.
  OwnTemporaries own_;
  // One allocation for the whole run; sharing it is sound as long as items are copied one at a
  // time.
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kCopyBufferSize, 0);
};

// ---- the comparison hash ------------------------------------------------------------------------

asio::awaitable<Result<std::string>> hash_on_pool(runtime::Runtime &runtime, fs::path path, std::uint64_t size,
                                                  state::JobControl control, state::SharedFlag stop) {
  // Named, and capturing only references into this frame, which outlives the work.
  auto hash = [&] {
    // The watch holds raw pointers; the shared flags behind them are kept alive by this
    // coroutine's by-value parameters.
    ConnectionWatch watch{control.connection_disabled.get(), stop.get()};
    return verify_file_digest(path, size, &watch, *control.cancelled);
  };
  co_return co_await runtime.blocking(hash);
}

}  // namespace

bool is_copy_temporary_name(std::string_view name) {
  // Looks at both ends of the name and not at the part between them, so it does not prove that a
  // UUID is there.
  return name.starts_with(kCopyTemporaryPrefix) && name.ends_with(kCopyTemporarySuffix);
}

asio::awaitable<Status> copy_locally(const std::vector<ManifestItem> &items, const CopyEngineInputs &inputs,
                                     CopyCounters &counters) {
  // Lives in this coroutine's frame and is destroyed before the caller resumes, so leftover
  // temporaries are already unlinked when the result arrives.
  CopyEngine engine(inputs, counters);
  co_return co_await engine.run(items);
}

asio::awaitable<Result<std::string>> run_copy_heartbeat(const fs::path &path, std::uint64_t expected_size,
                                                        const state::JobControl &control,
                                                        const HeartbeatContext &context) {
  auto &runtime = *context.events->runtime();
  auto &clock = runtime.clock();
  // Shared, because both the hash task and the guard below hold it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  co_return co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Result<std::string>> {
    // Raised however the wait ends, before the scope waits for the hash: it then ends at its next read.
    struct RaiseOnExit {
      state::SharedFlag flag;
      ~RaiseOnExit() { flag->store(true); }
    } raise{stop};
    auto hash = scope.spawn(runtime.executor(), hash_on_pool(runtime, path, expected_size, control, stop));
    auto started = clock.now();
    // Deadlines are counted from the start, so slow reports do not add up to a drift. The first is
    // due at once and reports 0s; a hash that ends after 2.4 seconds is returned following the
    // reports for 0, 1 and 2.
    for (std::int64_t seconds = 0;; ++seconds) {
      // Job control is not polled in this loop: a cancelled job makes the hash end with an error,
      // which arrives through the join.
      auto ended = co_await runtime::first_of(hash.join(), runtime::sleep_until(clock, started + seconds * kHeartbeatPeriod));
      if (ended.index() == 0) {
        auto &digest = std::get<0>(ended);
        // The join can come back empty, when the task ended without a result; that becomes an
        // error here and is kept apart from an error the hash itself returned.
        if (!digest) co_return fail("The comparison hash ended before it answered");
        co_return std::move(*digest);
      }
      emit_transfer_progress(*context.events,
                             progress_of(*context.subject, records::kProgressChecking, context.current_file,
                                         context.counters,
                                         "Comparing SHA-256 on disk · " + std::to_string(seconds) +
                                             "s elapsed · no payload sent"));
    }
  });
}

}  // namespace roro::transfer
