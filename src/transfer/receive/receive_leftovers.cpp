#include "transfer/receive/receive_leftovers.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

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

bool is_checkpoint_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() != 64 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool session_alive(state::KestrelState &state, const std::string &peer_id, const std::string &job_id) {
  auto sessions = state.transfer_sessions.sessions().lock();
  if (!sessions) return true;
  auto found = (*sessions)->find(state::TransferSessionKey{peer_id, job_id});
  return found != (*sessions)->end() && !found->second.expired();
}

// No transfer will read this checkpoint again.
bool no_longer_needed(state::KestrelState &state, const records::ReceiveCheckpoint &checkpoint) {
  auto ended = state.persisted.with_write([&](state::PersistedState &lists) {
    if (records::is_transfer_cancelled(lists.incoming_cancellations, lists.incoming_transfer_requests, lists.schedules,
                                       checkpoint.peer_id, checkpoint.job_id))
      return true;
    const auto *row =
        state::find_directed_schedule(lists.schedules, records::kIncoming, checkpoint.job_id, checkpoint.peer_id);
    return row == nullptr || records::is_finished_schedule_status(row->status);
  });
  return ended && *ended && !session_alive(state, checkpoint.peer_id, checkpoint.job_id);
}

}  // namespace

LeftoverSweep sweep_leftovers_at_start(state::KestrelState &state) {
  LeftoverSweep sweep;
  const std::time_t cutoff = leftover_cutoff();
  std::set<std::string, std::less<>> named;  // temporaries of the checkpoints that stay

  std::error_code error;
  const fs::path checkpoints = state.state_path.parent_path() / kCheckpointFolderName;
  fs::directory_iterator it(checkpoints, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    if (!is_checkpoint_name(path.filename().string())) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    auto bytes = state::read_whole_file(path);
    if (!bytes) continue;
    auto checkpoint = parse_receive_checkpoint(*bytes);
    if (!checkpoint) continue;
    if (info.st_mtim.tv_sec < cutoff && no_longer_needed(state, *checkpoint)) {
      if (discard_receive_checkpoint(path, *checkpoint, true)) ++sweep.checkpoints_removed;
      continue;
    }
    for (const auto &[entry_path, entry] : checkpoint->entries) {
      named.insert(fs::path(entry.temporary_path).filename().string());
    }
  }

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

}  // namespace roro::transfer
