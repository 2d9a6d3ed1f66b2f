#include "transfer/copy/copy_engine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "destinations/nas.hpp"
#include "platform/os_error.hpp"
#include "runtime/tasks.hpp"
#include "transfer/copy/commit_groups.hpp"
#include "transfer/copy/copy_reports.hpp"
#include "transfer/copy/file_data.hpp"
#include "transfer/copy/temporary_files.hpp"
#include "transfer/disk/numbered_copy_names.hpp"
#include "transfer/disk/relative_paths.hpp"
#include "transfer/disk/source_files.hpp"
#include "transfer/job_checks.hpp"

// How the engine keeps its promises:
// - the names chosen and the ledger's order are those of a copy made one file at a time: an item whose path is a
//   name a waiting file is about to take waits for that file's commit, a file found identical is logged after the
//   files before it are committed, and a failure commits the files written before it;
// - without the verify flag a group's commit runs beside the writing of the next files, one commit at a time,
//   landing in item order; when verifying, the read-back shares the buffer and the commit is made in line;
// - folders and files of at most kCopyBufferSize are taken in runs, many per trip to the blocking pool;
// - a file is counted, logged in the ledger and reported only after the last flush of its commit.

namespace roro::transfer::copying {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kFreeSpaceEvery = 16;
// The waiting files' temporaries hold their folders open until their commit; a group whose files
// hold this many folders is committed, so that a tree of many small folders never holds more than
// about twice this many descriptors.
constexpr std::size_t kHeldFolders = 128;
// A run of small items on the blocking pool hands back to the engine after this long, so that a
// group's age is looked at in time.
constexpr std::chrono::milliseconds kRunTime{50};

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
           (!group_.files.empty() &&
            (clock_.now() - group_.started >= kGroupAge || own_.folders_held() >= kHeldFolders));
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
    if (auto flushed = co_await blocking([&] { return flush_group(group, root_); }); !flushed) co_return flushed;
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
    auto moves = co_await blocking([&] { return move_group(group, ready, inputs_); });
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
      if (Status flushed = flush_group(group, root_); !flushed) return GroupMoves{.moved = 0, .status = std::move(flushed)};
      return move_group(group, group.files.size(), inputs_);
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

}  // namespace

}  // namespace roro::transfer::copying

namespace roro::transfer {

asio::awaitable<Status> copy_locally(const std::vector<ManifestItem> &items, const CopyEngineInputs &inputs,
                                     CopyCounters &counters) {
  copying::CopyEngine engine(inputs, counters);
  co_return co_await engine.run(items);
}

}  // namespace roro::transfer
