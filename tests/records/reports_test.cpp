/*
 * Checks how report, progress and status records are written as JSON, and how the free space
 * needed for a transfer is worked out and put into words. Only PreflightReport is also read back,
 * from text and from a buffered json value; the other records are compared with their written
 * goldens alone. compact_json and indented_json keep one fixed field order, while dumping
 * json_value gives the keys in byte order, so the tests pin the two separately. The constants
 * kReport and kProgress stay unchanged, and a test that needs another value alters a copy.
 */
#include "records/reports.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace roro::records {
namespace {

// The largest unsigned 64-bit value, at which required_bytes stops instead of wrapping round.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The reader's sentence without its " at line L column C" suffix; "" when the text reads.
std::string report_error(std::string_view text) {
  auto result = read_json<PreflightReport>(text);
  if (result.ok()) return "";
  const std::string& error = result.error();
  auto at = error.rfind(" at line ");
  return at == std::string::npos ? error + " [no position]" : error.substr(0, at);
}

// required_bytes agrees with the formula tested further down: 30 bytes + 2 files x 4096 + 67108864
// = 67117086. It is a plain number here, so nothing recomputes it when files or bytes are edited.
const PreflightReport kReport{.destination = "/home/u/In", .files = 2, .bytes = 30,
                              .available_bytes = 500, .required_bytes = 67117086,
                              .existing_files = 1, .issues = {"Not \"ok\"", "Second"},
                              .renamed_file_count = 1,
                              .renamed_files = {{"a:b.txt", "a_b.txt"}}};

TEST(PreflightReportForms, GoldenTextsValueAndReadBack) {
  const std::string compact =
      R"({"destination":"/home/u/In","files":2,"bytes":30,"availableBytes":500,)"
      R"("requiredBytes":67117086,"existingFiles":1,"issues":["Not \"ok\"","Second"],)"
      R"("renamedFileCount":1,"renamedFiles":[{"source":"a:b.txt","destination":"a_b.txt"}]})";
  EXPECT_EQ(compact_json(kReport), compact);
  EXPECT_EQ(indented_json(kReport), R"({
  "destination": "/home/u/In",
  "files": 2,
  "bytes": 30,
  "availableBytes": 500,
  "requiredBytes": 67117086,
  "existingFiles": 1,
  "issues": [
    "Not \"ok\"",
    "Second"
  ],
  "renamedFileCount": 1,
  "renamedFiles": [
    {
      "source": "a:b.txt",
      "destination": "a_b.txt"
    }
  ]
})");
  // The "preflight-result" payload: keys in byte order, each rename's too.
  EXPECT_EQ(json_value(kReport).dump(),
            R"({"availableBytes":500,"bytes":30,"destination":"/home/u/In","existingFiles":1,)"
            R"("files":2,"issues":["Not \"ok\"","Second"],"renamedFileCount":1,)"
            R"("renamedFiles":[{"destination":"a_b.txt","source":"a:b.txt"}],"requiredBytes":67117086})");

  auto from_text = read_json<PreflightReport>(compact);
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, kReport);
  // A report that arrives before its message's tag is read from the buffered value.
  auto from_value = read_json_value<PreflightReport>(nlohmann::json::parse(compact));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, kReport);
}

TEST(PreflightReportForms, EmptyListsAreArraysNeverNull) {
  // The members left out start as zero or empty and are still written, so the text holds all nine
  // keys whatever the report contains.
  EXPECT_EQ(compact_json(PreflightReport{.destination = "/d"}),
            R"({"destination":"/d","files":0,"bytes":0,"availableBytes":0,"requiredBytes":0,)"
            R"("existingFiles":0,"issues":[],"renamedFileCount":0,"renamedFiles":[]})");
  EXPECT_EQ(indented_json(PreflightReport{.destination = "/d"}), R"({
  "destination": "/d",
  "files": 0,
  "bytes": 0,
  "availableBytes": 0,
  "requiredBytes": 0,
  "existingFiles": 0,
  "issues": [],
  "renamedFileCount": 0,
  "renamedFiles": []
})");
}

