#include "transfer/selection/source_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "destinations/disk.hpp"
#include "platform/file_probes.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "transfer/disk/source_files.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/selection/scan_stop.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string not_readable(const fs::path &path) {
  return needs_attention(path.string() + " is not a readable file or folder. Restore it or select the source again.");
}

std::string cannot_read(const fs::path &path, int error_number) {
  return needs_attention("Cannot read source " + path.string() + ": " + platform::os_error_text(error_number) +
                         ". Check permissions or make cloud-only files available locally.");
}

std::string walker_error(const fs::path &path, int error_number) {
  return "IO error for operation on " + path.string() + ": " + platform::os_error_text(error_number);
}

// The text for what the readability probe of a file found: `shown` is the file's path as the
// user sees it, `relative` its place in the selection.
Result<std::uint64_t> probe_outcome(const platform::FileProbe &probe, const fs::path &shown,
                                    std::string_view relative) {
  if (probe.open_error != 0) return fail(cannot_read(shown, probe.open_error));
  if (probe.stat_error != 0) {
    return fail("Could not inspect " + std::string(relative) + ": " + platform::os_error_text(probe.stat_error));
  }
  if (!probe.regular) return fail(not_readable(shown));
  return probe.size;
}

// The readability probe of one file by its path: the open file itself tells its kind and size.
Result<std::uint64_t> probe_file(const fs::path &path, std::string_view relative) {
  const char *name = path.c_str();
  platform::FileProbe probe;
  platform::probe_files_at(AT_FDCWD, {&name, 1}, {&probe, 1});
  return probe_outcome(probe, path, relative);
}

// The last name of the path, ignoring trailing separators and "."; none for a root or "..".
std::optional<fs::path> usable_name(const fs::path &path) {
  std::optional<fs::path> last;
  for (const auto &part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || last->has_root_directory()) return std::nullopt;
  return last;
}

// Names as shown: plain ASCII is its own text, anything else goes through the Unicode repair.
std::string shown_name(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return destinations::display_text(name);
  }
  return std::string(name);
}

// A few threads that take the per-entry work of one folder at a time (building the entries' paths
// and texts, probing files), a run of entries at a time, beside the walking thread. The walk still handles the entries one by
// one in listing order with these results, so its items, texts and first failure are the same
// as those of a walk that probes as it goes; only the opens overlap. Threads start with the
// first folder big enough to share and end with the walk.
class ProbeCrew {
 public:
  ProbeCrew() = default;
  ProbeCrew(const ProbeCrew &) = delete;
  ProbeCrew &operator=(const ProbeCrew &) = delete;
  ~ProbeCrew() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    for (auto &thread : threads_) thread.join();
  }

  // Runs work(i) for every i below count, on the crew and the caller; returns once all have run.
  void run(std::size_t count, const std::function<void(std::size_t)> &work) {
    if (count < kShareFrom) {
      for (std::size_t i = 0; i < count; ++i) work(i);
      return;
    }
    if (threads_.empty()) start();
    {
      std::lock_guard lock(mutex_);
      work_ = &work;
      count_ = count;
      next_ = 0;
      finished_ = 0;
      ++batch_;
    }
    wake_.notify_all();
    take_share();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_ == count_ && active_ == 0; });
    work_ = nullptr;
  }

 private:
  static constexpr std::size_t kShareFrom = 2;  // runs of entries

  void start() {
    unsigned helpers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1;
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
  }

  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return closing_ || batch_ != seen; });
      if (closing_) return;
      seen = batch_;
      lock.unlock();
      take_share();
      lock.lock();
    }
  }

  // Takes entries of the current batch until none is left. A batch ends only once every taker
  // has left it, so no taker of an old batch ever sees the next one's indices.
  void take_share() {
    const std::function<void(std::size_t)> *work;
    std::size_t count;
    {
      std::lock_guard lock(mutex_);
      if (work_ == nullptr) return;
      work = work_;
      count = count_;
      ++active_;
    }
    std::size_t ran = 0;
    while (true) {
      std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) break;
      (*work)(i);
      ++ran;
    }
    std::lock_guard lock(mutex_);
    finished_ += ran;
    --active_;
    if (finished_ == count_ && active_ == 0) done_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  bool closing_ = false;
  std::uint64_t batch_ = 0;
  const std::function<void(std::size_t)> *work_ = nullptr;
  std::size_t count_ = 0;
  std::size_t finished_ = 0;
  unsigned active_ = 0;  // takers inside the current batch
  std::atomic<std::size_t> next_{0};
};

