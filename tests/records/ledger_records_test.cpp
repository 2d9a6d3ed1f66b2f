/*
 * Pins the text form of ledger lines in both directions, down to exact error sentences. Three
 * fully filled constants go through the compact writer, the indented writer and the reader, and
 * must come back equal. Other tests read hand-written lines in object or array form and compare
 * the result as a whole record. Successful reads go through read_ok, while refusals go through
 * line_error, which reduces a result to one comparable sentence. The shared records are const, so
 * the tests need no order among themselves.
 */
#include "records/ledger_records.hpp"

#include <gtest/gtest.h>

namespace roro::records {
namespace {

// The reader's sentence without its " at line L column C" suffix; "" when the text reads.
std::string line_error(std::string_view line) {
  auto result = read_ledger_record(line);
  if (result.ok()) return "";
  // The reference points into result, which lives to the end of the function, and substr copies
  // before that.
  const std::string& error = result.error();
  // Messages can quote input, as in "unknown variant `Header`", so the search runs from the end: a
  // quoted " at line " earlier in the sentence is not taken for the suffix.
  auto at = error.rfind(" at line ");
  // A sentence without a position gets a marker that matches no expected text, so the tables also
  // prove that each of their errors carries one.
  return at == std::string::npos ? error + " [no position]" : error.substr(0, at);
}

// Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. A failed
// read is reported together with its line and then gives a default record, so the caller's
// comparison still runs without dereferencing an error result. The streamed error() is evaluated
// only when the check fails.
LedgerRecord read_ok(std::string_view line) {
  auto result = read_ledger_record(line);
  EXPECT_TRUE(result.ok()) << line << ": " << result.error();
  return result.ok() ? *result : LedgerRecord{};
}

// The optional root is filled too, so the golden header text has no null and shows where each key
// stands.
const LedgerHeader kHeader{.job_id = "job-1", .direction = "Received", .source_name = "Photos",
                           .peer_name = "Desk", .started_at = 1700000000, .planned_files = 2,
                           .planned_bytes = 300, .root = "/home/u/In", .app_version = "0.15.4"};
// attempt is left at its default on purpose: it is not written, so any other value would be lost
// in the text and the read-back comparison would fail. path, local_path and original_path all
// differ, so a swap of two keys would show.
const LedgerEntry kEntry{.path = "a/b.txt", .size = 10, .sha256 = "ab12", .outcome = "Transferred",
                         .local_path = "/home/u/In/a/b.txt", .original_path = "a/b?.txt", .at = 7};
const LedgerTrailer kTrailer{.outcome = "Completed", .verified = true, .files = 2, .bytes = 300,
                             .finished_at = 1700000100, .log_error = "Could not flush the transfer log"};

struct GoldenCase {
  LedgerRecord record;
  std::string compact;
  std::string indented;
};

TEST(LedgerRecordForms, GoldenTextsAndReadBack) {
  // Adjacent literals are joined by the compiler, so the breaks inside the compact texts are not
  // part of the expected output. The tag comes first and the other keys follow in declaration
  // order.
  const GoldenCase cases[] = {
      {{kHeader},
       R"({"record":"header","jobId":"job-1","direction":"Received","sourceName":"Photos",)"
       R"("peerName":"Desk","startedAt":1700000000,"plannedFiles":2,"plannedBytes":300,)"
       R"("root":"/home/u/In","appVersion":"0.15.4"})",
       R"({
  "record": "header",
  "jobId": "job-1",
  "direction": "Received",
  "sourceName": "Photos",
  "peerName": "Desk",
  "startedAt": 1700000000,
  "plannedFiles": 2,
  "plannedBytes": 300,
  "root": "/home/u/In",
  "appVersion": "0.15.4"
})"},
      {{kEntry},
       R"({"record":"entry","path":"a/b.txt","size":10,"sha256":"ab12","outcome":"Transferred",)"
       R"("localPath":"/home/u/In/a/b.txt","originalPath":"a/b?.txt","at":7})",
       R"({
  "record": "entry",
  "path": "a/b.txt",
  "size": 10,
  "sha256": "ab12",
  "outcome": "Transferred",
  "localPath": "/home/u/In/a/b.txt",
  "originalPath": "a/b?.txt",
  "at": 7
})"},
      {{kTrailer},
       R"({"record":"trailer","outcome":"Completed","verified":true,"files":2,"bytes":300,)"
       R"("finishedAt":1700000100,"logError":"Could not flush the transfer log"})",
       R"({
  "record": "trailer",
  "outcome": "Completed",
  "verified": true,
  "files": 2,
  "bytes": 300,
  "finishedAt": 1700000100,
  "logError": "Could not flush the transfer log"
})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_ledger_record(c.record), c.compact);
    EXPECT_EQ(indented_json(c.record), c.indented);
    EXPECT_EQ(read_ok(c.compact), c.record) << c.compact;
    // The line reader also takes the indented form, so line breaks between tokens do not end a
    // record.
    EXPECT_EQ(read_ok(c.indented), c.record) << c.indented;
  }
}

