/*
 * Reads JSON texts as several record types and pins the exact result: the value, or the error with
 * its line and column. The table cases run through outcome, which writes a value back with
 * compact_json, so they depend on the writer as well as the reader; the written text shows
 * filled-in defaults and dropped keys at once. Positions are part of the expectation, so changing
 * one character of an input can move the column it must report. Texts too long to spell out are
 * built by nested or by loops.
 */
#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace sample {

// Nests without limit: a record whose only key is a list of itself.
struct Tree {
  std::vector<Tree> children;
};
// In array form a Tree is a list whose one element is its list of children, so brackets alternate
// between record and list: [[[]]] is a Tree with one childless child. The defaulted rule makes the
// innermost [] readable as a Tree; nested(127, ...) ends in such a record and would fail without
// it.
constexpr auto describe(tag<Tree>) {
  return roro::records::record<Tree>("Tree", key("children", &Tree::children, KeyRule::defaulted));
}

namespace {

using roro::records::compact_json;
using roro::records::read_json;

// What reading `text` as T gives: the value written back compactly, or the error.
template <class T>
std::string outcome(std::string_view text) {
  auto result = read_json<T>(text);
  return result ? compact_json(*result) : "error: " + result.error();
}

struct Case {
  std::string input;
  std::string expected;
};

template <class T>
void expect_cases(const std::vector<Case>& cases) {
  // EXPECT_EQ goes on after a mismatch, so one run reports each failing case. The input is printed
  // because the source line is the same for all of them.
  for (const Case& c : cases) EXPECT_EQ(outcome<T>(c.input), c.expected) << "input: " << c.input;
}

// Written exactly as compact_json writes it, so it serves as input and as expected output. It is
// 54 characters long, which is why a second copy appended to it is reported at column 55.
const std::string kHello = R"({"id":"a","display_name":"b","os":"c","listen_port":1})";

// In type errors the column is that of the last character consumed. A wrong scalar is consumed
// first, so {"id":1} gives 7, the digit; a list is refused before its bracket, so {"id":["a"]}
// gives 6, the colon. Missing keys are looked for at the closing brace, in declaration order:
// {"os":"c"} names `id` at column 10.
TEST(JsonReader, RecordObjects) {
  // A repeated key is refused before its colon. In the input with blanks the second key ends at
  // column 15, but the blank after it has been consumed too, hence 16.
  expect_cases<Hello>({
      {kHello, kHello},
      {R"({"listen_port":1,"os":"c","display_name":"b","id":"a"})", kHello},
      {" \t\r\n" + kHello + " \n", kHello},
      // Unknown keys, of any kind and repeated, are skipped; case matters.
      {R"({"x":[[1,{"y":[]}]],"id":"a","ID":"z","display_name":"b","os":"c","x":null,"listen_port":1})", kHello},
      // A skipped number is only stepped over: no size is too large or too small for it.
      {R"({"x":1e400,"id":"a","display_name":"b","os":"c","y":[-1e400,{"z":1e-400}],"listen_port":1})", kHello},
      // Keys are compared after unescaping.
      {R"({"\u0069d":"a","display_name":"b","os":"c","listen_port":1})", kHello},
      {R"({"id":"a","i\u0064":"b"})", "error: duplicate field `id` at line 1 column 19"},
      {R"({"id":"a","id":"b"})", "error: duplicate field `id` at line 1 column 14"},
      {R"({"id" :"a","id" : "b"})", "error: duplicate field `id` at line 1 column 16"},
      {R"({"os":"c"})", "error: missing field `id` at line 1 column 10"},
      {R"({"id":"a","display_name":"b","os":"c"})", "error: missing field `listen_port` at line 1 column 38"},
      {R"({"id":1})", "error: invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":null})", "error: invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":["a"]})", "error: invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"id":"a","display_name":"b","os":"c","listen_port":70000})",
       "error: invalid value: integer `70000`, expected u16 at line 1 column 57"},
      {"null", "error: invalid type: null, expected struct Hello at line 1 column 4"},
      {R"("hello")", "error: invalid type: string \"hello\", expected struct Hello at line 1 column 7"},
  });
}

