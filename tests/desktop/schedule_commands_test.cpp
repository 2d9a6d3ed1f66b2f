/*
 * Exercises the schedule commands through a started shell: rows are created, queued, cancelled,
 * retried and redirected by command, and the answers are checked against the persisted rows and
 * the number of schedules-changed events. SetUp provides a source folder with one five-byte file,
 * a backup folder and two paired devices, one of which accepts no sends. Statuses that a test
 * needs at the start are planted with put_row, and the tests then follow how each command moves a
 * row on or refuses it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "records/json.hpp"
#include "records/status.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using nlohmann::json;

class ScheduleCommands : public StartedShell {
 protected:
  // The base SetUp comes first because the state changed below belongs to the shell it starts.
  void SetUp() override {
    StartedShell::SetUp();
    write_file(source_ / "a.txt", "alpha");
    fs::create_directories(backup_);
    auto inbox = paired("inbox", "Inbox");
    // Makes inbox the device that a send must be refused for, while desk stays a valid target.
    inbox.connection_mode = roro::records::ConnectionMode::receive_only;
    change_state([&](auto &s) { s.peers = {paired("desk", "Desk"), inbox}; });
  }
  // Gives Unix time in seconds, 3600 ahead of the system clock. The clock is read on each call, so
  // two calls in one test may differ by a second or so.
  static std::int64_t in_an_hour() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 3600;
  }
  // A complete local schedule that tests change one or a few keys at a time. It has no peerId,
  // which is what makes the destination a folder on this machine.
  json local_schedule() {
    return {{"paths", {source_.string()}}, {"destination", backup_.string()}, {"dueAt", in_an_hour()},
            {"conflictPolicy", "keep-both"}};
  }
  // Puts a row straight into the list, as the runner would leave it.
  void put_row(const std::string &id, const std::string &status, const std::string &kind = "Queued") {
    roro::records::ScheduledTransfer row;
    row.id = id;
    row.kind = kind;
    row.status = status;
    row.peer_id = "desk";
    row.peer_name = "Desk";
    row.destination_name = "Desk";
    row.paths = {source_.string()};
    row.source_name = "Docs";
    row.file_count = 1;
    row.total_bytes = 5;
    // Second 100 of Unix time is long past, so a planted row is already due.
    row.due_at = 100;
    change_state([&](auto &s) { s.schedules.push_back(row); });
  }
  // A missing row gives a marker instead of stopping the test, so a lost row shows up as a status
  // mismatch at the caller.
  std::string status_of(const std::string &id) {
    for (const auto &row : persisted().schedules)
      if (row.id == id) return row.status;
    return "(none)";
  }
  // This is a running total, as the comparison adds 1 for a match and 0 otherwise. A test that
  // wants the events of one stretch subtracts a count taken at its start.
  std::size_t changes() {
    std::size_t count = 0;
    for (const auto &name : event_names()) count += name == "schedules-changed";
    return count;
  }

  // These members only build names; the folders appear on disk in SetUp. The base class holds
  // folder_, so it exists before these initialisers run.
  fs::path source_ = folder_.path() / "Docs";
  fs::path backup_ = folder_.path() / "backup";
};

TEST_F(ScheduleCommands, ArgumentErrorsComeBeforeAnyCheck) {
  // Both helpers take the arguments by value, so the shared base objects stay whole from one case
  // to the next.
  auto without = [](json args, const char *key) {
    args.erase(key);
    return args;
  };
  auto with = [](json args, const char *key, json value) {
    args[key] = std::move(value);
    return args;
  };
  // The path /nowhere and the id row below stand for nothing the fixture made. If a command looked
  // them up before reading its arguments, the answer would not be the argument error expected
  // here.
  const json send = {{"peerId", "desk"}, {"paths", {"/nowhere"}}, {"conflictPolicy", "keep-both"}};
  const json change = {{"id", "row"}, {"destinationId", "photos"}, {"destinationName", "Photos"}};
  struct Case {
    const char *command;
    json args;
    std::string error;
  };
  // The cases cover absent keys, wrong types and an unknown variant. A missing key names the
  // command twice, while a wrong type quotes what was sent: 7 gives integer `7` and 1.5 gives
  // floating point `1.5`. Optional keys such as peerId and mountedNasId may be left out of a
  // schedule, but a value of the wrong type is still refused.
  const Case cases[] = {
      {"create_scheduled_transfer", without(local_schedule(), "paths"),
       "invalid args `paths` for command `create_scheduled_transfer`: command create_scheduled_transfer missing "
       "required key paths"},
      {"create_scheduled_transfer", with(local_schedule(), "peerId", 7),
       "invalid args `peerId` for command `create_scheduled_transfer`: invalid type: integer `7`, expected a string"},
      {"create_scheduled_transfer", without(local_schedule(), "dueAt"),
       "invalid args `dueAt` for command `create_scheduled_transfer`: command create_scheduled_transfer missing "
       "required key dueAt"},
      {"create_scheduled_transfer", with(local_schedule(), "dueAt", 1.5),
       "invalid args `dueAt` for command `create_scheduled_transfer`: invalid type: floating point `1.5`, expected "
       "i64"},
      {"create_scheduled_transfer", with(local_schedule(), "dueAt", "soon"),
       "invalid args `dueAt` for command `create_scheduled_transfer`: invalid type: string \"soon\", expected i64"},
      {"create_scheduled_transfer", with(local_schedule(), "conflictPolicy", "ask"),
       "invalid args `conflictPolicy` for command `create_scheduled_transfer`: unknown variant `ask`, expected "
       "`keep-both` or `skip-identical`"},
      {"create_scheduled_transfer", without(local_schedule(), "conflictPolicy"),
       "invalid args `conflictPolicy` for command `create_scheduled_transfer`: command create_scheduled_transfer "
       "missing required key conflictPolicy"},
      {"create_scheduled_transfer", with(local_schedule(), "verifyDestination", "yes"),
       "invalid args `verifyDestination` for command `create_scheduled_transfer`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"create_scheduled_transfer", with(local_schedule(), "mountedNasId", false),
       "invalid args `mountedNasId` for command `create_scheduled_transfer`: invalid type: boolean `false`, expected "
       "a string"},
      {"send_paths", without(send, "peerId"),
       "invalid args `peerId` for command `send_paths`: command send_paths missing required key peerId"},
      {"send_paths", with(send, "paths", "/one"),
       "invalid args `paths` for command `send_paths`: invalid type: string \"/one\", expected a sequence"},
      {"send_paths", with(send, "destinationPath", 3),
       "invalid args `destinationPath` for command `send_paths`: invalid type: integer `3`, expected a string"},
      {"update_queued_destination", without(change, "destinationName"),
       "invalid args `destinationName` for command `update_queued_destination`: command update_queued_destination "
       "missing required key destinationName"},
      {"update_queued_destination", with(change, "destinationId", nullptr),
       "invalid args `destinationId` for command `update_queued_destination`: invalid type: null, expected a string"},
      {"cancel_scheduled_transfer", json::object(),
       "invalid args `id` for command `cancel_scheduled_transfer`: command cancel_scheduled_transfer missing "
       "required key id"},
      {"retry_transfer_checks", {{"id", 1}},
       "invalid args `id` for command `retry_transfer_checks`: invalid type: integer `1`, expected a string"},
      {"retry_failed_transfer", {{"id", nullptr}},
       "invalid args `id` for command `retry_failed_transfer`: invalid type: null, expected a string"},
  };
  for (const auto &c : cases) EXPECT_EQ(call(c.command, c.args), "error " + c.error) << c.args.dump();
  // Refused arguments leave nothing behind, neither a saved row nor an event.
  EXPECT_TRUE(persisted().schedules.empty());
  EXPECT_EQ(changes(), 0u);
}

TEST_F(ScheduleCommands, CreatingAnswersTheNewRowAndListingShowsIt) {
  EXPECT_EQ(call("get_scheduled_transfers"), "ok []");
  // The keys in extra are laid over local_schedule(), so they win over its defaults.
  struct Case {
    json extra;
    bool verify;
    roro::records::ConflictPolicy policy;
  };
  // An explicit null for verifyDestination reads like leaving it out and gives false. The third
  // case is due 60 seconds earlier than the others, a margin wide enough that clock readings taken
  // moments apart can't upset the order in which the rows are listed below.
  const Case cases[] = {
      {json::object(), false, roro::records::ConflictPolicy::keep_both},
      {{{"verifyDestination", nullptr}}, false, roro::records::ConflictPolicy::keep_both},
      {{{"verifyDestination", true}, {"conflictPolicy", "skip-identical"}, {"dueAt", in_an_hour() - 60}}, true,
       roro::records::ConflictPolicy::skip_identical},
  };
  std::vector<std::string> answers;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto args = local_schedule();
    args.update(c.extra);
    auto answer = call("create_scheduled_transfer", args);
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    // Skips the three characters of "ok " so that the rest parses as one row. The same text is
    // kept below, because the list answers must repeat it exactly.
    auto row = roro::records::read_json<roro::records::ScheduledTransfer>(answer.substr(3));
    ASSERT_TRUE(row.ok()) << row.error();
    EXPECT_EQ(row->status, "Scheduled");
    EXPECT_EQ(row->destination, backup_.string());
    EXPECT_EQ(row->destination_name, "backup");
    EXPECT_EQ(row->verify_destination, c.verify);
    EXPECT_EQ(row->conflict_policy, c.policy);
    EXPECT_EQ(row->file_count, 1u);
    answers.push_back(answer.substr(3));
  }
  EXPECT_EQ(changes(), 3u);
  // The last one is due first; the list itself keeps the order they were made in.
  EXPECT_EQ(call("get_scheduled_transfers"), "ok [" + answers[2] + "," + answers[0] + "," + answers[1] + "]");
  EXPECT_EQ(roro::records::compact_json(persisted().schedules),
            "[" + answers[0] + "," + answers[1] + "," + answers[2] + "]");

  // A network schedule is announced to its device in the background; with sharing off that only
  // logs, and the answer does not wait for it.
  auto to_desk = local_schedule();
  to_desk["peerId"] = "desk";
  auto answer = call("create_scheduled_transfer", to_desk);
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  EXPECT_EQ(persisted().schedules.back().peer_id, "desk");
  // The arguments still carried the backup folder from local_schedule(). With a peerId given, the
  // row is saved without it.
  EXPECT_EQ(persisted().schedules.back().destination, std::nullopt);

  auto past = local_schedule();
  // Zero is a well-formed integer, so it passes argument reading and is refused by the check on
  // the time.
  past["dueAt"] = 0;
  EXPECT_EQ(call("create_scheduled_transfer", past), "error Choose a time in the future");
  auto to_inbox = local_schedule();
  to_inbox["peerId"] = "inbox";
  EXPECT_EQ(call("create_scheduled_transfer", to_inbox),
            "error This connection is configured for receiving only. Change its direction from Connections before "
            "sending.");
}

TEST_F(ScheduleCommands, SendPathsQueuesTheSendAndAnswersAtOnce) {
  const json plain = {{"peerId", "desk"}, {"paths", {source_.string()}}, {"conflictPolicy", "keep-both"}};
  // Nulls must count as omitted keys. That includes conflictPolicy, which falls back to keep-both
  // here although create_scheduled_transfer refuses to go without it.
  json with_nulls = {{"peerId", "desk"}, {"paths", {source_.string()}}, {"conflictPolicy", nullptr}};
  with_nulls.update({{"destinationId", nullptr}, {"destinationName", nullptr}, {"destinationPath", nullptr}});
  for (const auto &args : {plain, with_nulls}) {
    auto answer = call("send_paths", args);
    // The row is read after the call because the expected answer contains the id that the call
    // made up. New rows go to the back of the list.
    const auto row = persisted().schedules.back();
    // The answer reports a queued job and no progress: completed is false and the counts are zero,
    // since nothing has been sent when the command returns.
    EXPECT_EQ(answer, R"(ok {"reused":{"bytes":0,"files":0},"jobId":")" + row.id +
                          R"(","completed":false,"queued":true,"bytesTransferred":0,"filesTransferred":0,)"
                          R"("message":"Waiting for Desk to come online","renamedFiles":[]})");
    EXPECT_EQ(row.kind, "Queued");
    EXPECT_EQ(row.status, "Waiting");
    EXPECT_EQ(row.remote_destination_id, "default");
    EXPECT_EQ(row.remote_destination_name, "Default receive folder");
    EXPECT_EQ(row.conflict_policy, roro::records::ConflictPolicy::keep_both);
  }
  EXPECT_EQ(changes(), 2u);

  auto to_folder = plain;
  to_folder.update({{"destinationId", "photos"}, {"destinationName", "Photos"}, {"destinationPath", "2026"}});
  ASSERT_EQ(call("send_paths", to_folder).rfind("ok ", 0), 0u);
  EXPECT_EQ(persisted().schedules.back().remote_destination_path, "2026");

  auto unknown = plain;
  unknown["peerId"] = "nobody";
  EXPECT_EQ(call("send_paths", unknown), "error Select a paired destination device");
  auto empty = plain;
  // The folder has to exist, so that the refusal is about finding no files in it and not about a
  // missing path.
  fs::create_directories(folder_.path() / "Empty");
  empty["paths"] = {(folder_.path() / "Empty").string()};
  EXPECT_EQ(call("send_paths", empty), "error The selection contains no files");
  // Two sends from the loop and one to the photos folder make three; the two refused sends added
  // none.
  EXPECT_EQ(persisted().schedules.size(), 3u);
}

TEST_F(ScheduleCommands, RowCommandsAnswerNullOrTheirSentence) {
  // The row commands treat each of these four statuses differently, and the cases below share the
  // rows.
  put_row("queued", "Waiting");
  put_row("blocked", "Blocked");
  put_row("failed", "Failed");
  put_row("running", "Running");
  // Taken after the rows are planted, so that whatever the setup announced is left out of the
  // count.
  const std::size_t before = changes();
  struct Case {
    const char *command;
    json args;
    std::string answer;
    const char *row;
    const char *status;  // of that row afterwards
  };
  // The order of the cases matters, since each finds the rows as the earlier ones left them. The
  // first cancel of queued succeeds, so the second is refused. The blocked row goes back to
  // Waiting before it is redirected, and the redirect turns it to Cancelled. For the id missing
  // there is no row to look at, so failed is checked to be untouched.
  const Case cases[] = {
      {"cancel_scheduled_transfer", {{"id", "running"}},
       "error This transfer is already running. Cancel it from Queue instead.", "running", "Running"},
      {"cancel_scheduled_transfer", {{"id", "queued"}}, "ok null", "queued", "Cancelled"},
      {"cancel_scheduled_transfer", {{"id", "queued"}}, "error That schedule has already finished", "queued",
       "Cancelled"},
      {"retry_transfer_checks", {{"id", "failed"}}, "error This job is not waiting for safety checks", "failed",
       "Failed"},
      {"retry_transfer_checks", {{"id", "blocked"}}, "ok null", "blocked", "Waiting"},
      {"retry_failed_transfer", {{"id", "missing"}},
       "error The original transfer details are no longer available. Start a new transfer instead.", "failed",
       "Failed"},
      {"retry_failed_transfer", {{"id", "failed"}}, "ok null", "failed", "Waiting"},
      {"update_queued_destination", {{"id", "running"}, {"destinationId", "a"}, {"destinationName", "A"}},
       "error That transfer destination can no longer be changed", "running", "Running"},
      {"update_queued_destination", {{"id", "blocked"}, {"destinationId", "a"}, {"destinationName", "A"}},
       "ok null", "blocked", "Cancelled"},
  };
  std::size_t successes = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
    EXPECT_EQ(status_of(c.row), c.status) << c.command << " " << c.args.dump();
    // Adds 1 for an accepted command and 0 for a refusal; the nine cases above give four.
    successes += c.answer == "ok null";
  }
  EXPECT_EQ(changes() - before, successes) << "each change is announced once, refusals never";
  const auto rows = persisted().schedules;
  // Four rows were planted and the redirect added the fifth. Redirecting does not edit the waiting
  // row: it cancels that one and appends a replacement with the new destination.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.back().status, "Waiting");
  EXPECT_EQ(rows.back().remote_destination_id, "a");
  EXPECT_EQ(rows.back().remote_destination_path, std::nullopt);
  // Stops the test here if there is no history, because front() on an empty list is undefined.
  ASSERT_FALSE(persisted().history.empty());
  EXPECT_EQ(persisted().history.front().job_id, "queued");
  EXPECT_EQ(persisted().history.front().detail, "Removed from the transfer queue");
}

}  // namespace
}  // namespace shell_test
