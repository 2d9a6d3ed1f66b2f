/*
 * Clears transfer history and sweeps orphan ledgers over a real temporary ledger folder and a
 * state object built in memory. The base fixture seeds history, schedules and one running job; a
 * test then puts ledger files in place, calls the cleanup function and compares the returned
 * result or the files that remain. History, unfinished schedules and running jobs decide which
 * ledgers are still referenced, by the id formed from direction and job. A derived fixture makes
 * the save fail and holds the persistence gate, so that the state can be changed between the
 * moment the lists are taken and the moment the save is tried.
 */
#include "ledger/ledger_cleanup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ledger_fixture.hpp"
#include "state/persisted_state.hpp"
#include "support/poisoned.hpp"

namespace roro::ledger {
namespace {

using namespace testing;
using records::ClearHistoryResult;
using records::ScheduledTransfer;
using records::TransferRecord;

// The two ids play different parts: the ledger is named after the job id, while a list put back
// after a failed save is matched by record id.
TransferRecord history_record(std::string record_id, std::string job_id, std::string direction) {
  TransferRecord record;
  record.record_id = std::move(record_id);
  record.job_id = std::move(job_id);
  record.direction = std::move(direction);
  return record;
}

ScheduledTransfer schedule_row(std::string id, std::string status) {
  ScheduledTransfer row;
  row.id = std::move(id);
  row.status = std::move(status);
  return row;
}

using roro_test::poison;

// Joins both ids, so a comparison shows the order and also which of two records sharing a record
// id is present, such as "r1:job-again" against "r1:job-h".
std::vector<std::string> job_ids(const std::vector<TransferRecord> &history) {
  std::vector<std::string> ids;
  for (const auto &record : history) ids.push_back(record.record_id + ":" + record.job_id);
  return ids;
}

// The status is part of the text because two rows can share an id: "s-fail:Cancelled" and
// "s-fail:Failed" must not compare equal.
std::vector<std::string> row_ids(const std::vector<ScheduledTransfer> &rows) {
  std::vector<std::string> ids;
  for (const auto &row : rows) ids.push_back(row.id + ":" + row.status);
  return ids;
}

class LedgerCleanup : public ::testing::Test {
 protected:
  // Building the state writes no state file; PoisonedStateChangesNothing relies on that when it
  // checks that the file is absent.
  LedgerCleanup() { make_state(app_.state_file()); }

  // Replaces the whole state object, so a test can call it again to get full lists and unpoisoned
  // locks. Of the three schedules only "s-wait" is unfinished, and "job-run" is known from the
  // running jobs alone, which lets a test tell the sources of a reference apart.
  void make_state(const fs::path &state_file) {
    state::PersistedState document = state::default_persisted_state();
    document.history = {history_record("r1", "job-h", "Received"), history_record("r2", "job-h2", "Sent")};
    document.schedules = {schedule_row("s-done", "Completed"), schedule_row("s-wait", "Waiting"),
                          schedule_row("s-fail", "Failed")};
    state_ = std::make_unique<state::KestrelState>(state_file, state::StateServices{},
                                                   state::LoadedIdentity{}, std::move(document));
    (*state_->jobs.lock())->emplace("job-run", state::JobControl{});
  }
  // Without the trailer line the ledger counts as open, as if its job had not finished.
  void ledger(std::string_view direction, std::string_view job, bool closed) const {
    std::string content = line(header(std::string(job), std::string(direction))) + line(entry("a"));
    if (closed) content += line(trailer());
    app_.put(direction, job, content);
  }
  bool has_ledger(std::string_view direction, std::string_view job) const {
    return fs::exists(app_.ledger_path(direction, job));
  }

