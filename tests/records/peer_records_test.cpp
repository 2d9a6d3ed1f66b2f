/*
 * Checks the JSON forms of the records that peers exchange, by comparing written texts with golden
 * ones and failed reads with exact error sentences. The form tests send a value through
 * expect_forms, which writes it compact and indented and reads both texts back. The reading tests
 * use read_ok for texts that must parse and read_error for the rows that state an expected error,
 * in object and array form. The last test wraps payloads in ProbeMessage, a tagged envelope
 * declared here, and reads them with the tag before and after the data.
 */
#include "records/peer_records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace roro::records {

// A message carrying the payloads declared here, so they can be read through an envelope the way
// the transfer channel reads them: straight from the text, or buffered when "data" comes first.
struct ProbeKeepAlive {
  // An empty struct has nothing to compare, so two of these are equal and a round trip proves just
  // that the variant came back holding this alternative.
  bool operator==(const ProbeKeepAlive&) const = default;
};
// Describes an alternative with no payload. Its message is written without a "data" key, so the
// envelope test skips the reordering step for it.
constexpr auto describe(tag<ProbeKeepAlive>) { return unit_variant<ProbeKeepAlive>(); }
struct ProbeMessage {
  // Alternatives pair with the names in describe by position: the fifth, TransferEntry, goes with
  // "Entry". Moving one here without the same change there would tie payloads to the wrong tags.
  std::variant<ControlAuth, TransferStart, ControlResumeState, ProbeKeepAlive, TransferEntry,
               ControlComplete, DestinationListChildren>
      value;
  bool operator==(const ProbeMessage&) const = default;
};
// The title given here does not prefix every variant in the error sentences: a refused Auth
// payload is reported as TransferControl::Auth, but a refused ListChildren as
// DestinationRequest::ListChildren.
constexpr auto describe(tag<ProbeMessage>) {
  return adjacently_tagged<ProbeMessage>(
      "TransferControl", &ProbeMessage::value,
      {"Auth", "Start", "ResumeState", "KeepAlive", "Entry", "Complete", "ListChildren"});
}

namespace {

// The reader's sentence without its " at line L column C" suffix; "" when the text reads.
template <class T>
std::string read_error(std::string_view text) {
  auto result = read_json<T>(text);
  if (result.ok()) return "";
  const std::string& error = result.error();
  auto at = error.rfind(" at line ");
  // A sentence without a position comes back with a marker, so the exact comparison in the caller
  // fails instead of letting the lost position pass unnoticed.
  return at == std::string::npos ? error + " [no position]" : error.substr(0, at);
}

// On failure this records the reader's error and returns a default T, so T must be default
// constructible and the calling test carries on. EXPECT is needed because ASSERT can't be used in
// a function that returns a value.
template <class T>
T read_ok(std::string_view text) {
  auto result = read_json<T>(text);
  EXPECT_TRUE(result.ok()) << text << ": " << result.error();
  return result.ok() ? *result : T{};
}

// Writes `value` both ways, compares with the golden texts and reads both back.
template <class T>
void expect_forms(const T& value, std::string_view compact, std::string_view indented) {
  EXPECT_EQ(compact_json(value), compact);
  EXPECT_EQ(indented_json(value), indented);
  // Reading the golden text rather than the text just written keeps the two directions
  // independent: a mistake made alike by writer and reader can't cancel out.
  EXPECT_EQ(read_ok<T>(compact), value) << compact;
  EXPECT_EQ(read_ok<T>(indented), value) << indented;
}

// The quotes in the name make the writer escape them and the reader undo it. In the raw string
// goldens, \" is literally a backslash followed by a quote.
const DeviceHello kHello{.id = "dev-1", .display_name = "Desk \"A\"", .os = "linux",
                         .listen_port = 53317};

TEST(PeerRecordForms, Greetings) {
  expect_forms(kHello,
               R"({"id":"dev-1","display_name":"Desk \"A\"","os":"linux","listen_port":53317})",
               R"({
  "id": "dev-1",
  "display_name": "Desk \"A\"",
  "os": "linux",
  "listen_port": 53317
})");
  expect_forms(PairClaim{.code = "123456", .device = kHello},
               R"({"code":"123456","device":{"id":"dev-1","display_name":"Desk \"A\"","os":"linux",)"
               R"("listen_port":53317}})",
               R"({
  "code": "123456",
  "device": {
    "id": "dev-1",
    "display_name": "Desk \"A\"",
    "os": "linux",
    "listen_port": 53317
  }
})");
  expect_forms(PairResponse{.accepted = true, .message = "Paired", .device = kHello},
               R"({"accepted":true,"message":"Paired","device":{"id":"dev-1",)"
               R"("display_name":"Desk \"A\"","os":"linux","listen_port":53317}})",
               R"({
  "accepted": true,
  "message": "Paired",
  "device": {
    "id": "dev-1",
    "display_name": "Desk \"A\"",
    "os": "linux",
    "listen_port": 53317
  }
})");
}