struct CloseListing {
  void operator()(DIR *listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, CloseListing>;
// Shared by a folder's scan and the scans ahead of its subfolders, which open them through it.
using SharedListing = std::shared_ptr<DIR>;

// One listed entry, prepared (on the crew or ahead of the walk) before the walk handles it.
struct AheadScan;
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  fs::path path;
  std::string relative;
  std::optional<std::string> inspect_error;  // the kind could not be read
  Result<std::uint64_t> probed = std::uint64_t{0};  // files only
  std::shared_ptr<AheadScan> ahead;  // folders only, once the walk reached their parent
};

// A folder listed and its entries prepared. The folder stays open while its entries are handled.
struct FolderScan {
  SharedListing listing;
  std::optional<std::string> failure;  // opening or listing the folder failed; the walk's text
  int listing_error = 0;               // reading the listing stopped early; reported after its entries
  std::vector<Entry> entries;
};

// The scan of one subfolder, made by a thread of ScanAhead or by the walk itself when it gets
// there first. Its inputs are fixed when it is planned; the state is guarded by the pool's lock.
struct AheadScan {
  enum class State { waiting, running, done };
  SharedListing parent;
  std::string name;
  fs::path path;
  std::string relative;
  const ScanControls *controls = nullptr;
  State state = State::waiting;
  bool submitted = false;  // handed to the threads ahead; walking thread only
  bool taken = false;      // the walk took its scan; walking thread only
  FolderScan result;
};

// Runs work(i) for every i below count, on one thread or several; returns once all have run.
using Spread = std::function<void(std::size_t count, const std::function<void(std::size_t)> &work)>;

// Prepares a run of at most kProbeBatch entries of one folder, probing its files together. Runs on
// any thread: reads only the folder and these entries.
void prepare_entries(int dir, const fs::path &folder, const std::string &relative, std::span<Entry> entries) {
  std::array<const char *, platform::kProbeBatch> names{};
  std::array<Entry *, platform::kProbeBatch> files{};
  std::size_t count = 0;
  for (Entry &entry : entries) {
    entry.path = folder / entry.name;
    entry.relative = relative + "/" + shown_name(entry.name);
    if (entry.type == DT_UNKNOWN) {  // some file systems leave the kind to a stat
      struct stat info {};
      if (::fstatat(dir, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.inspect_error = "Could not inspect " + entry.relative + ": " + platform::last_os_error_text();
        continue;
      }
      entry.type = static_cast<unsigned char>(IFTODT(info.st_mode));
    }
    if (entry.type != DT_REG) continue;
    names[count] = entry.name.c_str();
    files[count] = &entry;
    ++count;
  }
  std::array<platform::FileProbe, platform::kProbeBatch> probes{};
  platform::probe_files_at(dir, std::span(names.data(), count), std::span(probes.data(), count));
  for (std::size_t i = 0; i < count; ++i) {
    files[i]->probed = probe_outcome(probes[i], files[i]->path, files[i]->relative);
  }
}

// Lists the open folder and prepares every entry; runs on any thread.
FolderScan scan_folder(platform::FileDescriptor folder, const fs::path &path, const std::string &relative,
                       const Spread &spread, const ScanControls *controls) {
  FolderScan scan;
  DIR *opened = ::fdopendir(folder.get());
  if (opened == nullptr) {
    scan.failure = walker_error(path, errno);
    return scan;
  }
  folder.release();  // the listing owns it now
  scan.listing = SharedListing(opened, CloseListing{});
  while (true) {
    errno = 0;
    const dirent *entry = ::readdir(opened);
    if (entry == nullptr) {
      scan.listing_error = errno;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (scan.entries.size() % kListedBetweenLooks == 0 && (scan.failure = scan_stop_text(controls))) return scan;
    scan.entries.push_back(Entry{.name = std::string(name), .type = entry->d_type});
  }
  const int dir = ::dirfd(opened);
  const std::size_t runs = (scan.entries.size() + platform::kProbeBatch - 1) / platform::kProbeBatch;
  spread(runs, [&](std::size_t run) {
    if (scan_stop_text(controls)) return;
    const std::size_t first = run * platform::kProbeBatch;
    const std::size_t count = std::min(platform::kProbeBatch, scan.entries.size() - first);
    prepare_entries(dir, path, relative, std::span(scan.entries).subspan(first, count));
  });
  scan.failure = scan_stop_text(controls);
  return scan;
}

// Opens the subfolder through its parent's listing, as the walk would on reaching it.
void run_ahead_scan(AheadScan &job, const Spread &spread) {
  int fd = ::openat(::dirfd(job.parent.get()), job.name.c_str(), kFolderFlags);
  if (fd < 0) {
    job.result.failure = walker_error(job.path, errno);
  } else {
    job.result = scan_folder(platform::FileDescriptor(fd), job.path, job.relative, spread, job.controls);
  }
  job.parent.reset();
}

// Threads that scan subfolders ahead of the walk, so that listing and probing the next folders
// overlap with handling the current one. The walk still takes each folder's scan in walk order,
// and makes any scan that no thread has started yet itself, so its items, texts and first failure
// are those of a walk that scans each folder on reaching it; scans ahead only read. Threads start
// with the first scan handed over and end with the walk.
class ScanAhead {
 public:
  ScanAhead() = default;
  ScanAhead(const ScanAhead &) = delete;
  ScanAhead &operator=(const ScanAhead &) = delete;
  ~ScanAhead() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      queue_.clear();
    }
    stop_ = true;  // a scan under way drops the probes it has not made
    wake_.notify_all();
    for (auto &thread : threads_) thread.join();
  }

  void submit(std::shared_ptr<AheadScan> job) {
    if (threads_.empty()) start();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // The job's scan, made here with `spread` when no thread has started it.
  FolderScan take(AheadScan &job, const Spread &spread) {
    std::unique_lock lock(mutex_);
    if (job.state == AheadScan::State::waiting) {
      job.state = AheadScan::State::running;
      lock.unlock();
      run_ahead_scan(job, spread);
      lock.lock();
      job.state = AheadScan::State::done;
    } else {
      awaited_ = &job;
      done_.wait(lock, [&] { return job.state == AheadScan::State::done; });
      awaited_ = nullptr;
    }
    return std::move(job.result);
  }

 private:
  void start() {
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 5u) - 1;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }

  void serve() {
    const Spread one_by_one = [this](std::size_t count, const std::function<void(std::size_t)> &work) {
      for (std::size_t i = 0; i < count && !stop_.load(std::memory_order_relaxed); ++i) work(i);
    };
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      std::shared_ptr<AheadScan> job = std::move(queue_.front());
      queue_.pop_front();
      if (job->state != AheadScan::State::waiting) continue;  // the walk got there first
      job->state = AheadScan::State::running;
      lock.unlock();
      run_ahead_scan(*job, one_by_one);
      lock.lock();
      job->state = AheadScan::State::done;
      if (job.get() == awaited_) done_.notify_one();  // only the walk waits, and for one scan
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<AheadScan>> queue_;
  const AheadScan *awaited_ = nullptr;  // the scan the walk waits for
  std::vector<std::thread> threads_;
  bool closing_ = false;
  std::atomic<bool> stop_{false};
};

bool raised(const std::shared_ptr<const std::atomic<bool>> &flag) { return flag && flag->load(); }

bool lies_inside(const std::string &target, const std::string &root) {
  if (root == "/") return true;
  return target.starts_with(root) && (target.size() == root.size() || target[root.size()] == '/');
}

std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lowered(text);
    for (char &c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

class Walker {
 public:
  explicit Walker(const ScanControls *controls) : controls_(controls) {}

  Status walk_selected(const std::string &text) {
    RORO_TRY(look_at_controls());
    fs::path path(text);
    auto name = usable_name(path);
    if (!name) return fail(path.string() + " has no usable name");
    std::string root_name = destinations::display_text(*name);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(not_readable(path));
    if (S_ISREG(info.st_mode)) return add_selected_file(path, std::move(root_name));
    if (S_ISDIR(info.st_mode)) return walk_selected_folder(path, std::move(root_name));
    return fail(not_a_regular_file_text(path, special_file_kind(info.st_mode).value_or("special file")));
  }

  SourceWalk take() && { return std::move(walk_); }

 private:
  Status look_at_controls() {
    if (controls_ == nullptr) return {};
    if (raised(controls_->connection_revoked)) return fail(retryable_error(kConnectionDisabledText));
    if (raised(controls_->cancelled) || raised(controls_->stop)) return fail(std::string(kTransferCancelled));
    if (controls_->scanned_items) controls_->scanned_items->fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  Status add_selected_file(const fs::path &path, std::string root_name) {
    fs::path source = path;
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      auto target = platform::canonical_path(path);
      if (!target) return fail(target.error());
      source = std::move(*target);
    }
    auto size = probe_file(source, root_name);
    if (!size) return fail(size.error());
    walk_.items.push_back({std::move(source), std::move(root_name), *size, false});
    return {};
  }

  Status walk_selected_folder(const fs::path &path, std::string root_name) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) return fail("Could not resolve " + path.string() + ": " + canonical.error());
    canonical_root_ = canonical->native();
    RORO_TRY(look_at_controls());  // the folder is the first entry of its own walk
    struct stat own {};
    bool linked = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    // Follows a selected link on purpose: the user chose what it leads to.
    platform::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) return fail(walker_error(path, errno));
    if (linked) {
      walk_.skipped_links.push_back(root_name + " · linked folder");
    } else {
      walk_.items.push_back({path, root_name, 0, true});
    }
    return walk_folder(std::move(folder), path, root_name);
  }

