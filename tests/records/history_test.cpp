/*
 * Checks the JSON forms of a transfer record and of the two small records nested in it.
 * finished_send and the two long texts describe the same transfer, so writing and reading are
 * tested against one another. The Fields lists supply a minimal object and a full array, from
 * which tests drop, replace or add entries to reach defaults and errors. Object keys may come from
 * another version of the record, so unknown ones are skipped, while missing required ones are
 * reported in declaration order.
 */
#include <gtest/gtest.h>

#include "records/history.hpp"
#include "record_texts.hpp"

namespace roro::records {
namespace {

using testing::Fields;
using testing::read_failure;

// Gives nearly each member a value that differs from its default, so that a key dropped on either
// side shows up in the round trip. The quotes inside the source name force escaping in the output.
TransferRecord finished_send() {
  TransferRecord r;
  r.record_id = "8d7e1f3a-0b4c-4d2e-9f10-2a3b4c5d6e7f";
  // Bytes come first, then files, as the expected "reused" object shows.
  r.reused = {4096, 1};
  r.job_id = "job-1";
  r.direction = "Sent";
  r.source_name = "Photos \"2024\"";
  r.peer_name = "Desk";
  r.local_path = "/home/ana/Photos";
  r.bytes_transferred = 10240;
  r.files_transferred = 3;
  r.planned_bytes = 10240;
  r.planned_files = 3;
  r.outcome = "Completed";
  r.detail = "Done.";
  r.finished_at = 1700000000;
  r.scheduled = true;
  r.renamed_files = {{"a:b.txt", "a_b.txt"}};
  return r;
}

// In a raw string the backslash stays as it is, so \" here is the two-character JSON escape for
// the quote in the source name.
constexpr std::string_view kCompact =
    R"({"recordId":"8d7e1f3a-0b4c-4d2e-9f10-2a3b4c5d6e7f","reused":{"bytes":4096,"files":1},)"
    R"("jobId":"job-1","direction":"Sent","sourceName":"Photos \"2024\"","peerName":"Desk",)"
    R"("localPath":"/home/ana/Photos","bytesTransferred":10240,"filesTransferred":3,)"
    R"("plannedBytes":10240,"plannedFiles":3,"outcome":"Completed","detail":"Done.",)"
    R"("finishedAt":1700000000,"scheduled":true,)"
    R"("renamedFiles":[{"source":"a:b.txt","destination":"a_b.txt"}]})";

// Nested objects and list entries each go two spaces deeper, and no newline follows the last
// brace. The comparison is exact, so any change of white space fails.
constexpr std::string_view kIndented = R"({
  "recordId": "8d7e1f3a-0b4c-4d2e-9f10-2a3b4c5d6e7f",
  "reused": {
    "bytes": 4096,
    "files": 1
  },
  "jobId": "job-1",
  "direction": "Sent",
  "sourceName": "Photos \"2024\"",
  "peerName": "Desk",
  "localPath": "/home/ana/Photos",
  "bytesTransferred": 10240,
  "filesTransferred": 3,
  "plannedBytes": 10240,
  "plannedFiles": 3,
  "outcome": "Completed",
  "detail": "Done.",
  "finishedAt": 1700000000,
  "scheduled": true,
  "renamedFiles": [
    {
      "source": "a:b.txt",
      "destination": "a_b.txt"
    }
  ]
})";

// The nine keys a stored record cannot do without, in declaration order.
const Fields kRequired{{
    {"jobId", R"("job-2")"},
    {"direction", R"("Received")"},
    {"sourceName", R"("Docs")"},
    {"peerName", R"("Laptop")"},
    {"bytesTransferred", "0"},
    {"filesTransferred", "0"},
    {"outcome", R"("Declined")"},
    {"detail", R"("Declined.")"},
    {"finishedAt", "-1"},
}};