TEST(PeerRecordForms, TransferStartAndEntry) {
  expect_forms(TransferStart{.job_id = "job-1", .source_name = "Photos", .total_files = 2,
                             .total_bytes = 30, .scheduled = true, .schedule_id = "job-1",
                             .protocol_version = 13, .destination_id = "default",
                             .destination_path = "2024/May", .rename_count = 1,
                             .renames = {{"a:b", "a_b"}}},
               R"({"job_id":"job-1","source_name":"Photos","total_files":2,"total_bytes":30,)"
               R"("scheduled":true,"schedule_id":"job-1","protocol_version":13,)"
               R"("destination_id":"default","destination_path":"2024/May","rename_count":1,)"
               R"("renames":[{"source":"a:b","destination":"a_b"}]})",
               R"({
  "job_id": "job-1",
  "source_name": "Photos",
  "total_files": 2,
  "total_bytes": 30,
  "scheduled": true,
  "schedule_id": "job-1",
  "protocol_version": 13,
  "destination_id": "default",
  "destination_path": "2024/May",
  "rename_count": 1,
  "renames": [
    {
      "source": "a:b",
      "destination": "a_b"
    }
  ]
})");
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. It doesn't fit a signed
  // 64-bit number and a double can't hold it exactly, so the case shows that sizes keep their full
  // range.
  expect_forms(TransferEntry{.path = "a/b.txt", .size = 18446744073709551615u, .directory = false},
               R"({"path":"a/b.txt","size":18446744073709551615,"directory":false})",
               R"({
  "path": "a/b.txt",
  "size": 18446744073709551615,
  "directory": false
})");
}

TEST(PeerRecordForms, ScheduleNotice) {
  // Keys here are camel case, source_name becoming "sourceName", whereas TransferStart keeps its
  // underscores, so the key style can't be carried over from one record to another. due_at is -60
  // to show that the time is signed.
  expect_forms(ScheduleNotice{.id = "s-1", .source_name = "Photos", .file_count = 2,
                              .total_bytes = 30, .due_at = -60, .created_at = 1700000000,
                              .status = "Waiting", .detail = "Due soon",
                              .destination_id = "d-1", .destination_name = "Archive",
                              .destination_path = "2024"},
               R"({"id":"s-1","sourceName":"Photos","fileCount":2,"totalBytes":30,"dueAt":-60,)"
               R"("createdAt":1700000000,"status":"Waiting","detail":"Due soon",)"
               R"("destinationId":"d-1","destinationName":"Archive","destinationPath":"2024"})",
               R"({
  "id": "s-1",
  "sourceName": "Photos",
  "fileCount": 2,
  "totalBytes": 30,
  "dueAt": -60,
  "createdAt": 1700000000,
  "status": "Waiting",
  "detail": "Due soon",
  "destinationId": "d-1",
  "destinationName": "Archive",
  "destinationPath": "2024"
})");
}

