/*
 * Checks three ways of writing a record: compact_json, indented_json and json_value. The two text
 * forms keep the order in which the keys are described, while json_value builds an nlohmann::json
 * object, whose keys come out sorted. Escaping is checked first on short texts and then with one
 * character moved through longer ones; layout, keys without a value, number kinds and tagged
 * enumerations follow.
 */
#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace sample {

struct Progress {
  std::string sourceName;
  std::uint64_t bytesDone = 0;
  std::string Zone;
};
// The described order differs from byte order so that a test can tell them apart: Z is 0x5a, b is
// 0x62 and s is 0x73, which sorts Zone, bytesDone, sourceName.
constexpr auto describe(tag<Progress>) {
  return roro::records::record<Progress>("Progress", key("sourceName", &Progress::sourceName),
                                         key("bytesDone", &Progress::bytesDone),
                                         key("Zone", &Progress::Zone));
}

namespace {

using roro::records::compact_json;
using roro::records::indented_json;
using roro::records::json_value;

// history stays empty and warning has no value, so the same device shows a list written as [] and
// a key that is left out.
Device sample_device() {
  Device device;
  device.name = "d";
  device.mode = roro::records::ConnectionMode::send_only;
  device.tags = {"a", "b"};
  device.peers["x"] = Hello{"1", "n", "linux", 7};
  device.attempt = 3;  // read only: never written
  return device;
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a/b \xc3\xa9 \x7f", "\"a/b \xc3\xa9 \x7f\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_json(c.text), c.written) << c.written;
    EXPECT_EQ(indented_json(c.text), c.written) << c.written;
  }
}

// Texts are looked at several characters at a time: every character that needs an escape, and
// its neighbours that do not, at every place of texts longer and shorter than one step.
TEST(JsonWriter, EscapesFoundAtEveryPlaceOfALongText) {
  // The bytes 0xa2 and 0xdc are the quote 0x22 and the backslash 0x5c with the top bit set, and
  // must not be taken for them. The neighbours !, #, [ and ] catch a comparison that is off by
  // one. Bytes from 0x80 up are copied even when they are not valid UTF-8 by themselves.
  struct Case {
    char c;
    std::string written;
  } cases[] = {
      {'"', R"(\")"},  {'\\', R"(\\)"},  {'\x00', R"(\u0000)"}, {'\x1f', R"(\u001f)"}, {'\n', R"(\n)"},
      {' ', " "},      {'!', "!"},       {'#', "#"},             {'[', "["},             {']', "]"},
      {'\x7f', "\x7f"}, {'\x80', "\x80"}, {'\xdc', "\xdc"},       {'\xa2', "\xa2"},       {'\xff', "\xff"},
  };
  for (const auto& c : cases) {
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        // The character replaces one a, so the length stays: a quote at place 2 of 5 must come out
        // as "aa\"aa".
        text[at] = c.c;
        const std::string written =
            "\"" + std::string(at, 'a') + c.written + std::string(length - at - 1, 'a') + "\"";
        ASSERT_EQ(compact_json(text), written) << "character " << int(static_cast<unsigned char>(c.c))
                                               << " at " << at << " of " << length;
      }
    }
  }
  // Two escapes in one step, and one in each of two steps.
  EXPECT_EQ(compact_json(std::string("ab\"c\\defgh\tj")), R"("ab\"c\\defgh\tj")");
}

TEST(JsonWriter, CompactFormWritesEveryKeyInDeclarationOrder) {
  Offer offer;
  offer.job_id = "j";
  EXPECT_EQ(compact_json(offer),
            R"({"job_id":"j","total":0,"scheduled":false,"schedule_id":null,"enabled":true,)"
            R"("renames":[],"note":null})");
  // The largest u16, u32 and u64 and the smallest i64; passing through a narrower type would
  // change the digits.
  Numbers numbers{65535, 4294967295u, 18446744073709551615u, INT64_MIN};
  EXPECT_EQ(compact_json(numbers),
            R"({"small":65535,"medium":4294967295,"large":18446744073709551615,)"
            R"("time":-9223372036854775808})");
}

