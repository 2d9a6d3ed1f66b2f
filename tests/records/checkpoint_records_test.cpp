/*
 * Pins the JSON text of receive checkpoints and the messages their readers give. A journal record,
 * either a header or an entry line, is written, compared with a golden string and read back to an
 * equal record; entry lines can also be appended directly to a string and must give the same text.
 * The whole-document reader takes the header fields together with a map of entries. Refusal tables
 * pass through error_of, which strips the position so that only the sentence is compared. The last
 * test covers the identity texts built from file numbers.
 */
#include "records/checkpoint_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace roro::records {
namespace {

// The reader's sentence without its " at line L column C" suffix; "" when the text reads.
template <class T>
std::string error_of(const Result<T>& result) {
  // Empty text stands for success, so the tables can mix readable and refused lines. An error
  // without a position gets a marker that matches no expected sentence, so each refusal must also
  // say where it happened.
  if (result.ok()) return "";
  const std::string& error = result.error();
  // Searches from the end, because the message can quote input that holds the same words.
  auto at = error.rfind(" at line ");
  return at == std::string::npos ? error + " [no position]" : error.substr(0, at);
}

std::string line_error(std::string_view line) { return error_of(read_checkpoint_record(line)); }
std::string document_error(std::string_view text) { return error_of(read_receive_checkpoint(text)); }

// The time is decimal text, which lets a count past 64 bits keep all its digits.
const SavedFileIdentity kIdentity{.id = "2049:131", .modified_nanos = "1700000000123456789",
                                  .size = 5};
// kept_existing and commit_started are left at their defaults, and the golden text still shows
// them as false. The length, choice and existing digest stay unset, and their keys do not appear
// at all.
const ReceiveCheckpointEntry kEntry{.needs_review = true, .source_sha256 = "aa", .sha256 = "bb",
                                    .reused = true, .final_path = "/r/a.txt",
                                    .temporary_path = "/r/.a.part", .size = 5, .completed = true,
                                    .identity = kIdentity};
const CheckpointHeaderLine kHeader{.job_id = "incoming-ab", .peer_id = "dev-1",
                                   .source_name = "Photos", .total_files = 2, .total_bytes = 10,
                                   .receive_root = "/r"};

// An entry as a new file starts it: only the required keys.
const std::string kBareEntry =
    R"({"final_path":"/r/b","temporary_path":"/r/.b.part","size":3,"completed":false})";
// What kBareEntry must read as. Fields not named here hold their defaults, so comparing with it
// also proves what absent keys turn into.
const ReceiveCheckpointEntry kBare{.final_path = "/r/b", .temporary_path = "/r/.b.part", .size = 3};

// Fixes the one-line and the indented layout. Key order is part of both texts, with the record tag
// first.
TEST(CheckpointJournalForms, GoldenTextsAndReadBack) {
  struct Case {
    CheckpointJournalRecord record;
    std::string compact;
    std::string indented;
  };
  const Case cases[] = {
      {{kHeader},
       R"({"record":"header","job_id":"incoming-ab","peer_id":"dev-1","source_name":"Photos",)"
       R"("total_files":2,"total_bytes":10,"receive_root":"/r"})",
       R"({
  "record": "header",
  "job_id": "incoming-ab",
  "peer_id": "dev-1",
  "source_name": "Photos",
  "total_files": 2,
  "total_bytes": 10,
  "receive_root": "/r"
})"},
      {{CheckpointEntryLine{"a.txt", kEntry}},
       R"({"record":"entry","path":"a.txt","entry":{"needs_review":true,"source_sha256":"aa",)"
       R"("kept_existing":false,"sha256":"bb","reused":true,"final_path":"/r/a.txt",)"
       R"("temporary_path":"/r/.a.part","size":5,"completed":true,"commit_started":false,)"
       R"("identity":{"id":"2049:131","modified_nanos":"1700000000123456789","size":5}}})",
       R"({
  "record": "entry",
  "path": "a.txt",
  "entry": {
    "needs_review": true,
    "source_sha256": "aa",
    "kept_existing": false,
    "sha256": "bb",
    "reused": true,
    "final_path": "/r/a.txt",
    "temporary_path": "/r/.a.part",
    "size": 5,
    "completed": true,
    "commit_started": false,
    "identity": {
      "id": "2049:131",
      "modified_nanos": "1700000000123456789",
      "size": 5
    }
  }
})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_checkpoint_record(c.record), c.compact);
    EXPECT_EQ(indented_json(c.record), c.indented);
    // Layout does not matter to the reader: both texts must give the same record.
    for (const auto& text : {c.compact, c.indented}) {
      auto read = read_checkpoint_record(text);
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, c.record);
    }
  }
}