TEST(PeerRecordForms, ControlPayloads) {
  expect_forms(ControlAuth{.accepted = true, .message = "Trusted device", .protocol_version = 13},
               R"({"accepted":true,"message":"Trusted device","protocol_version":13})",
               "{\n  \"accepted\": true,\n  \"message\": \"Trusted device\",\n"
               "  \"protocol_version\": 13\n}");
  expect_forms(ControlIncomingApproval{.accepted = false, .pending = true, .message = "Waiting"},
               R"({"accepted":false,"pending":true,"message":"Waiting"})",
               "{\n  \"accepted\": false,\n  \"pending\": true,\n  \"message\": \"Waiting\"\n}");
  // reused is not set, yet it is written in full with zeros: the writer doesn't leave out a
  // default here, although the reader accepts a text without the key.
  expect_forms(ControlResumeState{.bytes_done = 20, .files_done = 1, .message = "Resuming"},
               R"({"bytes_done":20,"files_done":1,"message":"Resuming","reused":{"bytes":0,"files":0}})",
               R"({
  "bytes_done": 20,
  "files_done": 1,
  "message": "Resuming",
  "reused": {
    "bytes": 0,
    "files": 0
  }
})");
  expect_forms(ControlEntryReady{.offset = 4096, .completed = false},
               R"({"offset":4096,"completed":false})",
               "{\n  \"offset\": 4096,\n  \"completed\": false\n}");
  expect_forms(ControlFileAck{.accepted = true, .message = "Verified"},
               R"({"accepted":true,"message":"Verified"})",
               "{\n  \"accepted\": true,\n  \"message\": \"Verified\"\n}");
  expect_forms(ControlComplete{.accepted = true, .message = "Saved", .destination = "/home/u/In",
                               .reused = {10, 1}},
               R"({"accepted":true,"message":"Saved","destination":"/home/u/In",)"
               R"("reused":{"bytes":10,"files":1}})",
               R"({
  "accepted": true,
  "message": "Saved",
  "destination": "/home/u/In",
  "reused": {
    "bytes": 10,
    "files": 1
  }
})");
  expect_forms(DestinationListChildren{.destination_id = "d-1", .relative_path = "a/b"},
               R"({"destination_id":"d-1","relative_path":"a/b"})",
               "{\n  \"destination_id\": \"d-1\",\n  \"relative_path\": \"a/b\"\n}");
}

TEST(PeerRecordRead, AbsentKeysTakeTheirDefaults) {
  // The four keys present are the required ones. The other seven fields take the same values as
  // members left out of the designated initializer.
  EXPECT_EQ(read_ok<TransferStart>(
                R"({"job_id":"j","source_name":"s","total_files":1,"total_bytes":2})"),
            (TransferStart{.job_id = "j", .source_name = "s", .total_files = 1, .total_bytes = 2}));
  // For these three fields null counts as absent. That doesn't hold for scheduled,
  // protocol_version, rename_count and renames, where the Refusals test expects an error for null.
  EXPECT_EQ(read_ok<TransferStart>(
                R"({"job_id":"j","source_name":"s","total_files":1,"total_bytes":2,)"
                R"("schedule_id":null,"destination_id":null,"destination_path":null})"),
            (TransferStart{.job_id = "j", .source_name = "s", .total_files = 1, .total_bytes = 2}));

  const auto notice = read_ok<ScheduleNotice>(
      R"({"id":"s","sourceName":"n","fileCount":1,"totalBytes":2,"dueAt":3,"createdAt":4,)"
      R"("status":"Waiting","detail":""})");
  EXPECT_EQ(notice, (ScheduleNotice{"s", "n", 1, 2, 3, 4, "Waiting", "", {}, {}, {}}));
  // Empty destinations are written as null, so the record doesn't reproduce the text it was read
  // from: eight keys went in and eleven come out.
  EXPECT_EQ(compact_json(notice),
            R"({"id":"s","sourceName":"n","fileCount":1,"totalBytes":2,"dueAt":3,"createdAt":4,)"
            R"("status":"Waiting","detail":"","destinationId":null,"destinationName":null,)"
            R"("destinationPath":null})");

  EXPECT_EQ(read_ok<ControlAuth>(R"({"accepted":true,"message":"m"})"),
            (ControlAuth{.accepted = true, .message = "m", .protocol_version = 0}));
  // A missing reused reads as zero bytes and zero files, while an explicit null is an error.
  EXPECT_EQ(read_ok<ControlResumeState>(R"({"bytes_done":1,"files_done":2,"message":"m"})"),
            (ControlResumeState{1, 2, "m", {0, 0}}));
  EXPECT_EQ(read_ok<ControlComplete>(R"({"accepted":false,"message":"m","destination":"d"})"),
            (ControlComplete{false, "m", "d", {0, 0}}));
}