// An explicit null is a value, not a request for the default: schedule_id and note accept it,
// while scheduled, enabled and renames refuse it. A key that was null the first time still counts
// as seen, so a second schedule_id is a duplicate.
TEST(JsonReader, DefaultsApplyOnlyToAbsentKeys) {
  const std::string defaults =
      R"({"job_id":"j","total":1,"scheduled":false,"schedule_id":null,"enabled":true,"renames":[],"note":null})";
  expect_cases<Offer>({
      {R"({"job_id":"j","total":1})", defaults},
      {R"({"job_id":"j","total":1,"schedule_id":null,"note":null})", defaults},
      {R"({"job_id":"j","total":1,"schedule_id":"s","enabled":false,"renames":["x"]})",
       R"({"job_id":"j","total":1,"scheduled":false,"schedule_id":"s","enabled":false,"renames":["x"],"note":null})"},
      {R"({"job_id":"j","total":1,"scheduled":null})",
       "error: invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"job_id":"j","total":1,"enabled":null})",
       "error: invalid type: null, expected a boolean at line 1 column 38"},
      {R"({"job_id":"j","total":1,"renames":null})",
       "error: invalid type: null, expected a sequence at line 1 column 38"},
      {R"({"schedule_id":null,"schedule_id":"x"})", "error: duplicate field `schedule_id` at line 1 column 33"},
  });
}

// Elements are matched to fields by position. After the last field only the closing bracket may
// follow: in ["a","b","c",1,2] the comma at column 15 is passed and the 2 at column 16 is
// reported.
TEST(JsonReader, ArrayForm) {
  expect_cases<Hello>({
      {R"(["a","b","c",1])", kHello},
      {R"(["a","b","c"])", "error: invalid length 3, expected struct Hello with 4 elements at line 1 column 13"},
      {R"([])", "error: invalid length 0, expected struct Hello with 4 elements at line 1 column 2"},
      {R"(["a","b","c",1,2])", "error: trailing characters at line 1 column 16"},
      {R"(["a","b","c",1,])", "error: trailing comma at line 1 column 16"},
  });
  // The length in the message counts fields passed, not elements present. For ["j",1], job_id and
  // total are read, scheduled takes its default as the third, and schedule_id stops the read at 3.
  // The fields after schedule_id may be left off the end.
  expect_cases<Offer>({
      // "schedule_id" reads as none when absent from an object, but an array must reach it.
      {R"(["j",1])", "error: invalid length 3, expected struct Offer with 7 elements at line 1 column 7"},
      {R"(["j",1,true,null])",
       R"({"job_id":"j","total":1,"scheduled":true,"schedule_id":null,"enabled":true,"renames":[],"note":null})"},
      {R"(["j",1,true,"s",false,["r"],"n"])",
       R"({"job_id":"j","total":1,"scheduled":true,"schedule_id":"s","enabled":false,"renames":["r"],"note":"n"})"},
  });
}