// Unset digests and an unset identity are written as null and keep their place in the text, unlike
// the later keys of the next test, which vanish without a value.
TEST(CheckpointJournalForms, EntryWithoutDigestsOrIdentity) {
  const CheckpointJournalRecord line{CheckpointEntryLine{"b", kBare}};
  const std::string text = write_checkpoint_record(line);
  EXPECT_EQ(text,
            R"({"record":"entry","path":"b","entry":{"needs_review":false,"source_sha256":null,)"
            R"("kept_existing":false,"sha256":null,"reused":false,"final_path":"/r/b",)"
            R"("temporary_path":"/r/.b.part","size":3,"completed":false,"commit_started":false,)"
            R"("identity":null}})");
  auto read = read_checkpoint_record(text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, line);
}

// The three later keys appear only with a value, after the eleven older ones, so an entry without
// them is byte for byte what older versions wrote, and their lines read with them absent.
TEST(CheckpointJournalForms, LaterKeysOnlyWithAValue) {
  // This entry has a length and no existing digest, the replacing one a digest and no length, so
  // both keys are checked present and absent.
  ReceiveCheckpointEntry resumed = kBare;
  resumed.synced_length = 2;
  resumed.commit_started = true;
  resumed.commit_choice = ConflictChoice::keep_existing;
  // A replace decision carries the digest of the existing file it replaces.
  ReceiveCheckpointEntry replacing = kBare;
  replacing.commit_started = true;
  replacing.commit_choice = ConflictChoice::replace;
  replacing.existing_sha256 = std::string(64, 'e');
  // The common front of both texts. It ends in a comma, so each case adds just its later keys and
  // the closing braces.
  const std::string older_keys =
      R"({"record":"entry","path":"b","entry":{"needs_review":false,"source_sha256":null,)"
      R"("kept_existing":false,"sha256":null,"reused":false,"final_path":"/r/b",)"
      R"("temporary_path":"/r/.b.part","size":3,"completed":false,"commit_started":true,"identity":null,)";
  const struct {
    ReceiveCheckpointEntry entry;
    std::string text;
  } cases[] = {
      {resumed, older_keys + R"("synced_length":2,"commit_choice":"keep-existing"}})"},
      {replacing, older_keys + R"("commit_choice":"replace","existing_sha256":")" + std::string(64, 'e') + R"("}})"},
  };
  for (const auto &c : cases) {
    const CheckpointJournalRecord line{CheckpointEntryLine{"b", c.entry}};
    const std::string text = write_checkpoint_record(line);
    EXPECT_EQ(text, c.text);
    auto read = read_checkpoint_record(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, line);
  }
  // An older journal's decision, written before the digest was kept with it, reads without one.
  auto older = read_checkpoint_record(R"({"record":"entry","path":"b","entry":{"final_path":"/r/b",)"
                                      R"("temporary_path":"/t","size":3,"completed":false,"commit_started":true,)"
                                      R"("commit_choice":"replace"}})");
  ASSERT_TRUE(older.ok()) << older.error();
  EXPECT_EQ(std::get<CheckpointEntryLine>(older->value).entry.commit_choice, ConflictChoice::replace);
  EXPECT_FALSE(std::get<CheckpointEntryLine>(older->value).entry.existing_sha256.has_value());

  struct Case {
    const char *choice;
    std::optional<ConflictChoice> expected;
  };
  for (const Case &c : {Case{"keep-both", ConflictChoice::keep_both}, Case{"replace", ConflictChoice::replace},
                        Case{"keep-existing", ConflictChoice::keep_existing}}) {
    // commit_started is absent on purpose of the case: a choice reads on its own, without that
    // flag being true.
    auto choice = read_checkpoint_record(R"({"record":"entry","path":"b","entry":{"final_path":"/r/b",)"
                                         R"("temporary_path":"/t","size":3,"completed":false,"commit_choice":")" +
                                         std::string(c.choice) + R"("}})");
    ASSERT_TRUE(choice.ok()) << choice.error();
    EXPECT_EQ(std::get<CheckpointEntryLine>(choice->value).entry.commit_choice, c.expected) << c.choice;
  }
  EXPECT_EQ(line_error(R"({"record":"entry","path":"b","entry":{"final_path":"/r/b","temporary_path":"/t",)"
                       R"("size":3,"completed":false,"commit_choice":"Replace"}})"),
            "unknown variant `Replace`, expected one of `keep-both`, `replace`, `keep-existing`");
  // The length is unsigned, so a negative number is refused and not wrapped into a huge one.
  EXPECT_EQ(line_error(R"({"record":"entry","path":"b","entry":{"final_path":"/r/b","temporary_path":"/t",)"
                       R"("size":3,"completed":false,"synced_length":-1}})"),
            "invalid value: integer `-1`, expected u64");
}