// An unset optional keeps its key and gets null, while plain strings and numbers are written as ""
// and 0. A written line therefore has the same set of keys whatever was filled in.
TEST(LedgerRecordForms, AbsentOptionalsAreWrittenAsNull) {
  const LedgerRecord header{LedgerHeader{.job_id = "j", .direction = "Sent", .source_name = "s",
                                         .peer_name = "p", .started_at = -5}};
  EXPECT_EQ(write_ledger_record(header),
            R"({"record":"header","jobId":"j","direction":"Sent","sourceName":"s","peerName":"p",)"
            R"("startedAt":-5,"plannedFiles":0,"plannedBytes":0,"root":null,"appVersion":""})");
  // attempt is 3 here, yet the expected text has no trace of it.
  const LedgerRecord entry{LedgerEntry{.path = "x", .outcome = "Incomplete", .attempt = 3}};
  EXPECT_EQ(write_ledger_record(entry),
            R"({"record":"entry","path":"x","size":0,"sha256":null,"outcome":"Incomplete",)"
            R"("localPath":null,"originalPath":null,"at":0})");
  const LedgerRecord trailer{LedgerTrailer{.outcome = "Failed"}};
  EXPECT_EQ(write_ledger_record(trailer),
            R"({"record":"trailer","outcome":"Failed","verified":false,"files":0,"bytes":0,)"
            R"("finishedAt":0,"logError":null})");
}

// The value forms are nlohmann objects, which keep their keys sorted, so dump() gives alphabetical
// order instead of declaration order. They also lack the "record" tag, so the kind cannot be told
// from the value itself.
TEST(LedgerRecordForms, ExportValuesSortKeysAndLeaveOutAttempt) {
  LedgerEntry entry = kEntry;
  entry.attempt = 7;
  EXPECT_EQ(ledger_entry_value(entry).dump(),
            R"({"at":7,"localPath":"/home/u/In/a/b.txt","originalPath":"a/b?.txt",)"
            R"("outcome":"Transferred","path":"a/b.txt","sha256":"ab12","size":10})");
  EXPECT_EQ(ledger_header_value(LedgerHeader{}).dump(),
            R"({"appVersion":"","direction":"","jobId":"","peerName":"","plannedBytes":0,)"
            R"("plannedFiles":0,"root":null,"sourceName":"","startedAt":0})");
  EXPECT_EQ(ledger_trailer_value(kTrailer).dump(),
            R"({"bytes":300,"files":2,"finishedAt":1700000100,)"
            R"("logError":"Could not flush the transfer log","outcome":"Completed","verified":true})");
}