// Apart from -0, a number without fraction or exponent that fits 64 bits is an integer, and one
// too large for its field is an invalid value. Beyond 64 bits it becomes floating point and so an
// invalid type: 18446744073709551615 is the largest u64, and one more shows as
// 1.8446744073709552e19. An exponent makes even a whole number floating point, so 1e3 shows as
// 1000.0.
TEST(JsonReader, Integers) {
  // The failing cases can leave out the other fields because the bad value ends the read before
  // the closing brace, where missing keys are looked for. A malformed number reports the character
  // that broke it: in {"large":1.} that is the brace at column 12.
  expect_cases<Numbers>({
      {R"({"small":65535,"medium":4294967295,"large":18446744073709551615,"time":-9223372036854775808})",
       R"({"small":65535,"medium":4294967295,"large":18446744073709551615,"time":-9223372036854775808})"},
      {R"({"small":1.0})", "error: invalid type: floating point `1.0`, expected u16 at line 1 column 12"},
      {R"({"small":1e3})", "error: invalid type: floating point `1000.0`, expected u16 at line 1 column 12"},
      {R"({"large":1.5})", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"small":"1"})", "error: invalid type: string \"1\", expected u16 at line 1 column 12"},
      {R"({"small":true})", "error: invalid type: boolean `true`, expected u16 at line 1 column 13"},
      {R"({"small":65536})", "error: invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"small":-1})", "error: invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"({"medium":4294967296})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"large":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"time":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"large":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {R"({"time":-9223372036854775809})",
       "error: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 28"},
      {R"({"large":1e400})", "error: number out of range at line 1 column 14"},
      // "-0" is negative zero, a floating-point number, for every integer kind.
      {R"({"small":-0})", "error: invalid type: floating point `-0.0`, expected u16 at line 1 column 11"},
      {R"({"time":-0})", "error: invalid type: floating point `-0.0`, expected i64 at line 1 column 10"},
      {R"({"large":-0.0})", "error: invalid type: floating point `-0.0`, expected u64 at line 1 column 13"},
      {R"({"large":01})", "error: invalid number at line 1 column 11"},
      {R"({"large":1.})", "error: invalid number at line 1 column 12"},
      {R"({"large":-})", "error: invalid number at line 1 column 11"},
  });
}

TEST(JsonReader, StringEscapesAndMalformedText) {
  // Invalid UTF-8 is reported at the first byte of the bad sequence. The bytes ed a0 80 have the
  // shape of a three-byte character but encode the surrogate 0xd800, so they are refused at column
  // 2. A text that stops too early gives its own length as the column: nul fails at 3 as EOF, nulx
  // at 4 as a wrong letter.
  expect_cases<std::string>({
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")", "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {R"("\q")", "error: invalid escape at line 1 column 3"},
      {R"("\u00zz")", "error: invalid escape at line 1 column 6"},
      {R"("\ud83d")", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ude00")", "error: lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "error: invalid unicode code point at line 1 column 3"},
      {"\"a\xc3\"", "error: invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "error: invalid unicode code point at line 1 column 2"},
      {R"("open)", "error: EOF while parsing a string at line 1 column 5"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {R"("a" "b")", "error: trailing characters at line 1 column 5"},
      {"\"a\"\n\n  x", "error: trailing characters at line 3 column 3"},
      {"\n\n  7", "error: invalid type: integer `7`, expected a string at line 3 column 3"},
      {"nul", "error: EOF while parsing a value at line 1 column 3"},
      {"nulx", "error: expected ident at line 1 column 4"},
      {"}", "error: expected value at line 1 column 1"},
  });
  // The wording depends on what may follow when the text ends. Right after an opening bracket the
  // container could still close, so the list or object is named; after a comma another item is
  // due, so {"x":[1, lacks a value. Errors under the unknown key x show that skipping still checks
  // the grammar.
  expect_cases<Hello>({
      {R"({"id":"a",})", "error: trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "error: expected `:` at line 1 column 7"},
      {R"({"id":"a" "os":"c"})", "error: expected `,` or `}` at line 1 column 11"},
      {R"({id:"a"})", "error: key must be a string at line 1 column 2"},
      {R"({"id":"a")", "error: EOF while parsing an object at line 1 column 9"},
      {R"({"x":[1 2]})", "error: expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a":1,}})", "error: trailing comma at line 1 column 13"},
      {R"({"x":[1,)", "error: EOF while parsing a value at line 1 column 8"},
      {R"({"x":{"a":1,)", "error: EOF while parsing a value at line 1 column 12"},
      // The text ends right inside an array or an object: read, skipped or buffered.
      {R"({)", "error: EOF while parsing an object at line 1 column 1"},
      {R"([)", "error: EOF while parsing a list at line 1 column 1"},
      {R"(["a",)", "error: EOF while parsing a value at line 1 column 5"},
      {R"({"x":[)", "error: EOF while parsing a list at line 1 column 6"},
      {R"({"x":{)", "error: EOF while parsing an object at line 1 column 6"},
      {R"({"x":[[1],[)", "error: EOF while parsing a list at line 1 column 11"},
      {R"({"x":tru})", "error: expected ident at line 1 column 9"},
      {kHello + kHello, "error: trailing characters at line 1 column 55"},
  });
}

// Strings are looked at several characters at a time: each character that ends the plain run,
// and its plain neighbours, at every place of texts longer and shorter than one step.
TEST(JsonReader, StringCharactersFoundAtEveryPlace) {
  // The pieces lie on both sides of the limits that end a plain run: 0x1f and the space 0x20, ! at
  // 0x21 beside the quote 0x22, and ] at 0x5d beside the backslash 0x5c.
  struct Piece {
    std::string text;  // as it stands inside the JSON string
    std::string read;  // the string read, or the error without its column
  } pieces[] = {
      {R"(\n)", "\n"},
      {R"(\")", "\""},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"!", "!"},
      {"]", "]"},
      {"\x1f", "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "error: invalid unicode code point"},
  };
  for (const Piece& piece : pieces) {
    // Lengths 1 to 19 with each position inside them make 190 texts for a piece. The length counts
    // the piece as one, whatever its size in bytes.
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        const std::string before(at, 'a');
        const std::string after(length - at - 1, 'a');
        auto result = read_json<std::string>("\"" + before + piece.text + after + "\"");
        // On failure the error takes the place of the string, so a piece that should have been
        // read shows up with its message. The position is cut off because it moves with `at`; it
        // is checked separately below.
        const std::string read =
            result ? *result : result.error().substr(0, result.error().find(" at line "));
        const std::string expected = piece.read.starts_with("error: ") ? piece.read.substr(7) : before + piece.read + after;
        ASSERT_EQ(read, expected) << "piece " << piece.text << " at " << at << " of " << length;
        if (!result) {
          // The opening quote is column 1 and `at` plain characters follow, so with three of them
          // the piece is at column 5.
          EXPECT_TRUE(result.error().ends_with(" at line 1 column " + std::to_string(at + 2))) << result.error();
        }
      }
    }
  }
}

