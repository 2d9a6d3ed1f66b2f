/*
 * Drops finished transfers from the state, then deletes ledger files that nothing in the state
 * refers to. Clearing moves the lists out under the persisted lock, saves, and touches files after
 * a successful save; a failed save moves the lists back instead. Both clean-ups compare file stems
 * with a set of referenced ids, computed after the save when clearing and passed in by the caller
 * at start-up. Clearing counts its failures, while the start-up pass ignores them.
 */
#include "ledger/ledger_cleanup.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "ledger/ledger_files.hpp"
#include "ledger/text.hpp"
#include "records/status.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"

namespace roro::ledger {
namespace fs = std::filesystem;
using records::ClearHistoryResult;

namespace {

constexpr std::string_view kDirections[] = {records::kSent, records::kReceived, records::kLocal};
constexpr std::string_view kFolderUnavailable =
    "The transfer records were cleared, but Rorozavari could not open its private log folder.";
constexpr std::string_view kFolderUnlistable =
    "The transfer records were cleared, but Rorozavari could not inspect its private log folder.";

// A ledger id is a hash, so it cannot be matched by job id alone. Job "j1" therefore protects
// three ids, the hashes of "Sent:j1", "Received:j1" and "Local:j1".
void add_every_direction(std::set<std::string> &ids, std::string_view job_id) {
  for (std::string_view direction : kDirections) ids.insert(ledger_id(direction, job_id));
}

// What clearing took out of the state, in its order.
struct Taken {
  std::vector<records::TransferRecord> history;
  std::vector<records::ScheduledTransfer> schedules;
};

// Moves the lists out instead of copying them; the lock ends with this function, before the caller
// saves.
Result<Taken> take_cleared_lists(state::KestrelState &state) {
  auto persisted = state.persisted.lock();
  if (!persisted) return std::move(persisted).take_error();
  Taken taken;
  taken.history = std::exchange((*persisted)->history, {});
  taken.schedules = state::take_finished_schedules((*persisted)->schedules);
  return taken;
}

// Puts the taken lists back after a failed save; what was added meanwhile stays first.
Error put_back(state::KestrelState &state, const Taken &taken, const std::string &save_error) {
  auto persisted = state.persisted.lock();
  if (!persisted) return std::move(persisted).take_error();
  std::set<std::string> record_ids;
  // Ids are gathered under the new lock, so records added since the lists were taken count as
  // present.
  for (const auto &record : (*persisted)->history) record_ids.insert(record.record_id);
  state::restore_history_records((*persisted)->history, taken.history, record_ids);
  std::set<std::string> row_ids;
  for (const auto &row : (*persisted)->schedules) row_ids.insert(row.id);
  state::restore_schedules((*persisted)->schedules, taken.schedules, row_ids);
  return fail("Could not durably clear transfer history: " + save_error);
}

std::string undeleted_warning(std::uint64_t failures) {
  return "The Activity and Past schedules were cleared, but " + std::to_string(failures) +
         " private transfer log " + (failures == 1 ? "file" : "files") +
         " could not be deleted. Close other Rorozavari windows and try Clear history again.";
}

// Deletes the unreferenced ledger at `path`; false when that failed for another reason than the
// file being gone already.
bool delete_ledger(const fs::path &path, std::uint64_t &removed) {
  if (::unlink(path.c_str()) == 0) {
    ++removed;
    return true;
  }
  // A file already gone counts as success but not as removed, so `removed` stays the number
  // deleted by this call's own unlink.
  return errno == ENOENT;
}

void delete_unreferenced_ledgers(state::KestrelState &state, ClearHistoryResult &result) {
  // Computed after the cleared lists have left the state, so their ids no longer protect the
  // files.
  const std::set<std::string> referenced = referenced_ledger_ids(state);
  auto folder = ledger_dir(state.state_path);
  if (!folder) {
    result.failed_ledgers = 1;
    result.cleanup_warning = std::string(kFolderUnavailable);
    return;
  }
  std::error_code error;
  fs::directory_iterator it(*folder, error);
  if (error) {
    result.failed_ledgers = 1;
    result.cleanup_warning = std::string(kFolderUnlistable);
    return;
  }
  std::uint64_t failures = 0;
  // A failed increment makes `it` the end iterator: the loop stops by itself and `error` keeps the
  // reason.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path &path = it->path();
    if (path.extension() != ".jsonl") continue;
    std::string stem = path.stem().string();
    // A stem that is not UTF-8 is left in place and counted, so the user still gets the warning.
    if (!is_utf8(stem)) {
      ++failures;
    } else if (!referenced.contains(stem) && !delete_ledger(path, result.removed_ledgers)) {
      ++failures;
    }
  }
  // The listing broke off at an entry it could not read.
  if (error) ++failures;
  result.failed_ledgers = failures;
  if (failures > 0) result.cleanup_warning = undeleted_warning(failures);
}

}  // namespace

std::set<std::string> referenced_ledger_ids(state::KestrelState &state) {
  std::set<std::string> ids;
  // The guard lives as long as its if block, so this lock is released before the job lock is
  // taken.
  if (auto persisted = state.persisted.read()) {
    for (const auto &record : (*persisted)->history) ids.insert(ledger_id(record.direction, record.job_id));
    for (const auto &row : (*persisted)->schedules) {
      if (!state::is_finished_schedule(row)) add_every_direction(ids, row.id);
    }
  }
  if (auto jobs = state.jobs.read()) {
    for (const auto &[job_id, _] : **jobs) add_every_direction(ids, job_id);
  }
  return ids;
}

Result<ClearHistoryResult> clear_history_and_ledgers(state::KestrelState &state) {
  auto taken = take_cleared_lists(state);
  if (!taken) return std::move(taken).take_error();
  if (Status saved = state::save_persisted_state(state); !saved) {
    return put_back(state, *taken, saved.error());
  }
  // The taken lists are kept until here: put_back restores from them after a failed save, and
  // their sizes become the counts after a good one.
  ClearHistoryResult result{.removed_history = taken->history.size(),
                            .removed_schedules = taken->schedules.size()};
  delete_unreferenced_ledgers(state, result);
  return result;
}

void remove_orphan_ledgers(const state::KestrelState &state, const std::set<std::string> &referenced) {
  auto folder = ledger_dir(state.state_path);
  if (!folder) return;
  std::error_code error;
  for (fs::directory_iterator it(*folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const fs::path &path = it->path();
    if (path.extension() != ".jsonl") continue;
    std::string stem = path.stem().string();
    // The closed test comes last because it has to open and read the file.
    if (!is_utf8(stem) || referenced.contains(stem) || !ledger_is_closed(path)) continue;
    ::unlink(path.c_str());
  }
}

}  // namespace roro::ledger
