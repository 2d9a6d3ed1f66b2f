/*
 * Feeds randomly damaged JSON to the readers of six sample record types and checks what must hold
 * for any input. mutate makes one to three edits to a seed text, and check reads the result as one
 * type, from text and, if it parses, from a parsed value. The test runs this for 3000 documents
 * and counts the successful reads.
 */
#include <gtest/gtest.h>

#include <random>

#include "sample_records.hpp"

namespace sample {
namespace {

using roro::records::compact_json;
using roro::records::read_json;
using roro::records::read_json_value;

const char* const kSeeds[] = {
    R"({"id":"a","display_name":"b\n\u00e9","os":"c","listen_port":1})",
    R"(["j",1,true,null,false,["r","s"],"n"])",
    R"({"name":"d","mode":{"send-only":null},"tags":["b","a"],"peers":{"p":["i","n","o",2]},"history":[]})",
    R"({"record":"entry","path":"p","size":18446744073709551615,"x":[{"y":-1.5e3}]})",
    R"({"data":{"accepted":true,"message":"m"},"type":"Ack","z":[[[]]]})",
    R"({"type":"List","data":[["a","b","c",65535]]})",
    R"({"small":1,"medium":2,"large":3,"time":-4})",
};

// Pieces that upset a parser: stray structure, a number too large for a double, bytes that are not
// valid UTF-8 by themselves, and unfinished or unpaired Unicode escapes.
const char* const kFragments[] = {"[", "]", "{", "}", ",", ":", "\"", "\\", "null", "-", "1e999", "0.5",
                                  "\xff", "\xc3", "\\u", "\\ud800", " ", "\n", "true", "\"type\"", "\"data\""};

std::string mutate(std::string doc, std::mt19937& random) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits; ++e) {
    // The end of the text is a valid place too, hence the + 1; inserting or erasing there is
    // allowed, and an empty document still yields 0.
    const std::size_t at = pick(doc.size() + 1);
    switch (random() % 5) {
      case 0: doc.resize(at); break;
      case 1:
        if (!doc.empty()) doc[pick(doc.size())] = static_cast<char>(random() % 256);
        break;
      case 2: doc.insert(at, kFragments[pick(std::size(kFragments))]); break;
      case 3: doc.erase(at, pick(8)); break;
      default: {
        const std::size_t depth = 100 + pick(60);  // around the nesting limit
        // Half of the time the closing brackets are left out, so both balanced and unclosed
        // nesting occur, 100 to 159 levels deep.
        doc.insert(at, std::string(depth, '[') + std::string(random() % 2 ? depth : 0, ']'));
      }
    }
  }
  return doc;
}

// Whatever the text, a read gives a value that survives a round trip, or an error with a
// position; and only well-formed JSON is ever accepted.
template <class T>
int check(const std::string& doc) {
  auto result = read_json<T>(doc);
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception.
  const bool well_formed = !nlohmann::json::parse(doc, nullptr, false).is_discarded();
  if (result) {
    EXPECT_TRUE(well_formed) << doc;
    const std::string written = compact_json(*result);
    auto again = read_json<T>(written);
    EXPECT_TRUE(again.ok()) << written;
    if (again) {
      EXPECT_EQ(compact_json(*again), written);
    }
  } else {
    EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    // The phrase must not open the message, so there is text before the position. A search that
    // finds nothing would pass this line, which is why the check before it is needed.
    EXPECT_GT(result.error().find(" at line "), 0u) << result.error();
  }
  if (well_formed) {
    // This outcome is not compared with the text read; a refusal only has to say something.
    auto parsed = read_json_value<T>(nlohmann::json::parse(doc));
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
  return result.ok() ? 1 : 0;
}

TEST(JsonReaderFuzz, MutatedDocumentsReadOrFailWithAPosition) {
  // A fixed seed repeats the same documents on each run, so a failure can be reproduced.
  std::mt19937 random(20261217);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string doc = mutate(kSeeds[random() % std::size(kSeeds)], random);
    accepted += check<Hello>(doc) + check<Offer>(doc) + check<Device>(doc) + check<Line>(doc) +
                check<Message>(doc) + check<Numbers>(doc);
    // Stops at the first bad document, so the log is not flooded.
    if (HasFailure()) break;
  }
  EXPECT_GT(accepted, 100);  // the mutations leave enough documents whole to exercise reading
}

}  // namespace
}  // namespace sample