// An enumeration is read from its name, or from an object with that name as its one key and null
// as the value. Names must match exactly. With two names in the object, the error is at column 31,
// the end of the first null, because a closing brace must come next.
TEST(JsonReader, Enumerations) {
  expect_cases<Device>({
      {R"({"name":"d","mode":"send-only"})", R"({"name":"d","mode":"send-only","tags":[],"peers":{},"history":[]})"},
      {R"({"name":"d","mode":{"send-only":null}})",
       R"({"name":"d","mode":"send-only","tags":[],"peers":{},"history":[]})"},
      {R"({"name":"d"})", R"({"name":"d","mode":"both","tags":[],"peers":{},"history":[]})"},
      {R"({"name":"d","mode":{"both":1}})", "error: invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"name":"d","mode":{"both":null,"send-only":null}})", "error: expected value at line 1 column 31"},
      {R"({"name":"d","mode":"Both"})",
       "error: unknown variant `Both`, expected one of `receive-only`, `send-only`, `both` at line 1 column 25"},
      {R"({"name":"d","mode":"send_only"})",
       "error: unknown variant `send_only`, expected one of `receive-only`, `send-only`, `both` at line 1 column 30"},
      {R"({"name":"d","mode":2})", "error: invalid type: integer `2`, expected string or map at line 1 column 20"},
      {R"({"name":"d","mode":null})", "error: invalid type: null, expected string or map at line 1 column 23"},
  });
  EXPECT_EQ(outcome<roro::records::ConflictPolicy>(R"("x")"),
            "error: unknown variant `x`, expected `keep-both` or `skip-identical` at line 1 column 3");
}