// The entry line written straight from a path and an entry is the journal record's own text.
TEST(CheckpointJournalForms, EntryRecordWrittenInPlaceMatchesTheRecord) {
  ReceiveCheckpointEntry later = kBare;
  // Zero is a value and must be written; only an unset length leaves the key out.
  later.synced_length = 0;
  later.commit_choice = ConflictChoice::replace;
  ReceiveCheckpointEntry quoted = kEntry;
  // A quote, a backslash, a newline and a two-byte UTF-8 character: the direct writer has to
  // escape, or pass through, exactly what the record writer does.
  quoted.final_path = "/r/\"q\"\\x\n\xc3\xa9";
  quoted.identity.reset();
  ReceiveCheckpointEntry kept = kEntry;
  kept.kept_existing = true;
  kept.commit_started = true;
  kept.source_sha256.reset();
  // The largest 64-bit value, 18446744073709551615, here and in synced_length shows up any signed
  // conversion or digit buffer that is too short for 20 digits.
  kept.identity->size = std::numeric_limits<std::uint64_t>::max();
  kept.synced_length = std::numeric_limits<std::uint64_t>::max();
  ReceiveCheckpointEntry both = kBare;
  both.commit_choice = ConflictChoice::keep_both;
  ReceiveCheckpointEntry replacing = kEntry;
  replacing.commit_started = true;
  replacing.commit_choice = ConflictChoice::replace;
  // Quotes and a backslash instead of hex show that the digest is escaped like other text, not
  // copied raw.
  replacing.existing_sha256 = "\"e\"\\";
  ReceiveCheckpointEntry existing = kBare;
  existing.commit_choice = ConflictChoice::keep_existing;
  // Empty text and size 0 still make an identity, so it is written as an object and not as null.
  // The byte 0x7f lies outside the control range that JSON requires to be escaped, a point where
  // two writers could easily differ.
  existing.identity = SavedFileIdentity{.id = "\x7f:\"", .modified_nanos = "", .size = 0};
  struct Case {
    std::string path;
    ReceiveCheckpointEntry entry;
  } cases[] = {
      {"a.txt", kEntry},
      {"b", kBare},
      {"", later},
      {"dir/\"q\"\\x\t\x01 \xc3\xa9", quoted},
      {"k", kept},
      {"both", both},
      {"existing", existing},
      {"replacing", replacing},
  };
  for (const auto& c : cases) {
    // Starts with text in it to prove that the function appends: what was there stays, and no
    // separator is put between.
    std::string out = "kept";
    append_checkpoint_entry_record(out, c.path, c.entry);
    EXPECT_EQ(out, "kept" + write_checkpoint_record({CheckpointEntryLine{c.path, c.entry}})) << c.path;
  }
}