  Status walk_folder(platform::FileDescriptor folder, const fs::path &path, const std::string &relative) {
    return walk_scan(scan_folder(std::move(folder), path, relative, on_crew_, controls_), path);
  }

  Status walk_scan(FolderScan scan, const fs::path &path) {
    if (scan.failure) return fail(std::move(*scan.failure));
    plan_ahead(scan.listing, scan.entries);
    for (auto &entry : scan.entries) {
      RORO_TRY(look_at_controls());
      RORO_TRY(handle_entry(entry));
    }
    if (scan.listing_error != 0) return fail(walker_error(path, scan.listing_error));
    return {};
  }

  // Plans a scan for every subfolder of a folder the walk just reached, and hands the next ones in
  // walk order to the threads ahead. The plan is a stack: the folder entered next lies on top.
  void plan_ahead(const SharedListing &listing, std::vector<Entry> &entries) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      if (entry->type != DT_DIR || entry->inspect_error) continue;
      auto job = std::make_shared<AheadScan>();
      job->parent = listing;
      job->name = entry->name;
      job->path = entry->path;
      job->relative = entry->relative;
      job->controls = controls_;
      entry->ahead = job;
      planned_.push_back(std::move(job));
    }
    hand_over();
  }

  // At most kLookahead scans are handed over and not yet taken: each holds its folder open.
  void hand_over() {
    while (in_flight_ < kLookahead && !planned_.empty()) {
      std::shared_ptr<AheadScan> job = std::move(planned_.back());
      planned_.pop_back();
      if (job->taken) continue;
      job->submitted = true;
      ++in_flight_;
      ahead_.submit(std::move(job));
    }
  }

  FolderScan take_scan(AheadScan &job) {
    job.taken = true;
    if (job.submitted) --in_flight_;
    FolderScan scan = ahead_.take(job, on_crew_);
    hand_over();
    return scan;
  }

  Status handle_entry(Entry &entry) {
    if (entry.inspect_error) return fail(std::move(*entry.inspect_error));
    switch (entry.type) {
      case DT_LNK:
        return handle_link(entry.path, std::move(entry.relative));
      case DT_DIR: {
        FolderScan scan = take_scan(*entry.ahead);
        entry.ahead.reset();
        if (scan.failure) return fail(std::move(*scan.failure));
        walk_.items.push_back({entry.path, entry.relative, 0, true});
        return walk_scan(std::move(scan), entry.path);
      }
      case DT_REG: {
        if (!entry.probed) return fail(entry.probed.error());
        walk_.items.push_back({std::move(entry.path), std::move(entry.relative), *entry.probed, false});
        return {};
      }
      default:  // pipe, socket, device
        return fail(
            not_a_regular_file_text(entry.path, special_file_kind(DTTOIF(entry.type)).value_or("special file")));
    }
  }

  Status handle_link(const fs::path &path, std::string relative) {
    auto target = platform::canonical_path(path);
    if (!target) return skip(relative + " · broken link (" + target.error() + ")");
    if (!lies_inside(target->native(), canonical_root_)) {
      return skip(relative + " · target is outside the selected folder");
    }
    struct stat info {};
    if (::lstat(target->c_str(), &info) != 0) {
      return fail(link_target_error(relative, platform::last_os_error_text()));
    }
    if (S_ISDIR(info.st_mode)) return skip(relative + " · linked folder");
    // A link (after canonical resolution only through a race), pipe or device: nothing to read.
    if (!S_ISREG(info.st_mode)) return skip(relative + " · unsupported link target");
    auto size = probe_file(*target, relative);
    if (!size) return fail(size.error());
    ++walk_.linked_file_count;
    walk_.items.push_back({std::move(*target), std::move(relative), *size, false});
    return {};
  }

  Status skip(std::string text) {
    walk_.skipped_links.push_back(std::move(text));
    return {};
  }

  static constexpr std::size_t kLookahead = 64;

  const ScanControls *controls_;
  ProbeCrew crew_;
  const Spread on_crew_ = [this](std::size_t count, const std::function<void(std::size_t)> &work) {
    crew_.run(count, work);
  };
  SourceWalk walk_;
  // Declared after everything a scan ahead uses, so that its threads end first.
  std::vector<std::shared_ptr<AheadScan>> planned_;
  std::size_t in_flight_ = 0;
  ScanAhead ahead_;
  std::string canonical_root_;  // of the selected folder being walked
};

