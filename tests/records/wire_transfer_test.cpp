/*
 * Checks how transfer control messages are written as JSON and read back. A list with one message
 * per variant feeds both the round trips and the truncation sweep, while tables pin exact written
 * text, tolerated input forms and the sentence for each refusal. Table sentences are compared
 * without their position; two further tests check that the position is present and correct.
 */
#include "records/wire_transfer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace roro::records {
namespace {

// The reader's sentence without its " at line L column C" suffix; "" when the text reads.
std::string error_of(std::string_view text) {
  auto result = deserialize_transfer_control(text);
  if (result.ok()) return "";
  const std::string& error = result.error();
  // The search runs from the end, so an " at line " inside quoted input would stay in the
  // sentence. The marker for a missing position makes the comparison fail instead of hiding the
  // loss.
  auto at = error.rfind(" at line ");
  return at == std::string::npos ? error + " [no position]" : error.substr(0, at);
}

std::string written(const TransferControl& message) {
  std::string out;
  serialize_transfer_control(out, message);
  return out;
}

// The quotes in the path force escaping, and 18446744073709551615 is the largest 64-bit unsigned
// value, so a trip through a signed or floating type would not bring it back intact.
const TransferEntry kFile{"photos/a \"1\".jpg", 18446744073709551615u, false};
const TransferEntry kFolder{"photos", 0, true};

// One message of every variant, in declaration order.
std::vector<TransferControl> every_variant() {
  // A new variant needs an entry here, or the coverage check that ends the round-trip test fails.
  // Fields that may be absent, such as the protocol version and `reused`, are given non-default
  // values, because a dropped default would read back as equal and go unnoticed.
  return {
      {ControlAuth{true, "Trusted device", 13}},
      {TransferStart{.job_id = "j", .source_name = "Photos", .total_files = 2, .total_bytes = 9,
                     .scheduled = true, .schedule_id = "j", .protocol_version = 13,
                     .destination_id = "d", .destination_path = "a/b", .rename_count = 1,
                     .renames = {{"a:b", "a_b"}}}},
      {ControlIncomingApproval{false, true, "Waiting for recipient approval."}},
      {ControlRenameEntries{{{"a:b", "a_b"}, {"c?", "c_"}}, true}},
      {ControlResumeState{10, 1, "Resuming", {4, 1}}},
      {ControlResumeEntries{{kFile}, false}},
      {ControlPreparationProgress{"Checking free space"}},
      {ControlPreflightEntries{{kFolder, kFile}, true}},
      {ControlPreflightBatchAck{}},
      {PreflightReport{"In", 1, 2, 3, 4, 5, {"Full"}, 1, {{"a:b", "a_b"}}}},
      {ControlPreflightBlocked{"Pre-transfer checks need attention: x"}},
      {kFolder},
      {ControlCompareEntry{kFile, std::string(64, 'a')}},
      {ControlInspectEntry{kFile, std::string(64, 'b')}},
      {ControlEntryReused{}},
      {ControlEntryReady{4096, false}},
      {ControlFileEnd{std::string(64, 'c')}},
      {ControlFileAck{true, "Verified"}},
      {ControlFinish{}},
      {ControlComplete{true, "Receiver committed and verified every file", "In / a", {7, 1}}},
      {ControlKeepAlive{}},
      {ControlSenderPaused{true}},
      {ControlCancel{}},
  };
}

TEST(WireTransferControl, EveryVariantRoundTripsWithEitherKeyFirst) {
  // Variant indices met so far; being a set, it counts two messages of one variant once.
  std::set<std::size_t> covered;
  for (const auto& message : every_variant()) {
    covered.insert(message.value.index());
    const std::string text = written(message);
    auto read = deserialize_transfer_control(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error();
    EXPECT_EQ(*read, message) << text;

    const auto value = json_value(message);
    ASSERT_EQ(value["type"], variant_name(message));
    // Variants written without a data key get an explicit null here, which the reader must take as
    // the same message.
    const std::string data = value.contains("data") ? value["data"].dump() : "null";
    // SenderPaused becomes {"data":{"paused":true},"x":[1],"type":"SenderPaused"}: the payload
    // arrives before the type, with an unknown key between them that has to be skipped.
    const std::string data_first =
        R"({"data":)" + data + R"(,"x":[1],"type":")" + std::string(variant_name(message)) + "\"}";
    auto reread = deserialize_transfer_control(data_first);
    ASSERT_TRUE(reread.ok()) << data_first << ": " << reread.error();
    EXPECT_EQ(*reread, message) << data_first;
  }
  // Equal only when each alternative was met at least once, so the list cannot silently fall
  // behind the type.
  EXPECT_EQ(covered.size(), std::variant_size_v<decltype(TransferControl::value)>);
}

TEST(WireTransferControl, WrittenForms) {
  struct Case {
    TransferControl message;
    const char* text;
  };
  const Case cases[] = {
      {{ControlFinish{}}, R"({"type":"Finish"})"},
      {{ControlEntryReused{}}, R"({"type":"EntryReused"})"},
      {{ControlSenderPaused{false}}, R"({"type":"SenderPaused","data":{"paused":false}})"},
      {{ControlPreflightEntries{{}, true}}, R"({"type":"PreflightEntries","data":{"entries":[],"done":true}})"},
      {{ControlInspectEntry{{"a\n\u0001", 3, false}, "ab"}},
       R"({"type":"InspectEntry","data":{"entry":{"path":"a\n\u0001","size":3,"directory":false},"sha256":"ab"}})"},
      {{TransferStart{.job_id = "j", .source_name = "s"}},
       R"({"type":"Start","data":{"job_id":"j","source_name":"s","total_files":0,"total_bytes":0,)"
       R"("scheduled":false,"schedule_id":null,"protocol_version":0,"destination_id":null,)"
       R"("destination_path":null,"rename_count":0,"renames":[]}})"},
      {{ControlComplete{true, "m", "d", {}}},
       R"({"type":"Complete","data":{"accepted":true,"message":"m","destination":"d","reused":{"bytes":0,"files":0}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.message), c.text);
}

TEST(WireTransferControl, AbsentKeysAndAlternativeForms) {
  struct Case {
    const char* text;
    TransferControl expected;
  };
  // Absent optional keys fall back to defaults: an Auth without a version reads as version 0, a
  // ResumeState without `reused` as zero counts. Structs may also come as arrays in field order
  // with the defaulted tail missing: ["j","s",1,2] fills the first four of the 11 start fields.
  // The whole message may likewise be a two-element array of type and data, and the type may be a
  // one-key object holding null.
  const Case cases[] = {
      {R"({"type":"Finish","data":null})", {ControlFinish{}}},
      {R"({"data":null,"type":"Finish"})", {ControlFinish{}}},
      {R"( {"type":{"KeepAlive":null}} )", {ControlKeepAlive{}}},
      {R"(["Cancel",null])", {ControlCancel{}}},
      {R"({"type":"Auth","data":{"message":"m","accepted":true}})", {ControlAuth{true, "m", 0}}},
      {R"({"type":"ResumeState","data":{"bytes_done":18446744073709551615,"files_done":0,"message":""}})",
       {ControlResumeState{18446744073709551615u, 0, "", {}}}},
      {R"({"type":"Complete","data":{"accepted":false,"message":"m","destination":"d","extra":{}}})",
       {ControlComplete{false, "m", "d", {}}}},
      {R"({"type":"EntryReady","data":{"completed":true,"offset":0,"note":"x"}})", {ControlEntryReady{0, true}}},
      {R"({"type":"InspectEntry","data":{"entry":["a",1,false],"sha256":"x"}})",
       {ControlInspectEntry{{"a", 1, false}, "x"}}},
      {R"({"type":"Start","data":{"job_id":"j","source_name":"s","total_files":1,"total_bytes":2}})",
       {TransferStart{.job_id = "j", .source_name = "s", .total_files = 1, .total_bytes = 2}}},
      {R"({"type":"Start","data":["j","s",1,2]})",
       {TransferStart{.job_id = "j", .source_name = "s", .total_files = 1, .total_bytes = 2}}},
      {R"({"type":"PreflightResult","data":{"destination":"d","files":1,"bytes":2,"availableBytes":3,)"
       R"("requiredBytes":4,"existingFiles":5,"issues":[],"later":true}})",
       {PreflightReport{"d", 1, 2, 3, 4, 5, {}, 0, {}}}},
      {R"({"type":"PreflightResult","data":["d",1,2,3,4,5,["x"]]})", {PreflightReport{"d", 1, 2, 3, 4, 5, {"x"}, 0, {}}}},
  };
  for (const auto& c : cases) {
    auto read = deserialize_transfer_control(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(WireTransferControl, Refusals) {
  // The names follow variant order, and the two unknown-type cases share this tail. Matching is
  // case-sensitive, so `finish` is unknown.
  const std::string all_names =
      "expected one of `Auth`, `Start`, `IncomingApproval`, `RenameEntries`, `ResumeState`, "
      "`ResumeEntries`, `PreparationProgress`, `PreflightEntries`, `PreflightBatchAck`, "
      "`PreflightResult`, `PreflightBlocked`, `Entry`, `CompareEntry`, `InspectEntry`, "
      "`EntryReused`, `EntryReady`, `FileEnd`, `FileAck`, `Finish`, `Complete`, `KeepAlive`, "
      "`SenderPaused`, `Cancel`";
  struct Case {
    std::string text;
    std::string error;
  };
  // 65536 is one above the 16-bit maximum and is refused as a value, but 18446744073709551616, one
  // above the 64-bit maximum, is parsed as floating point and so refused as a type. Payloads that
  // are structs of their own, such as Entry and Start, accept an array and then fail on its
  // length; struct variants, such as FileAck, refuse the array itself. An explicit null does not
  // count as an absent key: the version and `reused` both refuse it.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{}", "missing field `type`"},
      {R"({"data":{"paused":true}})", "missing field `type`"},
      {R"({"type":"Auth"})", "missing field `data`"},
      {R"({"type":"Finish","type":"Finish"})", "duplicate field `type`"},
      {R"({"data":null,"type":"Finish","data":null})", "duplicate field `data`"},
      {R"({"type":"finish"})", "unknown variant `finish`, " + all_names},
      {R"({"type":"Rename","data":{}})", "unknown variant `Rename`, " + all_names},
      {R"({"type":7})", "expected value"},
      {"true", "invalid type: boolean `true`, expected adjacently tagged enum TransferControl"},
      {"[]", "invalid length 0, expected adjacently tagged enum TransferControl"},
      {R"(["Finish"])", "invalid length 1, expected adjacently tagged enum TransferControl"},
      {R"([1,null])", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"Finish","data":{}})", "invalid type: map, expected unit variant TransferControl::Finish"},
      {R"({"type":"FileAck","data":[true,"m"]})", "invalid type: sequence, expected struct variant TransferControl::FileAck"},
      {R"({"data":[[],true],"type":"ResumeEntries"})", "invalid type: sequence, expected struct variant TransferControl::ResumeEntries"},
      {R"({"type":"PreflightEntries","data":["x"]})", "invalid type: sequence, expected struct variant TransferControl::PreflightEntries"},
      {R"({"type":"Auth","data":{"message":"m"}})", "missing field `accepted`"},
      {R"({"type":"Auth","data":{"accepted":true,"message":"m","protocol_version":65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"Auth","data":{"accepted":true,"message":"m","protocol_version":13.0}})", "invalid type: floating point `13.0`, expected u16"},
      {R"({"type":"Auth","data":{"accepted":true,"message":"m","protocol_version":null}})", "invalid type: null, expected u16"},
      {R"({"type":"IncomingApproval","data":{"accepted":false,"message":"m"}})", "missing field `pending`"},
      {R"({"type":"RenameEntries","data":{"done":true}})", "missing field `renames`"},
      {R"({"type":"ResumeState","data":{"bytes_done":-1,"files_done":0,"message":""}})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"ResumeState","data":{"bytes_done":18446744073709551616,"files_done":0,"message":""}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"ResumeState","data":{"bytes_done":0,"files_done":0}})", "missing field `message`"},
      {R"({"type":"ResumeState","data":{"bytes_done":0,"files_done":0,"message":"","reused":null}})", "invalid type: null, expected struct ReuseStats"},
      {R"({"type":"ResumeEntries","data":{"entries":[]}})", "missing field `done`"},
      {R"({"type":"ResumeEntries","data":{"entries":[],"done":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"PreflightResult","data":{"destination":"d","files":1,"bytes":2,"availableBytes":3,"requiredBytes":4,"existingFiles":5}})",
       "missing field `issues`"},
      {R"({"type":"PreflightResult","data":["d",1,2,3,4,5]})", "invalid length 6, expected struct PreflightReport with 9 elements"},
      {R"({"type":"Entry","data":["a",1]})", "invalid length 2, expected struct TransferEntry with 3 elements"},
      {R"({"type":"Entry","data":{"path":"a","size":1.5,"directory":false}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"Entry","data":{"path":"a","size":1}})", "missing field `directory`"},
      {R"({"type":"Start","data":["j","s",1]})", "invalid length 3, expected struct TransferStart with 11 elements"},
      {R"({"type":"Start","data":{"job_id":"j","total_files":1}})", "missing field `source_name`"},
      {R"({"type":"Start","data":{"job_id":"j","source_name":"s","total_files":1,"total_bytes":2,"scheduled":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"Complete","data":{"accepted":true,"message":"m"}})", "missing field `destination`"},
      {R"({"type":"EntryReady","data":{"offset":1}})", "missing field `completed`"},
      {R"({"type":"FileEnd","data":{"sha256":null}})", "invalid type: null, expected a string"},
      {R"({"type":"SenderPaused","data":{"paused":true,"paused":false}})", "duplicate field `paused`"},
      {R"({"type":"Finish"} {"type":"Finish"})", "trailing characters"},
  };
  // A text that reads gives "", which no row expects, so accidental acceptance fails as well.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Every cut of every message is refused with a positioned sentence, never read as something else.
TEST(WireTransferControl, TruncatedMessagesFailWithAPosition) {
  for (const auto& message : every_variant()) {
    const std::string text = written(message);
    // Runs from 0, the empty text, to one short of the full message, which would read.
    // {"type":"Finish"} has 17 characters, so it is tried at lengths 0 to 16.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      auto read = deserialize_transfer_control(std::string_view(text).substr(0, cut));
      ASSERT_FALSE(read.ok()) << text.substr(0, cut);
      EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
    }
  }
}

TEST(WireTransferControl, ErrorsCarryThePosition) {
  auto read = deserialize_transfer_control("{\"type\":\"Auth\",\n\"data\":{\"accepted\":true}}");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "missing field `message` at line 2 column 24");
}

}  // namespace
}  // namespace roro::records