  // Declared before the state, so the state object is destroyed first, while the folder helper its
  // paths came from still exists.
  AppData app_;
  std::unique_ptr<state::KestrelState> state_;
};

// A history record names its direction and gives one id. A schedule row or running job is given
// none here, so its id is expected under all three directions: 2 from history, 3 from "s-wait" and
// 3 from "job-run" make 8.
TEST_F(LedgerCleanup, ReferencedIdsComeFromHistoryUnfinishedRowsAndRunningJobs) {
  std::set<std::string> from_state{ledger_id("Received", "job-h"), ledger_id("Sent", "job-h2")};
  std::set<std::string> from_jobs;
  for (const char *direction : {"Sent", "Received", "Local"}) {
    from_state.insert(ledger_id(direction, "s-wait"));
    from_jobs.insert(ledger_id(direction, "job-run"));
  }
  std::set<std::string> all = from_state;
  all.insert(from_jobs.begin(), from_jobs.end());
  EXPECT_EQ(referenced_ledger_ids(*state_), all);

  // A source whose lock is poisoned adds no ids, and the other source is still reported.
  poison(state_->jobs);
  EXPECT_EQ(referenced_ledger_ids(*state_), from_state);
  // The fresh state has a usable jobs lock again, so this half sees the effect of the poisoned
  // lists alone.
  make_state(app_.state_file());
  poison(state_->persisted);
  EXPECT_EQ(referenced_ledger_ids(*state_), from_jobs);
}

// Clearing drops references first and then removes what nothing refers to. The ledgers of "s-wait"
// and "job-run" stay because the row is kept and the job still runs.
TEST_F(LedgerCleanup, ClearingRemovesHistoryFinishedRowsAndUnreferencedLedgers) {
  ledger("Received", "job-h", /*closed=*/false);  // its record goes, so it goes although open
  ledger("Sent", "job-h2", true);
  ledger("Sent", "s-done", true);
  for (const char *direction : {"Sent", "Received", "Local"}) ledger(direction, "s-wait", true);
  ledger("Local", "job-run", false);
  // Neither name ends in .jsonl, so both files must be passed over and left out of the counts.
  write_text(app_.folder() / "notes.jsonl.bak", "kept");
  write_text(app_.folder() / "notes.txt", "kept");

  auto result = clear_history_and_ledgers(*state_);
  ASSERT_TRUE(result.ok()) << result.error();
  // The removed schedules are "s-done" and "s-fail". The three ledgers are those of "job-h",
  // "job-h2" and "s-done"; "s-fail" had no file, which counts neither as removed nor as failed.
  EXPECT_EQ(*result, (ClearHistoryResult{.removed_history = 2, .removed_schedules = 2,
                                         .removed_ledgers = 3, .failed_ledgers = 0}));
  EXPECT_FALSE(has_ledger("Received", "job-h"));
  EXPECT_FALSE(has_ledger("Sent", "job-h2"));
  EXPECT_FALSE(has_ledger("Sent", "s-done"));
  for (const char *direction : {"Sent", "Received", "Local"}) EXPECT_TRUE(has_ledger(direction, "s-wait"));
  EXPECT_TRUE(has_ledger("Local", "job-run"));
  EXPECT_TRUE(fs::exists(app_.folder() / "notes.jsonl.bak"));
  EXPECT_TRUE(fs::exists(app_.folder() / "notes.txt"));

  // The cleared lists are on disk.
  auto saved = state::read_state_document(read_text(app_.state_file()));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->history.empty());
  EXPECT_EQ(row_ids(saved->schedules), std::vector<std::string>{"s-wait:Waiting"});
}

// A file that cannot go does not fail the call: the lists are cleared, the result is ok and the
// warning carries the number, with "file" or "files" to match.
TEST_F(LedgerCleanup, UndeletableLedgersAreCountedAndNamedInTheWarning) {
  const std::string tail = " could not be deleted. Close other Rorozavari windows and try Clear history again.";
  struct Case {
    int undeletable;
    std::string warning;
  };
  const Case cases[] = {
      {1, "The Activity and Past schedules were cleared, but 1 private transfer log file" + tail},
      {2, "The Activity and Past schedules were cleared, but 2 private transfer log files" + tail},
  };
  for (const auto &c : cases) {
    make_state(app_.state_file());
    ledger("Sent", "job-h2", true);
    // An entry whose name is not text, and folders where ledger files would be, cannot go.
    fs::create_directories(app_.folder() / "\xff.jsonl");
    // The row "s-done" is cleared, so its ledger path is due for removal, but a folder there
    // counts as a failure even though it is empty.
    if (c.undeletable == 2) fs::create_directories(app_.ledger_path("Sent", "s-done"));
    auto result = clear_history_and_ledgers(*state_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->removed_ledgers, 1u);
    EXPECT_EQ(result->failed_ledgers, static_cast<std::uint64_t>(c.undeletable));
    EXPECT_EQ(result->cleanup_warning, c.warning);
    // Takes the undeletable entries away, so the second round counts 2 and not what the first left
    // behind.
    fs::remove_all(app_.folder());
  }

  // With no folder to list, the records are still cleared; the folder itself counts as one failure
  // and gets a warning of its own.
  make_state(app_.state_file());
  write_text(app_.folder(), "a file where the ledger folder should be");
  auto result = clear_history_and_ledgers(*state_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (ClearHistoryResult{
                         .removed_history = 2, .removed_schedules = 2, .removed_ledgers = 0,
                         .failed_ledgers = 1,
                         .cleanup_warning = "The transfer records were cleared, but Rorozavari "
                                            "could not open its private log folder."}));
}

// The lists cannot be taken from a poisoned lock, so the call ends with an error before a state
// file is written.
TEST_F(LedgerCleanup, PoisonedStateChangesNothing) {
  poison(state_->persisted);
  auto result = clear_history_and_ledgers(*state_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "State lock poisoned");
  EXPECT_FALSE(fs::exists(app_.state_file()));
}

// Holds the save back until the test has changed the state, then lets it fail.
class FailedSave : public LedgerCleanup {
 protected:
  // The state file's folder is a file, so every save fails.
  FailedSave() {
    // A path below a regular file cannot be created, whatever the permissions, so the failure also
    // occurs for root.
    fs::path blocked = app_.state_file().parent_path() / "blocked";
    write_text(blocked, "");
    make_state(blocked / "state.json");
  }