// The walk in full:
// - Items come in walk order: the selected paths in the order given; below a selected folder the folder itself first,
//   then depth first, each folder before its contents, the entries of a folder in the order the file system lists
//   them. Relative paths begin with the selected item's own name and join names with "/"; a name that is not
//   well-formed UTF-8 is shown with U+FFFD in the relative path while the source path keeps the bytes on disk.
// - Every file item is a regular file that could be opened for reading at the moment it was seen. Opening never
//   blocks: a pipe, socket or device file (selected or found in a folder) ends the walk with "Pre-transfer checks need
//   attention: {path} is not a readable file or folder. Restore it or select the source again.", as does a selected
//   path that is missing.
// - Links inside a selected folder are never walked into. A link to a regular file inside the same selected folder
//   becomes a file item under the link's own relative path, read from the target's canonical path, and counts in
//   linked_file_count; every other link is left out with one skipped text: "{relative} · broken link ({error})",
//   "{relative} · target is outside the selected folder", "{relative} · linked folder", "{relative} · unsupported
//   link target".
// - A selected link to a regular file counts as an ordinary file under the link's name, read from the canonical
//   target, so a file item's source path is never a link and the digest step cannot refuse it later. A selected link
//   to a folder is walked; it adds "{name} · linked folder" and no item of its own.
// - The first failure ends the walk and nothing partial is returned. Failures marked with the attention prefix wait
//   for the user; the walk never changes anything on disk.
Result<SourceWalk> walk(const std::vector<std::string> &selection, const ScanControls *controls) {
  Walker walker(controls);
  for (const auto &text : selection) RORO_TRY(walker.walk_selected(text));
  return std::move(walker).take();
}

}  // namespace