// Every key in declaration order, for the array form.
const Fields kAll{{
    {"recordId", R"("r")"},
    {"reused", "[7,1]"},
    {"jobId", R"("job-3")"},
    {"direction", R"("Local")"},
    {"sourceName", R"("Music")"},
    {"peerName", R"("Backup")"},
    {"localPath", R"("/mnt/backup")"},
    {"bytesTransferred", "9"},
    {"filesTransferred", "2"},
    {"plannedBytes", "9"},
    {"plannedFiles", "2"},
    {"outcome", R"("Completed")"},
    {"detail", R"("Copied.")"},
    {"finishedAt", "5"},
    {"scheduled", "true"},
    {"renamedFiles", R"([["x:y","x_y"]])"},
}};

TEST(TransferRecordJson, WritesBothLayoutsAndReadsThemBack) {
  const TransferRecord record = finished_send();
  EXPECT_EQ(compact_json(record), kCompact);
  EXPECT_EQ(indented_json(record), kIndented);
  // Both layouts go through the same reader, which has to ignore white space between tokens.
  for (std::string_view text : {kCompact, kIndented}) {
    auto read = read_json<TransferRecord>(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, record);
  }
}

TEST(TransferRecordJson, AbsentKeysTakeDefaultsAndAreWrittenBack) {
  auto read = read_json<TransferRecord>(kRequired.object());
  ASSERT_TRUE(read.ok()) << read.error();
  // Only members with required keys are set, apart from the two transfer counters, whose required
  // value 0 equals the default. The remaining members show what an absent key gives.
  TransferRecord expected;
  expected.job_id = "job-2";
  expected.direction = "Received";
  expected.source_name = "Docs";
  expected.peer_name = "Laptop";
  expected.outcome = "Declined";
  expected.detail = "Declined.";
  expected.finished_at = -1;
  EXPECT_EQ(*read, expected);
  // Defaults are written out in full: an absent record ID becomes an empty string, an absent path
  // null and an absent list []. A record read from a short text therefore grows to all sixteen
  // keys when saved again.
  EXPECT_EQ(compact_json(*read),
            R"({"recordId":"","reused":{"bytes":0,"files":0},"jobId":"job-2","direction":"Received",)"
            R"("sourceName":"Docs","peerName":"Laptop","localPath":null,"bytesTransferred":0,)"
            R"("filesTransferred":0,"plannedBytes":0,"plannedFiles":0,"outcome":"Declined",)"
            R"("detail":"Declined.","finishedAt":-1,"scheduled":false,"renamedFiles":[]})");
  // An explicit null for the path reads the same as leaving the key out, so the null written above
  // can be read back.
  auto with_null = read_json<TransferRecord>(kRequired.with("localPath", "null").object());
  ASSERT_TRUE(with_null.ok()) << with_null.error();
  EXPECT_EQ(*with_null, expected);
}

TEST(TransferRecordJson, ArrayFormNeedsEveryRequiredElement) {
  // The nested records are arrays here too: [7,1] becomes 7 bytes and 1 file, and the rename pair
  // is source, then destination.
  auto full = read_json<TransferRecord>(kAll.array(16));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->reused, (ReuseStats{7, 1}));
  EXPECT_EQ(full->renamed_files, (std::vector<DestinationRename>{{"x:y", "x_y"}}));
  EXPECT_EQ(full->finished_at, 5);

  // Fourteen elements end with finishedAt, the last required one. Only "scheduled" and
  // "renamedFiles" are cut off, and both have defaults.
  auto shortest = read_json<TransferRecord>(kAll.array(14));
  ASSERT_TRUE(shortest.ok()) << shortest.error();
  EXPECT_FALSE(shortest->scheduled);
  EXPECT_TRUE(shortest->renamed_files.empty());

  const std::string length = ", expected struct TransferRecord with 16 elements";
  // The number in the message is the index of the first required element that is missing, which
  // can exceed the number given. With 6 elements, localPath at index 6 takes its default and
  // bytesTransferred at index 7 fails, hence 7. With none, indexes 0 and 1 default and jobId at
  // index 2 fails, hence 2.
  const struct {
    std::size_t elements;
    std::string error;
  } cases[] = {
      {13, "invalid length 13" + length},
      {6, "invalid length 7" + length},  // the seventh defaults, the eighth is required
      {0, "invalid length 2" + length},  // "recordId" and "reused" default
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure<TransferRecord>(kAll.array(c.elements)), c.error) << c.elements;
  }
  // An array longer than the record is refused, although an unknown key in an object is skipped.
  // Only the presence of an error is tested, not its wording.
  EXPECT_NE(read_failure<TransferRecord>(kAll.plus("extra", "1").array(17)), "");
}