TEST(PeerRecordRead, ArrayFormsAtTheirShortestAndOneShort) {
  struct Case {
    std::function<std::string(std::string_view)> read;
    const char* text;
    const char* error;
  };
  // Records are cut at their shortest readable length and then one value shorter. The sentence
  // gives the full number of fields, not the minimum: TransferStart reads with 4 values, and with
  // 3 it reports that 11 were expected.
  const Case cases[] = {
      {read_error<DeviceHello>, R"(["d","n","linux",1])", ""},
      {read_error<DeviceHello>, R"(["d","n","linux"])", "invalid length 3, expected struct DeviceHello with 4 elements"},
      {read_error<DeviceHello>, R"(["d","n"])", "invalid length 2, expected struct DeviceHello with 4 elements"},
      {read_error<PairClaim>, R"(["1",["d","n","linux",1]])", ""},
      {read_error<PairClaim>, R"(["1"])", "invalid length 1, expected struct PairClaim with 2 elements"},
      {read_error<PairResponse>, R"([true,"m",["d","n","linux",1]])", ""},
      {read_error<PairResponse>, R"([true,"m"])", "invalid length 2, expected struct PairResponse with 3 elements"},
      {read_error<TransferStart>, R"(["j","s",1,2])", ""},
      {read_error<TransferStart>, R"(["j","s",1])", "invalid length 3, expected struct TransferStart with 11 elements"},
      {read_error<ScheduleNotice>, R"(["s","n",1,2,3,4,"Waiting",""])", ""},
      {read_error<ScheduleNotice>, R"(["s","n",1,2,3,4,"Waiting"])", "invalid length 7, expected struct ScheduleNotice with 11 elements"},
      {read_error<TransferEntry>, R"(["a",1,false])", ""},
      {read_error<TransferEntry>, R"(["a",1])", "invalid length 2, expected struct TransferEntry with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;

  // Null holds the place of a skipped field in an array. Of the ten values, the ninth leaves
  // destination_id empty and the tenth sets destination_name; the missing eleventh leaves
  // destination_path empty.
  EXPECT_EQ(read_ok<ScheduleNotice>(R"(["s","n",1,2,3,4,"Waiting","",null,"Archive"])"),
            (ScheduleNotice{"s", "n", 1, 2, 3, 4, "Waiting", "", {}, "Archive", {}}));
}

TEST(PeerRecordRead, Refusals) {
  // The four required keys without braces, so that a row can add keys of its own before closing
  // the object.
  const std::string start = R"("job_id":"j","source_name":"s","total_files":1,"total_bytes":2)";
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string text;
    const char* error;
  };
  // Some texts have two faults, and the rows fix which one is reported. A bad value wins over a
  // missing field: the row with protocol_version 65536, one above the u16 limit, also lacks
  // accepted. Among missing fields the first in record order is named, so {"source_name":"s"}
  // reports job_id and not total_files. Keys are case-sensitive, which is why Display_name leaves
  // display_name missing, and a repeated key is refused even when its value differs.
  const Case cases[] = {
      {read_error<ControlAuth>, R"({"accepted":true})", "missing field `message`"},
      {read_error<ControlAuth>, R"({"message":"m","protocol_version":65536})", "invalid value: integer `65536`, expected u16"},
      {read_error<ControlIncomingApproval>, R"({"message":"m"})", "missing field `accepted`"},
      {read_error<ControlIncomingApproval>, R"({"accepted":false,"message":"m"})", "missing field `pending`"},
      {read_error<ControlResumeState>, R"({"bytes_done":1,"files_done":2,"message":"m","reused":null})", "invalid type: null, expected struct ReuseStats"},
      {read_error<ControlEntryReady>, R"({"offset":1.5,"completed":true})", "invalid type: floating point `1.5`, expected u64"},
      {read_error<ControlComplete>, R"({"accepted":true,"message":"m"})", "missing field `destination`"},
      {read_error<DeviceHello>, R"({"id":"d","display_name":"n","os":"linux","listen_port":65536})", "invalid value: integer `65536`, expected u16"},
      {read_error<DeviceHello>, R"({"id":"d","display_name":"n","os":"linux"})", "missing field `listen_port`"},
      {read_error<DeviceHello>, R"({"id":"d","Display_name":"n","os":"linux","listen_port":1})", "missing field `display_name`"},
      {read_error<PairClaim>, R"({"code":"1","device":"d"})", "invalid type: string \"d\", expected struct DeviceHello"},
      {read_error<TransferStart>, "{" + start + R"(,"protocol_version":65536})", "invalid value: integer `65536`, expected u16"},
      {read_error<TransferStart>, "{" + start + R"(,"scheduled":null})", "invalid type: null, expected a boolean"},
      {read_error<TransferStart>, "{" + start + R"(,"protocol_version":null})", "invalid type: null, expected u16"},
      {read_error<TransferStart>, "{" + start + R"(,"rename_count":null})", "invalid type: null, expected u64"},
      {read_error<TransferStart>, "{" + start + R"(,"renames":null})", "invalid type: null, expected a sequence"},
      {read_error<TransferStart>, "{" + start + R"(,"job_id":"k"})", "duplicate field `job_id`"},
      {read_error<TransferStart>, R"({"source_name":"s"})", "missing field `job_id`"},
      {read_error<ScheduleNotice>, R"({"id":"s","sourceName":"n","fileCount":1,"totalBytes":2,"dueAt":3,"createdAt":4,"status":"Waiting"})", "missing field `detail`"},
      {read_error<TransferEntry>, R"({"path":"a","size":1,"directory":"no"})", "invalid type: string \"no\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(PeerRecordEnvelope, PayloadsReadAlikeWhicheverKeyComesFirst) {
  // Holds one message for each alternative of the variant; a new alternative needs its own row to
  // be covered.
  const std::vector<ProbeMessage> messages = {
      {ControlAuth{true, "Trusted device", 13}},
      {TransferStart{.job_id = "j", .source_name = "s", .total_files = 1, .total_bytes = 2,
                     .renames = {{"a:b", "a_b"}}}},
      {ControlResumeState{1, 2, "m", {1, 1}}},
      {TransferEntry{"a", 3, false}},
      {ControlComplete{true, "m", "/d", {}}},
      {DestinationListChildren{"d-1", "a"}},
      {ProbeKeepAlive{}},
  };
  for (const auto& message : messages) {
    const std::string text = compact_json(message);
    EXPECT_EQ(read_ok<ProbeMessage>(text), message) << text;
    auto payload = json_value(message);
    if (!payload.contains("data")) continue;
    // dump() lists the payload's keys in byte order, so this text also moves the fields: an Entry
    // arrives as directory, path, size instead of path, size, directory. The tag can stand between
    // bare quotes because the names contain nothing that needs escaping.
    const std::string data_first =
        R"({"data":)" + payload["data"].dump() + R"(,"type":")" + payload["type"].get<std::string>() + "\"}";
    EXPECT_EQ(read_ok<ProbeMessage>(data_first), message) << data_first;
  }
  // An alternative without a payload also accepts an explicit null as its data.
  EXPECT_EQ(read_ok<ProbeMessage>(R"({"data":null,"type":"KeepAlive"})"), ProbeMessage{ProbeKeepAlive{}});
  EXPECT_EQ(read_ok<ProbeMessage>(R"({"data":{"accepted":true,"message":"m"},"type":"Auth"})"),
            (ProbeMessage{ControlAuth{true, "m", 0}}));
  // Entry takes its payload as an array too, unlike Auth and ListChildren, whose array forms are
  // refused below.
  EXPECT_EQ(read_ok<ProbeMessage>(R"({"data":["a",3,true],"type":"Entry"})"),
            (ProbeMessage{TransferEntry{"a", 3, true}}));

  struct Case {
    const char* text;
    const char* error;
  };
  // Buffering changes some wording: null for scheduled is called "unit value" here, but "null"
  // when a TransferStart is read directly from its own text. The refusal of an array for Auth is
  // the same in both key orders.
  const Case cases[] = {
      {R"({"type":"Entry"})", "missing field `data`"},
      {R"({"data":[true,"m",13],"type":"Auth"})", "invalid type: sequence, expected struct variant TransferControl::Auth"},
      {R"({"type":"Auth","data":[true,"m",13]})", "invalid type: sequence, expected struct variant TransferControl::Auth"},
      {R"({"type":"ListChildren","data":["d","p"]})",
       "invalid type: sequence, expected struct variant DestinationRequest::ListChildren"},
      {R"({"data":{"accepted":true},"type":"Auth"})", "missing field `message`"},
      {R"({"data":{"bytes_done":1,"files_done":2,"message":"m","reused":{"bytes":1}},"type":"ResumeState"})",
       "missing field `files`"},
      {R"({"data":{"job_id":"j","source_name":"s","total_files":1,"total_bytes":2,"scheduled":null},"type":"Start"})",
       "invalid type: unit value, expected a boolean"},
  };
  // Since read_error marks a sentence that has no position, these rows also require one for errors
  // found in a buffered payload.
  for (const auto& c : cases) EXPECT_EQ(read_error<ProbeMessage>(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace roro::records
