/*
 * Checks that read_json_value builds records from an nlohmann::json value in memory by the rules
 * read_json applies to text. outcome turns the result into compact text or a prefixed error, and
 * expect_cases compares that with the expectation. The grammar has been dealt with before the
 * reader starts, so what can fail here is types, ranges, lengths and names.
 */
#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace sample {
namespace {

using nlohmann::json;
using roro::records::compact_json;
using roro::records::read_json_value;

template <class T>
std::string outcome(const json& value) {
  auto result = read_json_value<T>(value);
  return result ? compact_json(*result) : "error: " + result.error();
}

struct Case {
  // Holds a value, not text: json("both") is already a string, whereas json::parse would need the
  // quotes inside its argument.
  json input;
  std::string expected;
};

template <class T>
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome<T>(c.input), c.expected) << "input: " << c.input.dump();
}

const std::string kHello = R"({"id":"a","display_name":"b","os":"c","listen_port":1})";

// Parsed values follow the rules of text, with the buffered wording and no position.
TEST(JsonValueReader, Records) {
  // The whole array is at hand, so five elements for four fields are reported as length 5, where
  // text gives trailing characters. A json object holds its keys sorted and once each, so neither
  // the order in the parsed text nor a duplicate reaches the reader.
  expect_cases<Hello>({
      {json::parse(kHello), kHello},
      {json::parse(R"({"zz":[[{}]],"listen_port":1,"os":"c","display_name":"b","id":"a","Id":0})"), kHello},
      {json::parse(R"(["a","b","c",1])"), kHello},
      {json::parse(R"(["a","b","c"])"), "error: invalid length 3, expected struct Hello with 4 elements"},
      {json::parse(R"(["a","b","c",1,2])"), "error: invalid length 5, expected 4 elements in sequence"},
      {json::parse(R"({"os":"c"})"), "error: missing field `id`"},
      {json(nullptr), "error: invalid type: unit value, expected struct Hello"},
      {json::parse(R"({"id":null})"), "error: invalid type: unit value, expected a string"},
      {json::parse(R"({"id":"a","display_name":"b","os":"c","listen_port":1.0})"),
       "error: invalid type: floating point `1.0`, expected u16"},
      {json::parse(R"({"id":"a","display_name":"b","os":"c","listen_port":-1})"),
       "error: invalid value: integer `-1`, expected u16"},
      {json::parse(R"({"id":"a","display_name":"b","os":"c","listen_port":65536})"),
       "error: invalid value: integer `65536`, expected u16"},
  });
  // Parsing stores a non-negative integer as unsigned, while an int given in code is stored as
  // signed, and the unsigned fields must accept both. The braced list becomes an object because
  // each inner pair starts with a string.
  expect_cases<Numbers>({
      {json::parse(R"({"small":1,"medium":2,"large":18446744073709551615,"time":-9223372036854775808})"),
       R"({"small":1,"medium":2,"large":18446744073709551615,"time":-9223372036854775808})"},
      {json{{"small", 1}, {"medium", 2}, {"large", 3}, {"time", 4}},  // built, not parsed: signed kinds
       R"({"small":1,"medium":2,"large":3,"time":4})"},
      {json::parse(R"({"time":9223372036854775808})"), "error: invalid value: integer `9223372036854775808`, expected i64"},
      {json::parse(R"({"large":1e20})"), "error: invalid type: floating point `1e20`, expected u64"},
      {json::parse(R"({"large":0.25})"), "error: invalid type: floating point `0.25`, expected u64"},
  });
  // Two elements give length 3 because scheduled takes its default before schedule_id is found
  // missing.
  expect_cases<Offer>({
      {json::parse(R"({"job_id":"j","total":1,"scheduled":null})"), "error: invalid type: unit value, expected a boolean"},
      {json::parse(R"(["j",1])"), "error: invalid length 3, expected struct Offer with 7 elements"},
  });
}

TEST(JsonValueReader, EnumerationsAndEnvelopes) {
  // The object form needs exactly one key, so an empty object and one with two names give the same
  // message.
  expect_cases<roro::records::ConnectionMode>({
      {json("both"), R"("both")"},
      {json::parse(R"({"send-only":null})"), R"("send-only")"},
      {json::parse(R"({"send-only":null,"both":null})"), "error: invalid value: map, expected map with a single key"},
      {json::parse(R"({})"), "error: invalid value: map, expected map with a single key"},
      {json::parse(R"({"both":1})"), "error: invalid type: integer `1`, expected unit"},
      {json(1), "error: invalid type: integer `1`, expected string or map"},
      {json("BOTH"), "error: unknown variant `BOTH`, expected one of `receive-only`, `send-only`, `both`"},
  });
  expect_cases<Line>({
      {json::parse(R"({"job_id":"j","record":"header"})"), R"({"record":"header","job_id":"j","root":""})"},
      {json::parse(R"(["entry","p",1])"), R"({"record":"entry","path":"p","size":1})"},
      {json::parse(R"([])"), "error: missing field `record`"},
      {json::parse(R"({"job_id":"j"})"), "error: missing field `record`"},
      {json::parse(R"({"record":2})"), "error: invalid type: integer `2`, expected variant identifier"},
  });
  // The payload is judged only once the variant is known: {"data":1} is reported for its missing
  // type, not for the 1.
  expect_cases<Message>({
      {json::parse(R"({"data":{"accepted":true,"message":"m"},"type":"Ack"})"),
       R"({"type":"Ack","data":{"accepted":true,"message":"m","version":0}})"},
      {json::parse(R"({"type":"Finish","data":null})"), R"({"type":"Finish"})"},
      {json::parse(R"({"type":"Finish","data":0})"), "error: invalid type: integer `0`, expected unit variant Message::Finish"},
      {json::parse(R"({"type":"Ack"})"), "error: missing field `data`"},
      {json::parse(R"({"data":1})"), "error: missing field `type`"},
      {json::parse(R"({"type":"Ack","data":[true,"m"]})"),
       "error: invalid type: sequence, expected struct variant Message::Ack"},
      {json::parse(R"(["Ack"])"), "error: invalid length 1, expected adjacently tagged enum Message"},
      {json(true), "error: invalid type: boolean `true`, expected adjacently tagged enum Message"},
  });
}

}  // namespace
}  // namespace sample