std::shared_ptr<std::atomic<bool>> new_shared_flag() { return std::make_shared<std::atomic<bool>>(false); }

Result<SourceWalk> walk_source_selection(const std::vector<std::string> &selection) {
  return walk(selection, nullptr);
}

Result<SourceWalk> scan_source_selection(const std::vector<std::string> &selection, const ScanControls &controls) {
  return walk(selection, &controls);
}

Result<records::SendPreview> preview_send_selection(const std::vector<std::string> &selection) {
  auto walked = walk_source_selection(selection);
  if (!walked) return fail(walked.error());
  records::SendPreview preview;
  preview.source_name = selection_source_name(selection);
  for (const auto &item : walked->items) {
    if (item.is_directory) continue;
    ++preview.file_count;
    preview.total_bytes += item.size;
  }
  preview.sensitive_files = sensitive_source_files(walked->items);
  preview.linked_file_count = walked->linked_file_count;
  preview.skipped_links = std::move(walked->skipped_links);
  return preview;
}

bool is_sensitive_source_name(std::string_view name) {
  const std::string lowered = lower_case(name);
  return lowered == ".env" || lowered.starts_with(".env.") || lowered == ".npmrc" || lowered == "id_rsa" ||
         lowered.ends_with(".pem") || lowered.ends_with(".key") || lowered.find("private_key") != std::string::npos;
}

std::vector<std::string> sensitive_source_files(const std::vector<ManifestItem> &items) {
  std::vector<std::string> found;
  for (const auto &item : items) {
    if (item.is_directory) continue;
    fs::path name = item.source_path.filename();
    if (name.empty()) continue;
    std::string_view own = std::string_view(item.relative_path).substr(item.relative_path.rfind('/') + 1);
    if (is_sensitive_source_name(destinations::display_text(name)) || is_sensitive_source_name(own)) {
      found.push_back(item.relative_path);
    }
  }
  return found;
}

std::string selection_source_name(const std::vector<std::string> &selection) {
  if (selection.size() != 1) return std::to_string(selection.size()) + " selected items";
  auto name = usable_name(fs::path(selection.front()));
  return name ? destinations::display_text(*name) : std::string("Selected items");
}

Status open_source_file(const std::filesystem::path &path) {
  auto size = probe_file(path, path.string());
  if (!size) return fail(size.error());
  return {};
}

}  // namespace roro::transfer