TEST(LedgerRecordRead, AbsentKeysTakeTheirDefaults) {
  auto header = read_ok(
      R"({"record":"header","jobId":"j","direction":"Sent","sourceName":"s","peerName":"p",)"
      R"("startedAt":-5,"plannedFiles":1,"plannedBytes":2})");
  EXPECT_EQ(header, (LedgerRecord{LedgerHeader{.job_id = "j", .direction = "Sent",
                                               .source_name = "s", .peer_name = "p",
                                               .started_at = -5, .planned_files = 1,
                                               .planned_bytes = 2}}));
  // Reading and writing again does not reproduce the input: the absent root comes back as null and
  // the absent appVersion as "". Compare records, not texts, when a line may be short.
  EXPECT_EQ(write_ledger_record(header),
            R"({"record":"header","jobId":"j","direction":"Sent","sourceName":"s","peerName":"p",)"
            R"("startedAt":-5,"plannedFiles":1,"plannedBytes":2,"root":null,"appVersion":""})");

  auto entry = read_ok(R"({"record":"entry","path":"x","size":1,"outcome":"Transferred","at":2})");
  EXPECT_EQ(entry, (LedgerRecord{LedgerEntry{.path = "x", .size = 1, .outcome = "Transferred",
                                             .at = 2}}));

  auto trailer = read_ok(
      R"({"record":"trailer","outcome":"Failed","verified":false,"files":0,"bytes":0,"finishedAt":3})");
  EXPECT_EQ(trailer, (LedgerRecord{LedgerTrailer{.outcome = "Failed", .finished_at = 3}}));
}

TEST(LedgerRecordRead, AttemptIsReadButNeverWritten) {
  // attempt stands before the tag, so the reader meets a field before it knows which kind of
  // record it belongs to and must still deliver it.
  auto entry = read_ok(
      R"({"attempt":7,"record":"entry","path":"x","size":1,"outcome":"Transferred","at":2})");
  // std::get throws if the line was read as another kind, which also fails the test.
  EXPECT_EQ(std::get<LedgerEntry>(entry.value).attempt, 7u);
  EXPECT_EQ(write_ledger_record(entry).find("attempt"), std::string::npos);
  EXPECT_EQ(indented_json(entry).find("attempt"), std::string::npos);
  EXPECT_FALSE(json_value(entry).contains("attempt"));
}

TEST(LedgerRecordRead, TagAnywhereAndUnknownKeysSkipped) {
  const std::string first = R"({"record":"entry","path":"x","size":1,"outcome":"Transferred","at":2})";
  // Here the tag comes last, and the unknown "note" holds nested arrays and objects that must be
  // skipped as one whole value for the following keys to be found.
  const std::string last = R"({"path":"x","note":[1,{"a":[]}],"size":1,"outcome":"Transferred","at":2,"record":"entry"})";
  EXPECT_EQ(read_ok(first), read_ok(last));
  // An explicit null for root equals leaving it out.
  EXPECT_EQ(read_ok(R"({"record":"header","jobId":"j","direction":"Sent","sourceName":"s",)"
                    R"("peerName":"p","startedAt":0,"plannedFiles":0,"plannedBytes":0,"root":null})"),
            (LedgerRecord{LedgerHeader{.job_id = "j", .direction = "Sent", .source_name = "s",
                                       .peer_name = "p"}}));
}