TEST(TransferRecordJson, RefusesWhatTheRecordCannotHold) {
  // Having a default covers an absent "reused" only: once the key is there, null or an object
  // without both counts is an error. A counter of -1 is an integer out of range, while 1.5 is the
  // wrong type, so the messages differ. "scheduled" is added twice because the minimal list does
  // not contain it.
  const struct {
    const char* name;
    Fields fields;
    std::string error;
  } cases[] = {
      {"first missing in declaration order", kRequired.without({"jobId", "finishedAt"}),
       "missing field `jobId`"},
      {"detail before finishedAt", kRequired.without({"detail", "finishedAt"}),
       "missing field `detail`"},
      {"reused null", kRequired.with("reused", "null"),
       "invalid type: null, expected struct ReuseStats"},
      {"reused without files", kRequired.with("reused", R"({"bytes":1})"),
       "missing field `files`"},
      {"negative counter", kRequired.with("bytesTransferred", "-1"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional counter", kRequired.with("bytesTransferred", "1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {"scheduled twice", kRequired.plus("scheduled", "true").plus("scheduled", "true"),
       "duplicate field `scheduled`"},
      {"rename without destination", kRequired.with("renamedFiles", R"([{"source":"a"}])"),
       "missing field `destination`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure<TransferRecord>(c.fields.object()), c.error) << c.name;
  }
}

TEST(TransferRecordJson, SkipsKeysOfOtherSpellings) {
  // Key matching is exact. A misspelt key raises no error, so its value "x" is dropped and the
  // record ID stays empty.
  const struct {
    const char* name;
    Fields fields;
  } cases[] = {
      {"recordId in other case", kRequired.with("RecordId", R"("x")")},
      {"recordId in snake_case", kRequired.with("record_id", R"("x")")},
      {"extra key inside reused", kRequired.with("reused", R"({"bytes":0,"files":0,"more":[1]})")},
  };
  for (const auto& c : cases) {
    auto read = read_json<TransferRecord>(c.fields.object());
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    EXPECT_EQ(read->record_id, "") << c.name;
    EXPECT_EQ(read->reused, ReuseStats{}) << c.name;
  }
}

TEST(ReuseStatsJson, ReadsBothFormsAndNeedsBothCounts) {
  auto pair = read_json<ReuseStats>("[5,2]");
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(*pair, (ReuseStats{5, 2}));
  // Neither count has a default of its own, although the whole record defaults to zeros when a
  // transfer record lacks it.
  EXPECT_EQ(read_failure<ReuseStats>("[5]"),
            "invalid length 1, expected struct ReuseStats with 2 elements");
  EXPECT_EQ(read_failure<ReuseStats>("{}"), "missing field `bytes`");
}

TEST(DestinationRenameJson, ValueFormSortsKeysWhileTextFormsKeepDeclarationOrder) {
  const DestinationRename rename{"a?.txt", "a_.txt"};
  EXPECT_EQ(compact_json(rename), R"({"source":"a?.txt","destination":"a_.txt"})");
  EXPECT_EQ(indented_json(rename), "{\n  \"source\": \"a?.txt\",\n  \"destination\": \"a_.txt\"\n}");
  // Sorting puts "destination" before "source", the reverse of the declaration. Code that needs
  // the declared order has to use the text writers, not a dump of this value.
  EXPECT_EQ(json_value(rename).dump(), R"({"destination":"a_.txt","source":"a?.txt"})");
  auto read = read_json<DestinationRename>(R"(["a?.txt","a_.txt"])");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, rename);
  EXPECT_EQ(read_failure<DestinationRename>(R"(["a"])"),
            "invalid length 1, expected struct DestinationRename with 2 elements");
}

}  // namespace
}  // namespace roro::records