// Repeats in tags are dropped and the rest sorted: b, a, b is written as a, b. Inner records may
// use the array form too, and their errors give the place in the whole text: column 33 is the
// brace that closes the inner object.
TEST(JsonReader, ContainersAndNestedRecords) {
  expect_cases<Device>({
      {R"({"name":"d","tags":["b","a","b"],"peers":{"p":["i","n","o",2]},"history":[["i","n","o",3]],"attempt":4})",
       R"({"name":"d","mode":"both","tags":["a","b"],"peers":{"p":{"id":"i","display_name":"n","os":"o","listen_port":2}},)"
       R"("history":[{"id":"i","display_name":"n","os":"o","listen_port":3}]})"},
      {R"({"name":"d","history":[{"id":"i"}]})", "error: missing field `display_name` at line 1 column 33"},
      {R"({"name":"d","tags":"a"})", "error: invalid type: string \"a\", expected a sequence at line 1 column 22"},
      {R"({"name":"d","peers":[]})", "error: invalid type: sequence, expected a map at line 1 column 20"},
  });
  // compact_json leaves attempt out, so outcome cannot show it and the field is inspected
  // directly.
  auto device = read_json<Device>(R"({"name":"d","attempt":4})");
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->attempt, 4u);  // read, although never written
}

// For depth 2, brackets alone give [[]], while {"a": and } with [] in the middle give
// {"a":{"a":[]}}. Without that middle the innermost key would have no value.
std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view middle = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += middle;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// The 128th level is refused at its opening bracket, before anything is closed, so the column
// equals the depth.
TEST(JsonReader, NestingLimit) {
  EXPECT_TRUE(read_json<Tree>(nested(127, "[", "]")).ok());
  EXPECT_EQ(outcome<Tree>(nested(128, "[", "]")), "error: recursion limit exceeded at line 1 column 128");
  // Buffered content counts too: the object is level 1.
  const std::string entry = R"({"record":"entry","size":1,"path":)";
  // The object and 126 arrays make 127 levels, which is allowed. The type error comes only at the
  // end of the object: 34 characters of entry, 252 brackets and the brace make column 287.
  EXPECT_EQ(outcome<Line>(entry + nested(126, "[", "]") + "}"),
            "error: invalid type: sequence, expected a string at line 1 column 287");
  // With one array more, the bracket that would open level 128 is at 34 + 127 = 161.
  EXPECT_EQ(outcome<Line>(entry + nested(127, "[", "]") + "}"),
            "error: recursion limit exceeded at line 1 column 161");
}

// The nesting limit does not apply to a value that is stepped over, so 100000 levels pass here.
// Skipping with one recursive call per level could exhaust the call stack on these texts.
TEST(JsonReader, UnknownKeysAreSkippedAtAnyDepth) {
  const std::string deep_arrays = nested(100000, "[", "]");
  const std::string deep_objects = nested(100000, R"({"a":)", "}", "[]");
  EXPECT_EQ(outcome<Hello>(R"({"x":)" + deep_arrays + R"(,"id":"a","display_name":"b","os":"c","listen_port":1})"),
            kHello);
  EXPECT_EQ(outcome<Hello>(R"(["a","b","c",1])").size(), kHello.size());
  // x is not a key of the header, so it is stepped over and not held to the limit, unlike path in
  // NestingLimit.
  EXPECT_EQ(outcome<Line>(R"({"record":"header","x":)" + deep_objects + R"(,"job_id":"j"})"),
            R"({"record":"header","job_id":"j","root":""})");
  EXPECT_EQ(outcome<Message>(R"({"x":)" + deep_arrays + R"(,"type":"Finish"})"), R"({"type":"Finish"})");
  // Stepping over still requires well-formed JSON.
  std::string unclosed = R"({"x":)" + deep_arrays.substr(0, deep_arrays.size() - 1) + "}";
  // One closing bracket is removed: 5 characters before the arrays and 199999 brackets put the
  // brace at column 200005, where the outermost array is still open.
  EXPECT_EQ(outcome<Hello>(unclosed), "error: expected `,` or `]` at line 1 column 200005");
}