TEST(CheckpointJournalRead, AbsentKeysTakeTheirDefaults) {
  // The tag comes last here, so the fields before it have to be kept until it tells which variant
  // they belong to.
  auto read = read_checkpoint_record(R"({"path":"b","entry":)" + kBareEntry + R"(,"record":"entry"})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, (CheckpointJournalRecord{CheckpointEntryLine{"b", kBare}}));

  // Keys of the other variant, or unknown ones, are skipped.
  auto header = read_checkpoint_record(
      R"({"record":"header","job_id":"incoming-ab","peer_id":"dev-1","source_name":"Photos",)"
      R"("total_files":2,"total_bytes":10,"receive_root":"/r","path":"x","entries":{}})");
  ASSERT_TRUE(header.ok()) << header.error();
  EXPECT_EQ(*header, CheckpointJournalRecord{kHeader});
}

// A record can also be an array with the tag first and the fields in order. Length errors leave
// the tag out: the header without its receive_root has six elements, of which five are fields, so
// the message says 5.
TEST(CheckpointJournalRead, ArrayForms) {
  struct Case {
    std::string line;
    const char* error;
  };
  const Case cases[] = {
      {R"(["header","j","p","s",1,2,"/r"])", ""},
      {R"(["header","j","p","s",1,2])",
       "invalid length 5, expected struct variant CheckpointJournalRecord::Header with 6 elements"},
      {R"(["entry","b",)" + kBareEntry + "]", ""},
      {R"(["entry","b"])",
       "invalid length 1, expected struct variant CheckpointJournalRecord::Entry with 2 elements"},
      {R"(["entry","b",[false,null,false,null,false,"/r/b","/r/.b.part",3,false]])", ""},
      {"[]", "missing field `record`"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_error(c.line), c.error) << c.line;

  // Nine elements reach up to completed, the last required field, and those after it take their
  // defaults. An array cannot skip earlier fields, so optional ones before that point need a null
  // or a value.
  auto nine = read_checkpoint_record(
      R"(["entry","b",[true,"aa",false,"bb",true,"/r/b","/r/.b.part",3,true]])");
  ASSERT_TRUE(nine.ok()) << nine.error();
  const auto& entry = std::get<CheckpointEntryLine>(nine->value).entry;
  EXPECT_FALSE(entry.commit_started);
  EXPECT_FALSE(entry.identity.has_value());
  EXPECT_TRUE(entry.completed);
  EXPECT_EQ(entry.sha256, "bb");
}

TEST(CheckpointJournalRead, Refusals) {
  // Three of the four required keys. completed is left out, so a case can test its absence or add
  // it along with further keys.
  const std::string entry_keys = R"("final_path":"/r/b","temporary_path":"/r/.b.part","size":3)";
  auto entry_line = [](const std::string& entry) {
    return R"({"record":"entry","path":"b","entry":)" + entry + "}";
  };
  struct Case {
    std::string line;
    const char* error;
  };
  // An array error gives the position of the first required field it lacks, not the number of
  // elements found. For [true], needs_review is read, the four fields after it fall back to
  // defaults, and final_path at index 5 is missing, hence length 5; with eight elements it is
  // completed at index 8. Objects likewise name the first missing required field in declared
  // order: the entry without final_path and completed is refused for final_path.
  const Case cases[] = {
      {"true", "invalid type: boolean `true`, expected internally tagged enum CheckpointJournalRecord"},
      {R"({"record":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"record":"Entry","path":"b","entry":)" + kBareEntry + "}",
       "unknown variant `Entry`, expected `header` or `entry`"},
      {R"({"path":"b"})", "missing field `record`"},
      {R"({"record":"entry","path":"b","record":"entry","entry":)" + kBareEntry + "}",
       "duplicate field `record`"},
      {R"({"record":"header","job_id":"j","peer_id":"p","source_name":"s","total_files":1,"total_bytes":2})",
       "missing field `receive_root`"},
      {R"({"record":"entry","entry":)" + kBareEntry + "}", "missing field `path`"},
      {R"({"record":"entry","path":"b","path":"c","entry":)" + kBareEntry + "}",
       "duplicate field `path`"},
      {entry_line("{" + entry_keys + "}"), "missing field `completed`"},
      {entry_line(R"({"temporary_path":"/t","size":3})"), "missing field `final_path`"},
      {entry_line(R"("x")"), "invalid type: string \"x\", expected struct ReceiveCheckpointEntry"},
      {entry_line("[true]"), "invalid length 5, expected struct ReceiveCheckpointEntry with 14 elements"},
      {entry_line(R"([false,null,false,null,false,"/r/b","/r/.b.part",3])"),
       "invalid length 8, expected struct ReceiveCheckpointEntry with 14 elements"},
      {entry_line("{" + entry_keys + R"(,"completed":false,"identity":5})"),
       "invalid type: integer `5`, expected struct SavedFileIdentity"},
      {entry_line("{" + entry_keys + R"(,"completed":false,"identity":{"id":"1:2","modified_nanos":12,"size":1}})"),
       "invalid type: integer `12`, expected a string"},
      {entry_line("{" + entry_keys + R"(,"completed":false,"identity":["1:2","12"]})"),
       "invalid length 2, expected struct SavedFileIdentity with 3 elements"},
      {entry_line("{" + entry_keys + R"(,"completed":false,"identity":{"id":"1:2","modified_nanos":"1","size":-1}})"),
       "invalid value: integer `-1`, expected u64"},
      {entry_line(R"({"final_path":"/r/b","temporary_path":"/t","size":1.5,"completed":false})"),
       "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_error(c.line), c.error) << c.line;
}

TEST(CheckpointJournalRead, NullOnlyForOptionals) {
  const std::string keys = R"("final_path":"/r/b","temporary_path":"/t","size":3)";
  // Adds the inner braces itself, so callers pass bare keys, unlike the helper of the same name in
  // the test above.
  auto entry_line = [](const std::string& entry) {
    return R"({"record":"entry","path":"b","entry":{)" + entry + "}}";
  };
  // An explicit null must give the same entry as leaving the key out.
  auto read = read_checkpoint_record(entry_line(
      keys + R"(,"completed":true,"identity":null,"sha256":null,"source_sha256":null)"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(std::get<CheckpointEntryLine>(read->value).entry,
            (ReceiveCheckpointEntry{.final_path = "/r/b", .temporary_path = "/t", .size = 3,
                                    .completed = true}));
  // The line is read through a buffered value before its tag is known, which names null
  // "unit value".
  EXPECT_EQ(line_error(entry_line(keys + R"(,"completed":null)")),
            "invalid type: unit value, expected a boolean");
  // reused may be absent and then defaults to false, but once the key is there it must hold a
  // boolean; having a default does not make null acceptable.
  EXPECT_EQ(line_error(entry_line(keys + R"(,"completed":true,"reused":null)")),
            "invalid type: unit value, expected a boolean");
}

TEST(SavedFileIdentityRead, NanosecondTextAndSizeRange) {
  auto identity_in = [](const std::string& identity) {
    return R"({"record":"entry","path":"b","entry":{"final_path":"/r/b","temporary_path":"/t",)"
           R"("size":3,"completed":true,"identity":)" + identity + "}}";
  };
  // The largest unsigned 128-bit value. It has to come back digit for digit, which it could not do
  // by way of a 64-bit number.
  const std::string digits39 = "340282366920938463463374607431768211455";
  auto read = read_checkpoint_record(identity_in(
      R"({"id":"1:2","modified_nanos":")" + digits39 + R"(","size":18446744073709551615})"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(std::get<CheckpointEntryLine>(read->value).entry.identity,
            (SavedFileIdentity{"1:2", digits39, std::numeric_limits<std::uint64_t>::max()}));

  // An identity has an array form too: id, time and size, all three required.
  auto array = read_checkpoint_record(identity_in(R"(["1:2","12",4])"));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(std::get<CheckpointEntryLine>(array->value).entry.identity,
            (SavedFileIdentity{"1:2", "12", 4}));
}

TEST(ReceiveCheckpointDocument, ReadsEntriesAsAMap) {
  const std::string head =
      R"("job_id":"j","peer_id":"p","source_name":"s","total_files":2,"total_bytes":8,"receive_root":"/r")";
  const std::string first =
      R"({"final_path":"/r/1","temporary_path":"/t/1","size":1,"completed":false})";
  // The text holds three keys but two distinct paths, so two entries remain. A repeated map key is
  // accepted, whereas a repeated field of a journal record is refused as a duplicate.
  auto read = read_receive_checkpoint("{" + head + R"(,"entries":{"a":)" + first + R"(,"b":)" +
                                      kBareEntry + R"(,"a":)" + kBareEntry + "}}");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries.at("a"), kBare);  // the later "a" replaces the earlier one
  EXPECT_EQ(read->receive_root, "/r");

  // The document's array form has no tag, so all seven elements are fields, and the entries are
  // still a map inside it.
  auto array = read_receive_checkpoint(R"(["j","p","s",2,8,"/r",{"x":)" + kBareEntry + "}]");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, (ReceiveCheckpoint{"j", "p", "s", 2, 8, "/r", {{"x", kBare}}}));

  // A checkpoint with no entries is valid as long as the key holds an empty map; the cases below
  // refuse a missing key, a null and an array.
  auto empty = read_receive_checkpoint("{" + head + R"(,"entries":{}})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->entries.empty());

  struct Case {
    std::string text;
    const char* error;
  };
  // A document has no tag to look for first, so its values are not buffered and null is reported
  // as null, where a journal line says unit value.
  const Case cases[] = {
      {"{" + head + "}", "missing field `entries`"},
      {"{" + head + R"(,"entries":[]})", "invalid type: sequence, expected a map"},
      {"{" + head + R"(,"entries":null})", "invalid type: null, expected a map"},
      {R"({"entries":{}})", "missing field `job_id`"},
      {R"(["j","p","s",2,8,"/r"])", "invalid length 6, expected struct ReceiveCheckpoint with 7 elements"},
      {R"("j")", "invalid type: string \"j\", expected struct ReceiveCheckpoint"},
      {"{" + head + R"(,"entries":{"a":{"final_path":"/r/b","temporary_path":"/t","size":3,"completed":null}}})",
       "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_error(c.text), c.error) << c.text;
}

TEST(SavedFileIdentityText, IdAndNanoseconds) {
  // Two decimal numbers joined by a colon. The second case shows that the right-hand number is
  // printed unsigned over its full range.
  EXPECT_EQ(file_identity_id(2049, 131), "2049:131");
  EXPECT_EQ(file_identity_id(0, std::numeric_limits<std::uint64_t>::max()),
            "0:18446744073709551615");

  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::optional<std::string> text;
  };
  // The text is seconds times 1000000000 plus nanos, without leading zeros: 1 and 5 give
  // 1000000005, while 0 and 7 give just 7. The largest seconds value gives 28 digits, so the sum
  // needs more than 64 bits. Negative seconds give no text, even for -1 with 999999999, which is
  // only one nanosecond below zero.
  const Case cases[] = {
      {0, 0, "0"},
      {0, 7, "7"},
      {1, 5, "1000000005"},
      {1700000000, 123456789, "1700000000123456789"},
      // The last count of 64 bits, and the first past it.
      {18446744073, 709551615, "18446744073709551615"},
      {18446744073, 709551616, "18446744073709551616"},
      // Past the 64-bit range of nanoseconds: no wrap.
      {std::numeric_limits<std::int64_t>::max(), 999999999, "9223372036854775807999999999"},
      {-1, 999999999, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(modified_nanos_text(c.seconds, c.nanos), c.text) << c.seconds;
}

}  // namespace
}  // namespace roro::records
