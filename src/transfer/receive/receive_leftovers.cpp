#include "transfer/receive/receive_leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fs.hpp"
#include "records/cancellations.hpp"
#include "records/status.hpp"
#include "state/job_places.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"
#include "transfer/disk/leftovers.hpp"
#include "transfer/receive/checkpoint.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;

// A journal's header line is far shorter: its texts are bounded where an offer is taken.
constexpr std::size_t kHeaderReadLimit = std::size_t(64) << 10;
constexpr std::string_view kScopedIdPrefix = "incoming-";

bool is_checkpoint_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() != 64 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ".{checkpoint name}.{36 characters}.tmp": a whole rewrite of that checkpoint cut off by a kill.
std::optional<std::string> rewritten_checkpoint_of(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kCheckpointName = 64 + 5;
  if (name.size() != 1 + kCheckpointName + 1 + 36 + kSuffix.size() || name.front() != '.' ||
      !name.ends_with(kSuffix) || name[1 + kCheckpointName] != '.') {
    return std::nullopt;
  }
  const std::string_view checkpoint = name.substr(1, kCheckpointName);
  if (!is_checkpoint_name(checkpoint)) return std::nullopt;
  return std::string(checkpoint);
}

// Rewrites that a kill cut off leave their temporaries beside the checkpoint folder's files; only
// the next load of the same checkpoint would remove them. Those old enough that no rewrite can
// still be writing them go, by the state file's own rule.
void remove_cut_off_rewrites(const state::KestrelState &state) {
  const fs::path folder = state.state_path.parent_path() / kCheckpointFolderName;
  std::set<std::string> targets;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (auto target = rewritten_checkpoint_of(it->path().filename().string())) targets.insert(std::move(*target));
  }
  for (const auto &target : targets) state::remove_stale_temporaries(folder / target);
}

struct CheckpointFile {
  fs::path path;
  std::time_t modified = 0;
};

// The plain files of the checkpoint folder that have a checkpoint's name.
std::vector<CheckpointFile> checkpoint_files(const state::KestrelState &state) {
  std::vector<CheckpointFile> files;
  std::error_code error;
  fs::directory_iterator it(state.state_path.parent_path() / kCheckpointFolderName, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    if (!is_checkpoint_name(path.filename().string())) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back(CheckpointFile{path, info.st_mtim.tv_sec});
  }
  return files;
}

std::optional<records::ReceiveCheckpoint> read_checkpoint(const fs::path &path) {
  auto bytes = state::read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto checkpoint = parse_receive_checkpoint(*bytes);
  if (!checkpoint) return std::nullopt;
  return std::move(*checkpoint);
}

// The checkpoint's first line, its journal header (or an older whole document on one line), read
// without the entries; the whole file when that line is longer than a header can be.
std::optional<records::ReceiveCheckpoint> read_header(const fs::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  platform::FileDescriptor file(fd);
  std::string line;
  char chunk[4096];
  while (line.size() < kHeaderReadLimit) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(chunk, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end + 1);
      auto header = parse_receive_checkpoint(line);
      if (!header) return std::nullopt;
      return std::move(*header);
    }
  }
  return read_checkpoint(path);
}

// Its row is gone or finished, or its sender cancelled it. A poisoned list counts as needed.
bool no_longer_needed(state::KestrelState &state, const records::ReceiveCheckpoint &checkpoint) {
  auto ended = state.persisted.with_write([&](state::PersistedState &lists) {
    if (records::is_transfer_cancelled(lists.incoming_cancellations, lists.incoming_transfer_requests, lists.schedules,
                                       checkpoint.peer_id, checkpoint.job_id))
      return true;
    const auto *row =
        state::find_directed_schedule(lists.schedules, records::kIncoming, checkpoint.job_id, checkpoint.peer_id);
    return row == nullptr || records::is_finished_schedule_status(row->status);
  });
  return ended && *ended;
}

// Discards the checkpoint and its temporaries unless a connection of its transfer is registered;
// no connection registers meanwhile. An unknown registry counts as a live connection.
bool discard_unless_connected(state::KestrelState &state, const fs::path &path,
                              const records::ReceiveCheckpoint &checkpoint) {
  auto sessions = state.transfer_sessions.sessions().lock();
  if (!sessions) return false;
  auto found = (*sessions)->find(state::TransferSessionKey{checkpoint.peer_id, checkpoint.job_id});
  if (found != (*sessions)->end() && !found->second.expired()) return false;
  return discard_receive_checkpoint(path, checkpoint, true).ok();
}

// The header told that it may go: the whole checkpoint is read for the temporaries it names.
bool discard_if_unconnected(state::KestrelState &state, const fs::path &path) {
  auto checkpoint = read_checkpoint(path);
  return checkpoint && no_longer_needed(state, *checkpoint) && discard_unless_connected(state, path, *checkpoint);
}

}  // namespace

LeftoverSweep sweep_leftovers_at_start(state::KestrelState &state) {
  LeftoverSweep sweep;
  const std::time_t cutoff = leftover_cutoff();
  std::set<std::string, std::less<>> named;  // temporaries of the checkpoints that stay

  for (const auto &file : checkpoint_files(state)) {
    auto checkpoint = read_checkpoint(file.path);
    if (!checkpoint) continue;
    if (file.modified < cutoff && no_longer_needed(state, *checkpoint) &&
        discard_unless_connected(state, file.path, *checkpoint)) {
      ++sweep.checkpoints_removed;
      continue;
    }
    for (const auto &[entry_path, entry] : checkpoint->entries) {
      named.insert(fs::path(entry.temporary_path).filename().string());
    }
  }

  remove_cut_off_rewrites(state);

  const SweepRules rules{.cutoff = cutoff,
                         .receive_temporaries = true,
                         .keep = [&named](std::string_view name) { return named.contains(name); }};
  for (const auto &place : state::left_job_places(state)) {
    SweepOutcome outcome;
    if (!place.folder.empty()) outcome = sweep_hidden_leftovers(place.folder, rules);
    sweep.files_removed += outcome.removed;
    if (outcome.too_young == 0) (void)platform::remove_file(place.record);
  }
  return sweep;
}

std::size_t sweep_checkpoints_on_admission(state::KestrelState &state, std::string_view peer_id, const fs::path &own) {
  const std::time_t cutoff = leftover_cutoff();
  std::size_t removed = 0;
  std::vector<CheckpointFile> young;  // the device's, no longer needed
  for (const auto &file : checkpoint_files(state)) {
    if (file.path == own) continue;
    auto header = read_header(file.path);
    if (!header || !header->job_id.starts_with(kScopedIdPrefix) || !no_longer_needed(state, *header)) continue;
    if (file.modified < cutoff) {
      if (discard_if_unconnected(state, file.path)) ++removed;
    } else if (header->peer_id == peer_id) {
      young.push_back(file);
    }
  }
  if (young.size() <= kIdleCheckpointsPerDevice) return removed;
  // The last modified stay; of two alike, the name decides, so the choice is the same every time.
  std::sort(young.begin(), young.end(), [](const CheckpointFile &a, const CheckpointFile &b) {
    return std::tie(b.modified, a.path) < std::tie(a.modified, b.path);
  });
  for (auto file = young.begin() + kIdleCheckpointsPerDevice; file != young.end(); ++file) {
    if (discard_if_unconnected(state, file->path)) ++removed;
  }
  return removed;
}

}  // namespace roro::transfer
