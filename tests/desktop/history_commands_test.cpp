/*
 * Runs the shell's history, ledger and schedule commands by name and checks both the answers and
 * the state left behind. A test first seeds state through change_state, or writes a ledger next to
 * the state file, and then sends a command. Answers are compared either as the text from call,
 * which begins with "ok " or "error ", or as JSON parsed from shell_.call. The clearing and
 * sorting tests also read persisted(), because a right answer does not prove that the stored lists
 * are right.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "ledger/ledger_writer.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using nlohmann::json;

class HistoryCommands : public StartedShell {};

// Fills in just the two ids and a fixed direction and outcome; the remaining fields keep their
// defaults, so tests can tell records apart by id alone.
roro::records::TransferRecord history_record(const std::string &id, const std::string &job_id) {
  roro::records::TransferRecord record;
  record.record_id = id;
  record.job_id = job_id;
  record.direction = "Sent";
  record.outcome = "Completed";
  return record;
}

TEST_F(HistoryCommands, HistoryIsAnsweredInStoredOrder) {
  EXPECT_EQ(call("get_transfer_history"), "ok []");
  // r2 is stored ahead of r1, so an answer sorted by id would fail the checks below.
  change_state([](auto &s) { s.history = {history_record("r2", "j2"), history_record("r1", "j1")}; });
  auto answer = shell_.call("get_transfer_history");
  ASSERT_TRUE(answer.ok());
  json history = json::parse(*answer);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["recordId"], "r2");
  EXPECT_EQ(history[1]["recordId"], "r1");
}

TEST_F(HistoryCommands, LedgerPagesDefaultToTheFirst2000Entries) {
  roro::records::LedgerHeader header;
  header.job_id = "job-1";
  header.direction = "Sent";
  header.source_name = "Photos";
  header.app_version = "0.15.4";
  // The job id and direction in this header are what the queries below use to find the ledger
  // again.
  auto writer = roro::ledger::open_ledger(app_data_ / "state.json", header, true);
  // Five entries more than one page holds, and each path carries its index, so the first path on a
  // page shows where the page began.
  for (int i = 0; i < 2005; ++i) {
    roro::records::LedgerEntry entry;
    entry.path = "f" + std::to_string(i);
    entry.outcome = "Transferred";
    roro::ledger::append_ledger_entry(writer, entry);
  }
  // The writer is moved away here and must not be used afterwards; the queries run against a
  // finished ledger.
  roro::ledger::close_ledger(std::move(writer), "Completed", true);

  struct Case {
    json args;
    std::size_t entries;
    std::string first;
  };
  // A limit of 5000 is cut to 2000, and a null limit counts as no limit given. Offset 2003 of 2005
  // entries leaves f2003 and f2004, hence 2.
  const Case cases[] = {
      {{{"direction", "Sent"}, {"jobId", "job-1"}}, 2000, "f0"},
      {{{"direction", "Sent"}, {"jobId", "job-1"}, {"limit", 5000}}, 2000, "f0"},
      {{{"direction", "Sent"}, {"jobId", "job-1"}, {"offset", 2003}, {"limit", nullptr}}, 2, "f2003"},
      {{{"direction", "Sent"}, {"jobId", "job-1"}, {"offset", 10}, {"limit", 3}}, 3, "f10"},
  };
  for (const auto &c : cases) {
    auto answer = shell_.call("get_transfer_ledger", c.args);
    ASSERT_TRUE(answer.ok()) << answer.error();
    json view = json::parse(*answer);
    // Stops the test on a wrong size, so the index 0 below exists.
    ASSERT_EQ(view["entries"].size(), c.entries) << c.args.dump();
    EXPECT_EQ(view["entries"][0]["path"], c.first) << c.args.dump();
  }
}

TEST_F(HistoryCommands, LedgerErrors) {
  // Keys are matched by exact case: "JobId" counts as missing.
  EXPECT_EQ(call("get_transfer_ledger", {{"direction", "Sent"}, {"JobId", "job-1"}}),
            "error invalid args `jobId` for command `get_transfer_ledger`: command get_transfer_ledger missing required key jobId");
  EXPECT_EQ(call("get_transfer_ledger", {{"direction", "Sent"}, {"jobId", "never-ran"}}),
            "error No file-by-file log was kept for this transfer");
  // Job "j" has no ledger either, so this also shows that arguments are checked before the ledger
  // is looked up.
  EXPECT_EQ(call("get_transfer_ledger", {{"direction", "Sent"}, {"jobId", "j"}, {"offset", -1}}),
            "error invalid args `offset` for command `get_transfer_ledger`: invalid value: integer `-1`, expected u64");
}

TEST_F(HistoryCommands, ClearingHistoryKeepsOpenSchedules) {
  // Clearing an empty history succeeds with zero counts instead of failing.
  EXPECT_EQ(call("clear_transfer_history"),
            R"(ok {"removedHistory":0,"removedSchedules":0,"removedLedgers":0,"failedLedgers":0})");
  roro::records::ScheduledTransfer waiting;
  waiting.id = "s-open";
  waiting.status = "Waiting";
  // Due tomorrow: the program's schedule runner leaves it alone while the test clears.
  waiting.due_at = waiting.next_attempt_at = std::time(nullptr) + 86'400;
  // Copied from the open schedule so that id and status are the only differences; the due time
  // cannot be why one is removed and the other kept.
  roro::records::ScheduledTransfer done = waiting;
  done.id = "s-done";
  done.status = "Completed";
  change_state([&](auto &s) {
    s.history = {history_record("r1", "j1")};
    s.schedules = {waiting, done};
  });
  auto answer = shell_.call("clear_transfer_history");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(json::parse(*answer)["removedHistory"], 1);
  EXPECT_EQ(json::parse(*answer)["removedSchedules"], 1);
  EXPECT_TRUE(persisted().history.empty());
  ASSERT_EQ(persisted().schedules.size(), 1u);
  EXPECT_EQ(persisted().schedules[0].id, "s-open");
}

TEST_F(HistoryCommands, SchedulesAreSortedByDueTimeKeepingTiesInListOrder) {
  EXPECT_EQ(call("get_scheduled_transfers"), "ok []");
  auto row = [](const std::string &id, std::int64_t due) {
    roro::records::ScheduledTransfer r;
    r.id = id;
    r.status = "Scheduled";
    r.due_at = due;
    return r;
  };
  // Two rows share due time 10. Sorting 30, 10, 20, 10 gives a1, a2, b, c, with a1 first because
  // it comes first in the list.
  change_state([&](auto &s) { s.schedules = {row("c", 30), row("a1", 10), row("b", 20), row("a2", 10)}; });
  auto answer = shell_.call("get_scheduled_transfers");
  ASSERT_TRUE(answer.ok());
  std::vector<std::string> ids;
  for (const auto &r : json::parse(*answer)) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "b", "c"}));
  EXPECT_EQ(persisted().schedules[0].id, "c") << "the stored list keeps its order";
}

TEST_F(HistoryCommands, NoSameNameReviewsAnswerAnEmptyList) {
  EXPECT_EQ(call("get_file_conflicts"), "ok []");
}

}  // namespace
}  // namespace shell_test