  // Runs the clearing while `meanwhile` changes the state between taking and saving.
  Result<ClearHistoryResult> clear_with(const std::function<void()> &meanwhile) {
    std::optional<Result<ClearHistoryResult>> result;
    {
      // Taken before the thread starts, so the clearing cannot reach its save early. The optional
      // allows the release in the middle of the block.
      std::optional gate(state_->persistence_gate.lock());
      std::thread clearing([&] { result.emplace(clear_history_and_ledgers(*state_)); });
      // Waits up to about two seconds for the lists to be emptied, then goes on regardless, so a
      // clearing that stops early cannot hang the test here.
      for (int i = 0; i < 2000 && !taken(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      meanwhile();
      // Must come before the join: the clearing thread waits for this gate, and joining while
      // holding it would block both for good.
      gate.reset();
      clearing.join();
    }
    return std::move(*result);
  }
  // The empty history is the sign that the lists were taken, so it is only meaningful before
  // `meanwhile` adds records. A poisoned lock reads as not taken.
  bool taken() {
    auto persisted = state_->persisted.read();
    return persisted.ok() && (*persisted)->history.empty();
  }
};

// Entries added meanwhile win over taken ones with the same id. The taken "r1" is dropped because
// a new "r1" exists, and "r2" is appended; likewise "s-fail" stays Cancelled and only "s-done"
// returns, behind the rows already there.
TEST_F(FailedSave, PutsTheListsBackAfterWhatWasAddedMeanwhile) {
  auto result = clear_with([&] {
    auto persisted = state_->persisted.lock();
    (*persisted)->history.push_back(history_record("r3", "job-3", "Local"));
    (*persisted)->history.push_back(history_record("r1", "job-again", "Local"));
    (*persisted)->schedules.push_back(schedule_row("s-new", "Waiting"));
    (*persisted)->schedules.push_back(schedule_row("s-fail", "Cancelled"));
  });
  ASSERT_FALSE(result.ok());
  // Only the start is compared, since the rest is the reason the save gave.
  EXPECT_TRUE(result.error().starts_with("Could not durably clear transfer history: ")) << result.error();
  auto persisted = state_->persisted.read();
  EXPECT_EQ(job_ids((*persisted)->history),
            (std::vector<std::string>{"r3:job-3", "r1:job-again", "r2:job-h2"}));
  EXPECT_EQ(row_ids((*persisted)->schedules),
            (std::vector<std::string>{"s-wait:Waiting", "s-new:Waiting", "s-fail:Cancelled",
                                      "s-done:Completed"}));
}

// The lock is poisoned after the lists were taken, so they cannot be put back, and the caller gets
// the lock's error and not the one about the failed save.
TEST_F(FailedSave, PoisonedStateLeavesTheTakenListsOut) {
  auto result = clear_with([&] { poison(state_->persisted); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "State lock poisoned");
}

// Unlike clearing, the start-up sweep needs two conditions, closed and unreferenced. "orphan-open"
// meets only the second and "job-h" only the first, so both stay.
TEST_F(LedgerCleanup, StartUpRemovesOnlyClosedUnreferencedLedgers) {
  ledger("Sent", "orphan-closed", true);
  ledger("Sent", "orphan-open", false);
  ledger("Received", "job-h", true);
  ledger("Local", "job-run", false);
  // The content is a properly closed ledger, so only the extra extension can be what keeps this
  // file.
  write_text(app_.folder() / (ledger_id("Sent", "x") + ".jsonl.old"), line(header()) + line(trailer()));
  remove_orphan_ledgers(*state_, referenced_ledger_ids(*state_));
  EXPECT_FALSE(has_ledger("Sent", "orphan-closed"));
  EXPECT_TRUE(has_ledger("Sent", "orphan-open"));
  EXPECT_TRUE(has_ledger("Received", "job-h"));
  EXPECT_TRUE(has_ledger("Local", "job-run"));
  EXPECT_TRUE(fs::exists(app_.folder() / (ledger_id("Sent", "x") + ".jsonl.old")));
}

}  // namespace
}  // namespace roro::ledger