TEST(LedgerRecordRead, ArrayFormAtItsShortestAndOneShort) {
  struct Case {
    const char* line;
    const char* error;  // "" when the line reads
  };
  // Element 0 is the tag and is not counted in the lengths. Seven values after "header" are enough
  // because root and appVersion have defaults; with six, the message says length 6 of 9 elements.
  // The number is the position of the first required element that is absent, not the count of
  // those present: ["entry","x",1] has two values after its tag but reports 3.
  const Case cases[] = {
      {R"(["header","j","Sent","s","p",5,1,2])", ""},
      {R"(["header","j","Sent","s","p",5,1])",
       "invalid length 6, expected struct LedgerHeader with 9 elements"},
      {R"(["entry","x",1,null,"Transferred",null,null,2])", ""},
      {R"(["entry","x",1,null,"Transferred",null,null])",
       "invalid length 6, expected struct LedgerEntry with 8 elements"},
      // "sha256" defaults, so the missing element is "outcome" at position 3.
      {R"(["entry","x",1])", "invalid length 3, expected struct LedgerEntry with 8 elements"},
      {R"(["trailer","Cancelled",false,0,0,9])", ""},
      {R"(["trailer","Cancelled",false,0,0])",
       "invalid length 4, expected struct LedgerTrailer with 6 elements"},
      {R"([])", "missing field `record`"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_error(c.line), c.error) << c.line;

  // The values after the tag fill the fields in declaration order, so moving a field in the struct
  // would change what existing array lines mean.
  EXPECT_EQ(read_ok(R"(["header","j","Sent","s","p",5,1,2])"),
            (LedgerRecord{LedgerHeader{.job_id = "j", .direction = "Sent", .source_name = "s",
                                       .peer_name = "p", .started_at = 5, .planned_files = 1,
                                       .planned_bytes = 2}}));
  EXPECT_EQ(read_ok(R"(["trailer","Cancelled",false,0,0,9])"),
            (LedgerRecord{LedgerTrailer{.outcome = "Cancelled", .finished_at = 9}}));
}

TEST(LedgerRecordRead, Refusals) {
  // Holds the required entry keys except size, so each case below adds size itself: valid,
  // negative or twice.
  const std::string entry_keys = R"("path":"x","outcome":"Transferred","at":2)";
  struct Case {
    std::string line;
    const char* error;
  };
  // Wrong JSON kinds and out-of-range numbers give different sentences: 1.5 for a u64 is an
  // invalid type, while -1 is an invalid value. 4294967296 is 2^32, one above the largest u32, so
  // it must be refused and not wrap to 0. A header with only startedAt reports jobId, the first
  // missing key in declaration order. Booleans are strict: neither "true" nor 1 is accepted.
  const Case cases[] = {
      {R"({"jobId":"j"})", "missing field `record`"},
      {R"({"record":"Header"})", "unknown variant `Header`, expected one of `header`, `entry`, `trailer`"},
      {R"({"record":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"record":"entry","record":"entry",)" + entry_keys + R"(,"size":1})", "duplicate field `record`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum LedgerRecord"},
      {R"("entry")", "invalid type: string \"entry\", expected internally tagged enum LedgerRecord"},
      {R"({"record":"header","startedAt":0})", "missing field `jobId`"},
      {R"({"record":"trailer","outcome":"Cancelled","files":0,"bytes":0,"finishedAt":0})",
       "missing field `verified`"},
      {R"({"record":"trailer","outcome":"Completed","verified":"true","files":0,"bytes":0,"finishedAt":0})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"record":"trailer","outcome":"Completed","verified":1,"files":0,"bytes":0,"finishedAt":0})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"record":"entry",)" + entry_keys + R"(,"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"record":"entry",)" + entry_keys + R"(,"size":1,"attempt":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"record":"entry",)" + entry_keys + R"(,"size":1,"attempt":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"record":"entry",)" + entry_keys + R"(,"size":1,"size":1})", "duplicate field `size`"},
      {R"({"record":"header","jobId":"j","direction":"Sent","sourceName":"s","peerName":"p",)"
       R"("startedAt":0,"plannedFiles":1.5,"plannedBytes":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"record":"entry",)" + entry_keys + R"(,"size":1} {})", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_error(c.line), c.error) << c.line;
  // Blank space after the record is allowed, whereas a second value there is "trailing
  // characters". The escapes sit in an ordinary literal because a raw string would keep the
  // backslashes as text.
  EXPECT_EQ(line_error(R"({"record":"entry",)" + entry_keys + R"(,"size":1} )" "\t\r\n"), "");
}

}  // namespace
}  // namespace roro::records
