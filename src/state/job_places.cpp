/*
 * Keeps a durable record on disk for a running job's folder, and in memory the records and folders
 * this process holds. record_job_place writes the record and hands back a JobPlace, which enters
 * both in memory and takes them out again when released. left_job_places walks the disk and leaves
 * out the records held in memory. Jobs on different threads share these sets, so they are read and
 * changed only under their mutex.
 */
#include "state/job_places.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "state/kestrel_state.hpp"
#include "state/state_file.hpp"

namespace roro::state {
namespace {

namespace fs = std::filesystem;

// The records and folders of this process's running jobs; a multiset, as two jobs may share a folder.
struct Running {
  std::mutex mutex;
  std::set<fs::path> records;
  std::multiset<fs::path> folders;
};

Running &running() {
  static Running instance;
  return instance;
}

fs::path places_folder(const fs::path &state_file) { return state_file.parent_path() / kJobPlacesFolderName; }

// `inner` is `outer` or lies below it, component by component.
bool contains(const fs::path &outer, const fs::path &inner) {
  // Whole components are compared, so "/data/in" holds "/data/in/x" but not "/data/inbox". Links
  // and ".." are not resolved.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

bool is_record_name(const std::string &name) {
  return name.size() == 36 + kJobPlaceSuffix.size() && name.ends_with(kJobPlaceSuffix) && name.front() != '.';
}

}  // namespace

JobPlace::JobPlace(fs::path record, fs::path folder) : record_(std::move(record)), folder_(std::move(folder)) {
  std::lock_guard lock(running().mutex);
  running().records.insert(record_);
  running().folders.insert(folder_);
}

// The sets in memory are keyed by path, not by object, so a move leaves them alone. Emptying
// `other.record_` keeps the source's destructor from deleting the record.
JobPlace::JobPlace(JobPlace &&other) noexcept
    : record_(std::exchange(other.record_, {})), folder_(std::exchange(other.folder_, {})) {}

JobPlace &JobPlace::operator=(JobPlace &&other) noexcept {
  if (this != &other) {
    release();
    record_ = std::exchange(other.record_, {});
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

JobPlace::~JobPlace() { release(); }

void JobPlace::release() {
  if (record_.empty()) return;
  (void)platform::remove_file(record_);
  // The file goes first: were the sets cleared before it, left_job_places could list this job's
  // record as left behind.
  std::lock_guard lock(running().mutex);
  running().records.erase(record_);
  // Erases one entry through its iterator; erasing by value would drop every equal folder and free
  // one that another job still uses.
  if (auto found = running().folders.find(folder_); found != running().folders.end()) running().folders.erase(found);
  record_.clear();
  folder_.clear();
}

Result<JobPlace> record_job_place(const KestrelState &state, const fs::path &folder) {
  return record_job_place(state.state_path, folder);
}

Result<JobPlace> record_job_place(const fs::path &state_file, const fs::path &folder) {
  if (state_file.parent_path().empty()) return fail("Application data folder is unavailable");
  const fs::path places = places_folder(state_file);
  RORO_TRY(platform::create_folders(places));
  auto uuid = platform::uuid_v4();
  if (!uuid) return fail(uuid.error());
  const fs::path record = places / (*uuid + std::string(kJobPlaceSuffix));
  RORO_TRY(write_file_synced(record, folder.string() + '\n'));
  // Made before the folder is flushed, so that a failed flush drops `place` and its record is
  // removed again.
  JobPlace place(record, folder);
  RORO_TRY(platform::sync_folder(places));
  return place;
}

std::vector<RecordedPlace> left_job_places(const KestrelState &state) {
  std::vector<RecordedPlace> left;
  std::error_code error;
  fs::directory_iterator it(places_folder(state.state_path), error);
  // A missing folder sets `error` at once and gives an empty list; an error further on ends the
  // walk with the records found so far.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path &path = it->path();
    if (!is_record_name(path.filename().string())) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    {
      std::lock_guard lock(running().mutex);
      if (running().records.contains(path)) continue;
    }
    // A record cut off while it was written names no folder: its job wrote nothing yet.
    auto bytes = read_whole_file(path);
    if (!bytes) continue;
    if (!bytes->ends_with('\n')) bytes->clear();
    if (!bytes->empty()) bytes->pop_back();
    left.push_back(RecordedPlace{path, fs::path(*bytes)});
  }
  std::sort(left.begin(), left.end(), [](const auto &a, const auto &b) { return a.record < b.record; });
  return left;
}

// Both directions are tested: with "/a/b" held, "/a" and "/a/b/c" are in use and "/a/c" is not.
bool folder_in_use(const fs::path &folder) {
  std::lock_guard lock(running().mutex);
  return std::any_of(running().folders.begin(), running().folders.end(), [&](const fs::path &held) {
    return contains(held, folder) || contains(folder, held);
  });
}

}  // namespace roro::state