TEST(PreflightReportRead, DefaultsArrayFormAndRefusals) {
  // Six of the seven required fields, without braces. issues is left out so that the rows can omit
  // it, set it to null or fill it.
  const std::string required =
      R"("destination":"/d","files":1,"bytes":2,"availableBytes":3,"requiredBytes":4,"existingFiles":5)";
  auto read = read_json<PreflightReport>("{" + required + R"(,"issues":["x"]})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, (PreflightReport{"/d", 1, 2, 3, 4, 5, {"x"}, 0, {}}));

  // Seven values, ending with issues, make the shortest array that reads; the rename count and
  // list then take their defaults.
  auto seven = read_json<PreflightReport>(R"(["/d",1,2,3,4,5,[]])");
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_EQ(*seven, (PreflightReport{"/d", 1, 2, 3, 4, 5, {}, 0, {}}));

  struct Case {
    std::string text;
    const char* error;
  };
  // The first row has eight values and reads with a rename count of 7 and no renames, so the
  // reader doesn't hold the count against the list. With six values the sentence speaks of all
  // nine fields, not of the seven needed. In the renamedFiles row the missing destination is the
  // one inside the rename, as the report has its own.
  const Case cases[] = {
      {R"(["/d",1,2,3,4,5,[],7])", ""},
      {R"(["/d",1,2,3,4,5])", "invalid length 6, expected struct PreflightReport with 9 elements"},
      {R"([])", "invalid length 0, expected struct PreflightReport with 9 elements"},
      {"{" + required + "}", "missing field `issues`"},
      {R"({"files":1,"issues":[]})", "missing field `destination`"},
      {"{" + required + R"(,"issues":null})", "invalid type: null, expected a sequence"},
      {"{" + required + R"(,"issues":[],"renamedFiles":[{"source":"a"}]})", "missing field `destination`"},
      {"{" + required + R"(,"issues":[],"requiredBytes":1})", "duplicate field `requiredBytes`"},
      {"{" + required + R"(,"issues":[],"renamedFileCount":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_error(c.text), c.error) << c.text;
}

TEST(RequiredBytes, HeadroomPerFileAndSaturation) {
  struct Case {
    std::uint64_t bytes, files, in_place, required;
  };
  // The first row is 10000 + 1000 x 4096 + 67108864 = 71214864. In the product row, kMax / 4096 +
  // 1 is 2^52, and 4096 times that is 2^64, which would wrap to 0 in plain 64-bit arithmetic and
  // make a huge transfer look small. The last two rows sit at the edge: the sum lands exactly on
  // kMax and then one below it, so clamping must not begin early.
  const Case cases[] = {
      {10'000, 1'000, 0, 71'214'864},
      {0, 0, 0, 67'108'864},
      {1'000, 1, 400, 600 + 67'108'864 + 4'096},
      {100, 0, 200, 67'108'864},  // more in place than announced: never below the headroom
      {kMax, kMax, 0, kMax},
      {kMax, 0, 0, kMax},
      {0, kMax / 4096 + 1, 0, kMax},  // the per-file product alone overflows
      {kMax - 67'108'864, 0, 0, kMax},
      {kMax - 67'108'865, 0, 0, kMax - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(required_bytes(c.bytes, c.files, c.in_place), c.required)
        << c.bytes << " " << c.files << " " << c.in_place;
  }
}

TEST(FreeSpaceIssues, Texts) {
  // The amount needed is the result of the first row in the previous test. Both numbers appear as
  // plain digits without grouping.
  EXPECT_EQ(free_space_issue(71'214'864, 1'000),
            "Not enough free space: 71214864 bytes needed including safety headroom; 1000 "
            "available. Free space or choose another receive folder.");
  // Exactly enough space is no issue: the text appears when less is available than needed, and
  // otherwise the result is empty.
  EXPECT_EQ(free_space_issue(100, 100), std::nullopt);
  EXPECT_EQ(free_space_issue(100, 101), std::nullopt);
  EXPECT_EQ(free_space_unknown_issue("Permission denied (os error 13)"),
            "Cannot check destination free space: Permission denied (os error 13)");
}

// payload_delta is left out here and set on the test's copy. Designated initializers must follow
// the order of the members, so moving a member in the record can stop this from compiling.
const TransferProgress kProgress{.job_id = "job-1", .direction = "Sent", .status = "Transferring",
                                 .source_name = "Photos", .peer_name = "Desk",
                                 .current_file = "a/b.jpg", .bytes_done = 10, .total_bytes = 99,
                                 .files_done = 1, .total_files = 3, .message = "Sending"};

TEST(TransferProgressForms, GoldenTextsAndEventOrder) {
  TransferProgress delta = kProgress;
  // payloadDelta comes first in the two written texts, but between message and peerName once
  // json_value has sorted the keys.
  delta.payload_delta = 4096;
  EXPECT_EQ(compact_json(delta),
            R"({"payloadDelta":4096,"jobId":"job-1","direction":"Sent","status":"Transferring",)"
            R"("sourceName":"Photos","peerName":"Desk","currentFile":"a/b.jpg","bytesDone":10,)"
            R"("totalBytes":99,"filesDone":1,"totalFiles":3,"message":"Sending"})");
  EXPECT_EQ(indented_json(delta), R"({
  "payloadDelta": 4096,
  "jobId": "job-1",
  "direction": "Sent",
  "status": "Transferring",
  "sourceName": "Photos",
  "peerName": "Desk",
  "currentFile": "a/b.jpg",
  "bytesDone": 10,
  "totalBytes": 99,
  "filesDone": 1,
  "totalFiles": 3,
  "message": "Sending"
})");
  EXPECT_EQ(json_value(delta).dump(),
            R"({"bytesDone":10,"currentFile":"a/b.jpg","direction":"Sent","filesDone":1,)"
            R"("jobId":"job-1","message":"Sending","payloadDelta":4096,"peerName":"Desk",)"
            R"("sourceName":"Photos","status":"Transferring","totalBytes":99,"totalFiles":3})");
}

TEST(SendResultForms, GoldenTexts) {
  // Nothing has been moved yet for a queued send: reused, both transferred counts and the rename
  // list keep their defaults, and all of them still appear in the text.
  const SendResult queued{.job_id = "job-1", .completed = false, .queued = true,
                          .message = "Queued for Desk"};
  EXPECT_EQ(compact_json(queued),
            R"({"reused":{"bytes":0,"files":0},"jobId":"job-1","completed":false,"queued":true,)"
            R"("bytesTransferred":0,"filesTransferred":0,"message":"Queued for Desk","renamedFiles":[]})");
  // Reused and transferred amounts are separate totals with different shapes: 5 bytes in 1 file
  // sit in a nested object, while 9 bytes and 2 files are keys of the result itself.
  const SendResult copied{.reused = {5, 1}, .job_id = "job-2", .completed = true,
                          .bytes_transferred = 9, .files_transferred = 2, .message = "Copied",
                          .renamed_files = {{"a?", "a_"}}};
  EXPECT_EQ(indented_json(copied), R"({
  "reused": {
    "bytes": 5,
    "files": 1
  },
  "jobId": "job-2",
  "completed": true,
  "queued": false,
  "bytesTransferred": 9,
  "filesTransferred": 2,
  "message": "Copied",
  "renamedFiles": [
    {
      "source": "a?",
      "destination": "a_"
    }
  ]
})");
}

TEST(SendPreviewForms, GoldenTexts) {
  // skipped_links is left unset to put an empty list beside a filled one. It is written as [] on
  // one line even in the indented form.
  const SendPreview preview{.source_name = "3 selected items", .file_count = 4, .total_bytes = 40,
                            .sensitive_files = {"keys/id_rsa"}, .linked_file_count = 1};
  EXPECT_EQ(compact_json(preview),
            R"({"sourceName":"3 selected items","fileCount":4,"totalBytes":40,)"
            R"("sensitiveFiles":["keys/id_rsa"],"linkedFileCount":1,"skippedLinks":[]})");
  EXPECT_EQ(indented_json(preview), R"({
  "sourceName": "3 selected items",
  "fileCount": 4,
  "totalBytes": 40,
  "sensitiveFiles": [
    "keys/id_rsa"
  ],
  "linkedFileCount": 1,
  "skippedLinks": []
})");
}

TEST(FileConflictForms, GoldenTextsAndEventOrder) {
  // The two hashes differ, so swapping them would show in the goldens. Sorting the keys places id
  // between them.
  const FileConflict conflict{.id = "c-1", .job_id = "incoming-ab", .peer_name = "Desk",
                              .name = "a.txt", .size = 3, .incoming_hash = "11",
                              .existing_hash = "22"};
  EXPECT_EQ(compact_json(conflict),
            R"({"id":"c-1","jobId":"incoming-ab","peerName":"Desk","name":"a.txt","size":3,)"
            R"("incomingHash":"11","existingHash":"22"})");
  EXPECT_EQ(indented_json(conflict), R"({
  "id": "c-1",
  "jobId": "incoming-ab",
  "peerName": "Desk",
  "name": "a.txt",
  "size": 3,
  "incomingHash": "11",
  "existingHash": "22"
})");
  EXPECT_EQ(json_value(conflict).dump(),
            R"({"existingHash":"22","id":"c-1","incomingHash":"11","jobId":"incoming-ab",)"
            R"("name":"a.txt","peerName":"Desk","size":3})");
}

TEST(StatusForms, NullsAndSigns) {
  // Without an expiry the key stays in the text with the value null. The field is signed, as the
  // -5 in the next status shows.
  const NetworkStatus off{.enabled = false, .reason = "Sharing starts off."};
  EXPECT_EQ(compact_json(off), R"({"enabled":false,"expiresAt":null,"reason":"Sharing starts off."})");
  const NetworkStatus on{.enabled = true, .expires_at = -5, .reason = "On"};
  EXPECT_EQ(compact_json(on), R"({"enabled":true,"expiresAt":-5,"reason":"On"})");
  EXPECT_EQ(indented_json(on), "{\n  \"enabled\": true,\n  \"expiresAt\": -5,\n  \"reason\": \"On\"\n}");
  EXPECT_EQ(json_value(off).dump(), R"({"enabled":false,"expiresAt":null,"reason":"Sharing starts off."})");

  // active is left at its default and written as false beside an enabled of true, so the two flags
  // are independent in the text. An unset error becomes null.
  EXPECT_EQ(compact_json(KeepAwakeStatus{.enabled = true}),
            R"({"enabled":true,"active":false,"error":null})");
  EXPECT_EQ(indented_json(KeepAwakeStatus{.enabled = true, .error = "No logind"}),
            "{\n  \"enabled\": true,\n  \"active\": false,\n  \"error\": \"No logind\"\n}");
}

TEST(ClearHistoryResultForms, WarningLeftOutWhenNone) {
  // failed_ledgers is unset and still written as 0. The warning is handled differently: its key
  // disappears when there is none, whereas expiresAt and error in the status records become null.
  const ClearHistoryResult clean{.removed_history = 3, .removed_schedules = 1, .removed_ledgers = 2};
  EXPECT_EQ(compact_json(clean),
            R"({"removedHistory":3,"removedSchedules":1,"removedLedgers":2,"failedLedgers":0})");
  EXPECT_EQ(indented_json(clean), R"({
  "removedHistory": 3,
  "removedSchedules": 1,
  "removedLedgers": 2,
  "failedLedgers": 0
})");
  // Starting from the clean result leaves the failure count and the warning as the sole
  // differences, and the warning's key comes last.
  ClearHistoryResult partial = clean;
  partial.failed_ledgers = 1;
  partial.cleanup_warning = "Some logs stayed";
  EXPECT_EQ(compact_json(partial),
            R"({"removedHistory":3,"removedSchedules":1,"removedLedgers":2,"failedLedgers":1,)"
            R"("cleanupWarning":"Some logs stayed"})");
}

}  // namespace
}  // namespace roro::records
