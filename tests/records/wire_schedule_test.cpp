/*
 * Pins the JSON text of schedule messages and cancellation acknowledgements, both as written and
 * as read back. One notice and its expected text are shared by the writing and reading checks, so
 * a changed key name or key order shows up as a mismatch. Refusals in the table are compared with
 * the position cut off, while receipt errors are compared in full, position included.
 */
#include "records/wire_schedule.hpp"

#include <gtest/gtest.h>

#include <string>

namespace roro::records {
namespace {

template <class T>
std::string error_of(const Result<T>& result) {
  // An accepted text yields an empty string, which matches no sentence in the refusal table, so
  // input that wrongly reads still fails the test.
  if (result.ok()) return "";
  auto at = result.error().rfind(" at line ");
  return at == std::string::npos ? result.error() + " [no position]" : result.error().substr(0, at);
}

const ScheduleNotice kNotice{"s-1", "Photos", 2, 30, -1, 1700000000, "Scheduled", "Due at 9:00",
                             std::nullopt, std::nullopt, std::nullopt};
// Keys stand in the order the writer must emit them, and the three unset optionals appear as null
// instead of being dropped.
constexpr const char* kNoticeText =
    R"({"id":"s-1","sourceName":"Photos","fileCount":2,"totalBytes":30,"dueAt":-1,)"
    R"("createdAt":1700000000,"status":"Scheduled","detail":"Due at 9:00","destinationId":null,)"
    R"("destinationName":null,"destinationPath":null})";

TEST(WireSchedule, GoldenTextsAndRoundTrips) {
  const ScheduleMessage upsert{kNotice};
  const ScheduleMessage cancel{ScheduleCancel{"s-1"}};
  EXPECT_EQ(serialize_schedule_message(upsert), std::string(R"({"type":"Upsert","data":)") + kNoticeText + "}");
  EXPECT_EQ(serialize_schedule_message(cancel), R"({"type":"Cancel","data":{"id":"s-1"}})");
  EXPECT_EQ(serialize_cancellation_ack({"s-1"}), R"({"id":"s-1"})");

  EXPECT_EQ(deserialize_schedule_message(serialize_schedule_message(upsert)).value(), upsert);
  EXPECT_EQ(deserialize_schedule_message(serialize_schedule_message(cancel)).value(), cancel);
  // The data comes before the type here, so the reader meets the payload before it knows which
  // variant it belongs to.
  EXPECT_EQ(deserialize_schedule_message(std::string(R"({"data":)") + kNoticeText + R"(,"type":"Upsert"})").value(), upsert);
  EXPECT_EQ(deserialize_schedule_message(R"({"data":{"x":1,"id":"s-1"},"type":"Cancel"})").value(), cancel);
  // An announcement from an older or newer sender: destination keys left out, a key we do not know.
  EXPECT_EQ(deserialize_schedule_message(
                R"({"type":"Upsert","data":{"id":"s-1","sourceName":"Photos","fileCount":2,"totalBytes":30,)"
                R"("dueAt":-1,"createdAt":1700000000,"status":"Scheduled","detail":"Due at 9:00","v":2}})")
                .value(),
            upsert);
  EXPECT_EQ(deserialize_cancellation_ack(R"({"note":1,"id":"s-1"})").value(), CancellationAck{"s-1"});
  // The acknowledgement may also be a one-element array, with whitespace around it.
  EXPECT_EQ(deserialize_cancellation_ack(R"( ["s-1"] )").value(), CancellationAck{"s-1"});
}

TEST(WireSchedule, Refusals) {
  struct Case {
    std::string error;
    const char* expected;
  };
  // Arrays are filled by position: seven elements stop at the missing eighth, `detail`, giving
  // "invalid length 7", whereas the next case has eight and is refused at its third, -1. For the
  // one-field acknowledgement a second element counts as trailing characters.
  const Case cases[] = {
      {error_of(deserialize_schedule_message(R"({"type":"Cancel"})")), "missing field `data`"},
      {error_of(deserialize_schedule_message(R"({"type":"Cancel","data":null})")),
       "invalid type: null, expected struct variant ScheduleMessage::Cancel"},
      {error_of(deserialize_schedule_message(R"({"type":"Upsert"})")), "missing field `data`"},
      {error_of(deserialize_schedule_message(R"({"type":"Cancel","data":{}})")), "missing field `id`"},
      {error_of(deserialize_schedule_message(R"({"type":"Cancel","data":{"id":"a","id":"a"}})")), "duplicate field `id`"},
      {error_of(deserialize_schedule_message(R"({"type":"upsert","data":{}})")),
       "unknown variant `upsert`, expected `Upsert` or `Cancel`"},
      {error_of(deserialize_schedule_message(R"({"type":"Upsert","data":{"id":"s","detail":""}})")), "missing field `sourceName`"},
      {error_of(deserialize_schedule_message(
           R"({"type":"Upsert","data":["s","n",1,2,3,4,"Waiting"]})")),
       "invalid length 7, expected struct ScheduleNotice with 11 elements"},
      {error_of(deserialize_schedule_message(
           R"({"type":"Upsert","data":["s","n",-1,2,3,4,"Waiting",""]})")),
       "invalid value: integer `-1`, expected u64"},
      {error_of(deserialize_cancellation_ack("[]")), "invalid length 0, expected struct CancellationAck with 1 element"},
      {error_of(deserialize_cancellation_ack(R"(["a","b"])")), "trailing characters"},
      {error_of(deserialize_cancellation_ack(R"({})")), "missing field `id`"},
      {error_of(deserialize_cancellation_ack(R"("a")")), "invalid type: string \"a\", expected struct CancellationAck"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(WireSchedule, CancellationReceiptMustNameTheSentIdExactly) {
  const std::string id = "7f1c0c3e-5a43-4b0e-9a53-3f3f1f7d2a11";
  EXPECT_TRUE(check_cancellation_receipt(R"({"id":")" + id + "\"}", id).ok());
  // The same id in upper case is refused, and so is the id with a trailing space below: the
  // comparison neither folds case nor trims.
  EXPECT_EQ(check_cancellation_receipt(R"({"id":"7F1C0C3E-5A43-4B0E-9A53-3F3F1F7D2A11"})", id).error(),
            "Cancellation receipt has the wrong transfer ID");
  EXPECT_EQ(check_cancellation_receipt(R"({"id":")" + id + " \"}", id).error(),
            "Cancellation receipt has the wrong transfer ID");
  EXPECT_EQ(check_cancellation_receipt("", id).error(),
            "Invalid cancellation receipt: EOF while parsing a value at line 1 column 0");
  // Column 17 is the closing brace of this 17-character text, where the object ends without an
  // `id`.
  EXPECT_EQ(check_cancellation_receipt(R"({"type":"Cancel"})", id).error(),
            "Invalid cancellation receipt: missing field `id` at line 1 column 17");
}

}  // namespace
}  // namespace roro::records