TEST(JsonWriter, IndentedLayout) {
  const std::string indented = indented_json(sample_device());
  EXPECT_EQ(indented,
            "{\n"
            "  \"name\": \"d\",\n"
            "  \"mode\": \"send-only\",\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"peers\": {\n"
            "    \"x\": {\n"
            "      \"id\": \"1\",\n"
            "      \"display_name\": \"n\",\n"
            "      \"os\": \"linux\",\n"
            "      \"listen_port\": 7\n"
            "    }\n"
            "  },\n"
            "  \"history\": []\n"
            "}");
  // The compact form is the same text without the layout.
  std::string stripped;
  // Removes newlines and spaces except a space right after a quote. This works because the strings
  // of sample_device contain no spaces; a name such as `a b` would lose its own. The text starts
  // with a brace, so i - 1 is not evaluated for i = 0.
  for (std::size_t i = 0; i < indented.size(); ++i) {
    if (indented[i] == '\n' || (indented[i] == ' ' && indented[i - 1] != '"')) continue;
    stripped += indented[i];
  }
  const std::string compact = compact_json(sample_device());
  EXPECT_EQ(stripped, compact);
  for (char c : compact) EXPECT_GT(static_cast<unsigned char>(c), 0x20);
}

TEST(JsonWriter, EmptyContainersStayOnTheKeyLine) {
  Device device;
  device.name = "e";
  EXPECT_EQ(indented_json(device),
            "{\n  \"name\": \"e\",\n  \"mode\": \"both\",\n  \"tags\": [],\n  \"peers\": {},\n"
            "  \"history\": []\n}");
  EXPECT_EQ(indented_json(std::vector<Hello>{}), "[]");
}

TEST(JsonWriter, KeyLeftOutOnlyWhenItHasNoValue) {
  Device device = sample_device();
  EXPECT_EQ(compact_json(device).find("warning"), std::string::npos);
  EXPECT_FALSE(json_value(device).contains("warning"));
  device.warning = "clean-up incomplete";
  // The closing brace in the searched text shows that warning comes last, after history.
  EXPECT_NE(compact_json(device).find(R"(,"warning":"clean-up incomplete"})"), std::string::npos);
  EXPECT_EQ(json_value(device)["warning"], "clean-up incomplete");
}

TEST(JsonWriter, JsonValueSortsKeysByBytes) {
  Progress progress{"photos", 12, "z"};
  EXPECT_EQ(compact_json(progress), R"({"sourceName":"photos","bytesDone":12,"Zone":"z"})");
  EXPECT_EQ(json_value(progress).dump(), R"({"Zone":"z","bytesDone":12,"sourceName":"photos"})");
  // Sorting reaches nested objects too: display_name now precedes id inside peers.
  EXPECT_EQ(json_value(sample_device()).dump(),
            R"({"history":[],"mode":"send-only","name":"d","peers":{"x":{"display_name":"n",)"
            R"("id":"1","listen_port":7,"os":"linux"}},"tags":["a","b"]})");
}

TEST(JsonWriter, JsonValueKeepsNumberKinds) {
  // The large value exceeds i64, and a double would round it to 18446744073709551616, so it
  // survives only as an unsigned integer.
  nlohmann::json value = json_value(Numbers{1, 2, 18446744073709551615u, -5});
  EXPECT_EQ(value["large"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(value["time"].get<std::int64_t>(), -5);
  EXPECT_TRUE(json_value(Offer{})["schedule_id"].is_null());
}

// Line writes its tag among the fields, while Message puts the payload under data. Finish and
// Cancel are chosen by index: counting from 0, Ack, Hello, Finish, List, Cancel makes them 2 and
// 4, and an alternative inserted before them would shift these numbers.
TEST(JsonWriter, TaggedEnumerations) {
  struct Case {
    std::string compact;
    std::string expected;
  } cases[] = {
      {compact_json(Line{LineHeader{"j", "r"}}), R"({"record":"header","job_id":"j","root":"r"})"},
      {compact_json(Line{LineEntry{"p", 1}}), R"({"record":"entry","path":"p","size":1})"},
      {compact_json(Message{Ack{true, "m", 13}}),
       R"({"type":"Ack","data":{"accepted":true,"message":"m","version":13}})"},
      {compact_json(Message{Hello{"i", "n", "o", 1}}),
       R"({"type":"Hello","data":{"id":"i","display_name":"n","os":"o","listen_port":1}})"},
      {compact_json(Message{decltype(Message::value){std::in_place_index<2>}}), R"({"type":"Finish"})"},
      {compact_json(Message{decltype(Message::value){std::in_place_index<4>}}), R"({"type":"Cancel"})"},
      {compact_json(Message{std::vector<Hello>{}}), R"({"type":"List","data":[]})"},
      {json_value(Line{LineEntry{"p", 1}}).dump(), R"({"path":"p","record":"entry","size":1})"},
      {json_value(Message{decltype(Message::value){std::in_place_index<2>}}).dump(), R"({"type":"Finish"})"},
      {indented_json(Message{decltype(Message::value){std::in_place_index<2>}}), "{\n  \"type\": \"Finish\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.compact, c.expected);
}

}  // namespace
}  // namespace sample