// The tag may come after the variant's fields, so these are buffered and read once the object has
// ended. Hence null is called a unit value, and a repeated path is reported at the closing brace,
// column 49. A repeated tag is noticed on the way, at column 27 where the second key ends.
TEST(JsonReader, InternallyTagged) {
  // In array form the tag is the first element and is not counted, so ["entry","p"] has length 1.
  // An empty array is reported as lacking the tag, not as too short.
  expect_cases<Line>({
      {R"({"record":"header","job_id":"j"})", R"({"record":"header","job_id":"j","root":""})"},
      {R"({"job_id":"j","root":"r","record":"header"})", R"({"record":"header","job_id":"j","root":"r"})"},
      {R"({"path":"p","size":1,"record":"entry","x":[1]})", R"({"record":"entry","path":"p","size":1})"},
      {R"(["entry","p",1])", R"({"record":"entry","path":"p","size":1})"},
      {R"(["header","j"])", R"({"record":"header","job_id":"j","root":""})"},
      {R"(["entry","p"])",
       "error: invalid length 1, expected struct variant Line::Entry with 2 elements at line 1 column 13"},
      {R"(["entry","p",1,2])", "error: invalid length 3, expected 2 elements in sequence at line 1 column 17"},
      {R"([])", "error: missing field `record` at line 1 column 2"},
      {R"({"path":"p"})", "error: missing field `record` at line 1 column 12"},
      {R"({"record":"entry","path":"p"})", "error: missing field `size` at line 1 column 29"},
      {R"({"record":"header","record":"header"})", "error: duplicate field `record` at line 1 column 27"},
      {R"({"record":"entry","path":"p","path":"q","size":1})", "error: duplicate field `path` at line 1 column 49"},
      {R"({"record":1})", "error: invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {R"({"record":"footer"})", "error: unknown variant `footer`, expected `header` or `entry` at line 1 column 18"},
      {R"({"record":"entry","path":"p","size":null})",
       "error: invalid type: unit value, expected u64 at line 1 column 41"},
      {R"({"record":"entry","path":"p","size":1e20})",
       "error: invalid type: floating point `1e20`, expected u64 at line 1 column 41"},
      {R"("header")", "error: invalid type: string \"header\", expected internally tagged enum Line at line 1 column 8"},
  });
}

// With type first, the payload is read straight from the text, so a null for accepted is reported
// as null at column 37, its last letter. With data first, it is buffered until the variant is
// known, and the same mistake becomes a unit value at column 53, the end of the envelope.
TEST(JsonReader, AdjacentlyTagged) {
  const std::string ack = R"({"type":"Ack","data":{"accepted":true,"message":"m","version":0}})";
  // Ack is a struct variant and refuses an array as payload, while Hello carries a record, which
  // allows the array form. When data comes first, envelope errors win over payload errors: with {}
  // for Ack, a second type or an unfinished z is reported instead of the missing accepted.
  expect_cases<Message>({
      {R"({"type":"Ack","data":{"accepted":true,"message":"m"}})", ack},
      {R"({"data":{"message":"m","accepted":true},"type":"Ack"})", ack},
      {R"({"x":1,"data":{"accepted":true,"message":"m","extra":[{}]},"y":{},"type":{"Ack":null},"z":"q"})", ack},
      {R"({"type":"Finish"})", R"({"type":"Finish"})"},
      {R"({"type":"Finish","data":null})", R"({"type":"Finish"})"},
      {R"({"data":null,"type":"Finish"})", R"({"type":"Finish"})"},
      {R"({"type":"Cancel"})", R"({"type":"Cancel"})"},
      {R"({"type":"Hello","data":["a","b","c",1]})", R"({"type":"Hello","data":)" + kHello + "}"},
      {R"({"data":[["a","b","c",1]],"type":"List"})", R"({"type":"List","data":[)" + kHello + "]}"},
      {R"(["Finish",null])", R"({"type":"Finish"})"},
      {R"(["Ack",{"accepted":true,"message":"m"}])", ack},
      {R"({"type":"Finish","data":{}})", "error: invalid type: map, expected unit variant Message::Finish at line 1 column 24"},
      {R"({"data":{},"type":"Finish"})", "error: invalid type: map, expected unit variant Message::Finish at line 1 column 27"},
      {R"({"type":"Ack"})", "error: missing field `data` at line 1 column 14"},
      {R"({"data":{}})", "error: missing field `type` at line 1 column 11"},
      {R"({})", "error: missing field `type` at line 1 column 2"},
      {R"({"type":"Ack","type":"Ack"})", "error: duplicate field `type` at line 1 column 20"},
      {R"({"type":"Finish","data":null,"data":null})", "error: duplicate field `data` at line 1 column 35"},
      {R"({"data":null,"data":null})", "error: duplicate field `data` at line 1 column 19"},
      {R"({"type":"ack"})",
       "error: unknown variant `ack`, expected one of `Ack`, `Hello`, `Finish`, `List`, `Cancel` at line 1 column 13"},
      {R"({"type":1})", "error: expected value at line 1 column 9"},
      {R"({"type":"Ack","data":[true,"m"]})",
       "error: invalid type: sequence, expected struct variant Message::Ack at line 1 column 21"},
      {R"({"data":[true,"m"],"type":"Ack"})",
       "error: invalid type: sequence, expected struct variant Message::Ack at line 1 column 32"},
      {R"({"type":"Ack","data":{"accepted":null,"message":"m"}})",
       "error: invalid type: null, expected a boolean at line 1 column 37"},
      {R"({"data":{"accepted":null,"message":"m"},"type":"Ack"})",
       "error: invalid type: unit value, expected a boolean at line 1 column 53"},
      {R"({"data":{"accepted":true,"accepted":true,"message":"m"},"type":"Ack"})",
       "error: duplicate field `accepted` at line 1 column 69"},
      {R"({"type":"Ack","data":{"accepted":true}})", "error: missing field `message` at line 1 column 38"},
      {R"({"type":"Ack","data":{"accepted":true,"message":"m","version":65536}})",
       "error: invalid value: integer `65536`, expected u16 at line 1 column 67"},
      {R"([])", "error: invalid length 0, expected adjacently tagged enum Message at line 1 column 2"},
      {R"(["Ack"])", "error: invalid length 1, expected adjacently tagged enum Message at line 1 column 7"},
      {R"(["Finish",null,1])", "error: trailing characters at line 1 column 16"},
      {R"([1,null])", "error: invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(["Finish",1])", "error: invalid type: integer `1`, expected unit variant Message::Finish at line 1 column 11"},
      {R"("Finish")", "error: invalid type: string \"Finish\", expected adjacently tagged enum Message at line 1 column 8"},
      {R"({"type":"Finish"} {})", "error: trailing characters at line 1 column 19"},
      // "data" before "type": the payload is read once the envelope has been read to its end.
      {R"({"data":{},"type":"Ack"})", "error: missing field `accepted` at line 1 column 24"},
      {R"({"data":{},"type":"Ack","z":[1]})", "error: missing field `accepted` at line 1 column 32"},
      {R"({"data":{},"type":"Ack","type":"Ack"})", "error: duplicate field `type` at line 1 column 30"},
      {R"({"data":{},"type":"Ack","z":[1)", "error: EOF while parsing a list at line 1 column 30"},
      // Numbers in buffered content read as in the text.
      {R"({"data":{"accepted":true,"message":"m","version":1e300},"type":"Ack"})",
       "error: invalid type: floating point `1e300`, expected u16 at line 1 column 69"},
      {R"({"data":{"accepted":true,"message":"m","version":-0},"type":"Ack"})",
       "error: invalid type: floating point `-0.0`, expected u16 at line 1 column 66"},
      {R"({"data":{"accepted":true,"message":"m","version":2.5e-7},"type":"Ack"})",
       "error: invalid type: floating point `2.5e-7`, expected u16 at line 1 column 70"},
      {R"({"data":[)", "error: EOF while parsing a list at line 1 column 9"},
      {R"({"data":{)", "error: EOF while parsing an object at line 1 column 9"},
  });
}

}  // namespace
}  // namespace sample
