/*
 * Checks the JSON text of a ScheduledTransfer row and the limits put on its counts. nas_copy gives
 * a filled row whose compact and indented texts are spelled out in full, which fixes key order and
 * spacing. The reading tests start from kRequired or kAll, change single fields where needed, and
 * turn the result into object or array text. The last two tests work on structs alone, calling
 * record_progress and settle_history_reuse on a fresh value for each case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/schedule.hpp"
#include "record_texts.hpp"

namespace roro::records {
namespace {

using testing::Fields;
using testing::read_failure;

// Leaves direction, kind, the peer id and the remote destination unset, so the expected texts also
// show how untouched fields are written: the first two as their default words, the others as null.
ScheduledTransfer nas_copy() {
  ScheduledTransfer s;
  s.mounted_nas = MountedNas{"n1", "Share", "/mnt/share", "windows:1:2:3"};
  s.conflict_policy = ConflictPolicy::skip_identical;
  s.verify_destination = true;
  s.reused = {512, 1};
  s.id = "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d";
  s.paths = {"/home/ana/a.txt", "/home/ana/b"};
  s.peer_name = "share";
  s.destination = "/mnt/share";
  s.destination_name = "share";
  s.source_name = "2 items";
  s.file_count = 3;
  s.total_bytes = 4096;
  s.transferred_bytes = 4096;
  s.transferred_files = 3;
  s.due_at = 1700000000;
  s.created_at = 1699990000;
  s.finished_at = 1700000042;
  s.status = "Completed";
  s.detail = "Copied and verified";
  // The largest 32-bit unsigned value must survive writing and reading; one more is refused in a
  // later test.
  s.attempts = 4294967295u;
  s.next_attempt_at = 1700000000;
  return s;
}

// Adjacent literals join with nothing between them, so this is a single line. A new or moved key
// has to change here, in kIndented and in the text the defaults test expects.
constexpr std::string_view kCompact =
    R"({"mountedNas":{"id":"n1","name":"Share","path":"/mnt/share","identity":"windows:1:2:3"},)"
    R"("conflictPolicy":"skip-identical","verifyDestination":true,)"
    R"("reused":{"bytes":512,"files":1},"id":"6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d",)"
    R"("direction":"Outgoing","kind":"Scheduled","paths":["/home/ana/a.txt","/home/ana/b"],)"
    R"("peerId":null,"peerName":"share","destination":"/mnt/share","destinationName":"share",)"
    R"("remoteDestinationId":null,"remoteDestinationName":null,"remoteDestinationPath":null,)"
    R"("sourceName":"2 items","fileCount":3,"totalBytes":4096,"transferredBytes":4096,)"
    R"("transferredFiles":3,"dueAt":1700000000,"createdAt":1699990000,)"
    R"("finishedAt":1700000042,"status":"Completed","detail":"Copied and verified",)"
    R"("attempts":4294967295,"nextAttemptAt":1700000000})";

// Two spaces per level, ending at the closing brace with no newline; the comparison is exact.
constexpr std::string_view kIndented = R"({
  "mountedNas": {
    "id": "n1",
    "name": "Share",
    "path": "/mnt/share",
    "identity": "windows:1:2:3"
  },
  "conflictPolicy": "skip-identical",
  "verifyDestination": true,
  "reused": {
    "bytes": 512,
    "files": 1
  },
  "id": "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d",
  "direction": "Outgoing",
  "kind": "Scheduled",
  "paths": [
    "/home/ana/a.txt",
    "/home/ana/b"
  ],
  "peerId": null,
  "peerName": "share",
  "destination": "/mnt/share",
  "destinationName": "share",
  "remoteDestinationId": null,
  "remoteDestinationName": null,
  "remoteDestinationPath": null,
  "sourceName": "2 items",
  "fileCount": 3,
  "totalBytes": 4096,
  "transferredBytes": 4096,
  "transferredFiles": 3,
  "dueAt": 1700000000,
  "createdAt": 1699990000,
  "finishedAt": 1700000042,
  "status": "Completed",
  "detail": "Copied and verified",
  "attempts": 4294967295,
  "nextAttemptAt": 1700000000
})";

// The thirteen keys a stored row cannot do without, in declaration order.
const Fields kRequired{{
    {"id", R"("q1")"},
    {"paths", R"([])"},
    {"peerName", R"("Laptop")"},
    {"destinationName", R"("Laptop")"},
    {"sourceName", R"("Docs")"},
    {"fileCount", "2"},
    {"totalBytes", "10"},
    {"dueAt", "-5"},
    {"createdAt", "7"},
    {"status", R"("Paused")"},
    {"detail", R"("Waiting for Laptop to come online")"},
    {"attempts", "0"},
    {"nextAttemptAt", "0"},
}};

// All 27 keys in declaration order: an incoming row.
const Fields kAll{{
    {"mountedNas", "null"},
    {"conflictPolicy", R"("keep-both")"},
    {"verifyDestination", "false"},
    {"reused", "[0,0]"},
    {"id", R"("incoming-ab")"},
    {"direction", R"("Incoming")"},
    {"kind", R"("Queued")"},
    {"paths", "[]"},
    {"peerId", R"("dev-b")"},
    {"peerName", R"("Laptop")"},
    {"destination", "null"},
    {"destinationName", R"("Inbox")"},
    {"remoteDestinationId", R"("s1")"},
    {"remoteDestinationName", R"("Inbox")"},
    {"remoteDestinationPath", "null"},
    {"sourceName", R"("Docs")"},
    {"fileCount", "2"},
    {"totalBytes", "10"},
    {"transferredBytes", "0"},
    {"transferredFiles", "0"},
    {"dueAt", "3"},
    {"createdAt", "3"},
    {"finishedAt", "null"},
    {"status", R"("Waiting")"},
    {"detail", R"("Waiting for your permission to receive from Laptop")"},
    {"attempts", "0"},
    {"nextAttemptAt", "3"},
}};

TEST(ScheduledTransferJson, WritesBothLayoutsAndReadsThemBack) {
  const ScheduledTransfer row = nas_copy();
  EXPECT_EQ(compact_json(row), kCompact);
  EXPECT_EQ(indented_json(row), kIndented);
  for (std::string_view text : {kCompact, kIndented}) {
    auto read = read_json<ScheduledTransfer>(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, row);
  }
  EXPECT_EQ(compact_json(std::vector<ScheduledTransfer>{}), "[]");
}

TEST(ScheduledTransferJson, RequiredKeysAloneReadWithEveryDefault) {
  auto read = read_json<ScheduledTransfer>(kRequired.object());
  ASSERT_TRUE(read.ok()) << read.error();
  // Only fields given in kRequired are set, so each remaining one is compared with the struct's
  // own initial value. paths needs no line because the text gives an empty list.
  ScheduledTransfer expected;
  expected.id = "q1";
  expected.peer_name = "Laptop";
  expected.destination_name = "Laptop";
  expected.source_name = "Docs";
  expected.file_count = 2;
  expected.total_bytes = 10;
  expected.due_at = -5;
  expected.created_at = 7;
  expected.status = "Paused";
  expected.detail = "Waiting for Laptop to come online";
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read->direction, kDefaultScheduleDirection);
  EXPECT_EQ(read->kind, kDefaultScheduleKind);
  // Writing leaves no key out: those absent from the input come back as null, false, zero or their
  // default word.
  EXPECT_EQ(compact_json(*read),
            R"({"mountedNas":null,"conflictPolicy":"keep-both","verifyDestination":false,)"
            R"("reused":{"bytes":0,"files":0},"id":"q1","direction":"Outgoing","kind":"Scheduled",)"
            R"("paths":[],"peerId":null,"peerName":"Laptop","destination":null,)"
            R"("destinationName":"Laptop","remoteDestinationId":null,"remoteDestinationName":null,)"
            R"("remoteDestinationPath":null,"sourceName":"Docs","fileCount":2,"totalBytes":10,)"
            R"("transferredBytes":0,"transferredFiles":0,"dueAt":-5,"createdAt":7,)"
            R"("finishedAt":null,"status":"Paused","detail":"Waiting for Laptop to come online",)"
            R"("attempts":0,"nextAttemptAt":0})");
  // For these three keys, null means the same as absence in the object form.
  auto explicit_nulls = read_json<ScheduledTransfer>(
      kRequired.with("peerId", "null").with("mountedNas", "null").with("finishedAt", "null")
          .object());
  ASSERT_TRUE(explicit_nulls.ok()) << explicit_nulls.error();
  EXPECT_EQ(*explicit_nulls, expected);
}

// In the object form a missing peerId or finishedAt reads as none. The array form is stricter: a
// short array is filled only from keys that carry a default of their own.
TEST(ScheduledTransferJson, ArrayFormDefaultsOnlyKeysWithADefaultOfTheirOwn) {
  // reused is [0,0] in the object text as well, so a nested record may take the array form inside
  // an object.
  auto full = read_json<ScheduledTransfer>(kAll.array(27));
  auto object = read_json<ScheduledTransfer>(kAll.object());
  ASSERT_TRUE(full.ok()) << full.error();
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(*full, *object);
  EXPECT_EQ(full->direction, "Incoming");
  EXPECT_EQ(full->peer_id, "dev-b");

  const std::string length = ", expected struct ScheduledTransfer with 27 elements";
  // The length in the error is the position of the first key with neither an element nor a
  // default, so it can exceed the number of elements given. With 5 elements the text stops after
  // id; direction (5) and kind (6) fill themselves in, and paths (7) fails. With none, the first
  // four keys default and id (4) fails.
  const struct {
    std::size_t elements;
    std::string error;
  } cases[] = {
      {26, "invalid length 26" + length},
      {22, "invalid length 22" + length},  // "finishedAt" has no array default
      {8, "invalid length 8" + length},    // nor has "peerId"
      {5, "invalid length 7" + length},    // "direction" and "kind" default first
      {0, "invalid length 4" + length},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure<ScheduledTransfer>(kAll.array(c.elements)), c.error) << c.elements;
  }
}

TEST(ScheduledTransferJson, RefusesRowsTheStateFileCannotHold) {
  // With detail and paths both gone, paths is named because missing keys are reported in
  // declaration order. 4294967296 is one past the largest u32. reused is added twice because
  // kRequired does not hold it.
  const struct {
    const char* name;
    Fields fields;
    std::string error;
  } cases[] = {
      {"no attempts", kRequired.without({"attempts"}), "missing field `attempts`"},
      {"no nextAttemptAt", kRequired.without({"nextAttemptAt"}), "missing field `nextAttemptAt`"},
      {"first missing in order", kRequired.without({"detail", "paths"}), "missing field `paths`"},
      {"attempts beyond u32", kRequired.with("attempts", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative file count", kRequired.with("fileCount", "-1"),
       "invalid value: integer `-1`, expected u64"},
      {"reused twice", kRequired.plus("reused", "[0,0]").plus("reused", "[0,0]"),
       "duplicate field `reused`"},
      {"NAS folder without identity",
       kRequired.with("mountedNas", R"({"id":"n1","name":"Share","path":"/mnt/share"})"),
       "missing field `identity`"},
      {"unknown conflict policy", kRequired.with("conflictPolicy", R"("replace")"),
       "unknown variant `replace`, expected `keep-both` or `skip-identical`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure<ScheduledTransfer>(c.fields.object()), c.error) << c.name;
  }
  // Broken JSON: only the presence of an error is checked, not its wording.
  EXPECT_NE(read_failure<ScheduledTransfer>(kRequired.with("mountedNas", "nul").object()), "");
}

TEST(ScheduleProgress, NeverExceedsWhatTheRowPlanned) {
  // Counts passed in, then counts stored, for a row planned at 100 bytes and 3 files. Values up to
  // the plan pass unchanged; 101 and 4 are stored as 100 and 3, and so are the largest 64-bit
  // values.
  const struct {
    std::uint64_t bytes, files;
    std::uint64_t saved_bytes, saved_files;
  } cases[] = {
      {0, 0, 0, 0},
      {40, 1, 40, 1},
      {100, 3, 100, 3},
      {101, 4, 100, 3},
      {UINT64_MAX, UINT64_MAX, 100, 3},
  };
  for (const auto& c : cases) {
    ScheduledTransfer row;
    row.total_bytes = 100;
    row.file_count = 3;
    record_progress(row, c.bytes, c.files);
    EXPECT_EQ(row.transferred_bytes, c.saved_bytes) << c.bytes;
    EXPECT_EQ(row.transferred_files, c.saved_files) << c.files;
  }
}

TEST(HistoryReuse, ComesFromTheJobsRowAndNeverExceedsTheTransfer) {
  // Stands first with another id, so taking the first row without comparing ids would give {9, 9}.
  ScheduledTransfer other;
  other.id = "job-2";
  other.reused = {9, 9};
  ScheduledTransfer first;
  first.id = "job-1";
  first.reused = {300, 2};
  // The copy keeps the id job-1; its different figures show that a later row with the same id is
  // not used.
  ScheduledTransfer second = first;
  second.reused = {1, 1};
  const std::vector<ScheduledTransfer> rows{other, first, second};

  // The file count decides whether a record has figures of its own: {50, 0} counts as none and
  // becomes {300, 2}, while {10, 1} stays. The limit then applies to borrowed figures too: {300,
  // 2} against 200 bytes and 1 file gives {200, 1}. With no row to borrow from, {70, 0} is only
  // lowered to {50, 0}.
  const struct {
    const char* name;
    std::string job_id;
    ReuseStats own;
    std::uint64_t bytes, files;
    ReuseStats settled;
  } cases[] = {
      {"taken from the first matching row", "job-1", {0, 0}, 1000, 5, {300, 2}},
      {"taken, then lowered to the transfer", "job-1", {0, 0}, 200, 1, {200, 1}},
      {"own bytes without files are replaced", "job-1", {50, 0}, 1000, 5, {300, 2}},
      {"own figures kept", "job-1", {10, 1}, 1000, 5, {10, 1}},
      {"own figures lowered", "job-1", {10, 4}, 5, 2, {5, 2}},
      {"no matching row", "job-9", {70, 0}, 50, 0, {50, 0}},
  };
  for (const auto& c : cases) {
    TransferRecord record;
    record.job_id = c.job_id;
    record.reused = c.own;
    record.bytes_transferred = c.bytes;
    record.files_transferred = c.files;
    settle_history_reuse(record, rows);
    EXPECT_EQ(record.reused, c.settled) << c.name;
  }
}

}  // namespace
}  // namespace roro::records
