/*
 * Checks how two destination records turn into JSON and back, one with snake_case keys and one
 * with camelCase keys. A test either writes a known value and compares the exact text, or reads a
 * text and compares the resulting value or error message. The Fields constants hold pairs of key
 * and raw JSON value in declaration order, and the tests derive variants from them, as an object
 * or as an array of the first few values. ASSERT checks stop a test before a failed result is
 * dereferenced.
 */
#include <gtest/gtest.h>

#include "records/destinations.hpp"
#include "record_texts.hpp"

namespace roro::records {
namespace {

using testing::Fields;
using testing::read_failure;

// Both flags are the opposite of what an absent key would give (enabled true, browse_enabled
// false), so a key lost in writing or reading changes the value and fails the comparison. The
// negative time needs a signed field.
const StoredDestination kStored{"9b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d",
                                "Projects",
                                "/home/ana/Projects",
                                false,
                                {"dev-a", "dev-b"},
                                true,
                                -5};

constexpr std::string_view kStoredIndented = R"({
  "id": "9b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d",
  "name": "Projects",
  "path": "/home/ana/Projects",
  "enabled": false,
  "allowed_peer_ids": [
    "dev-a",
    "dev-b"
  ],
  "browse_enabled": true,
  "created_at": -5
})";

// The four keys that have no default. Values are raw JSON, so a string entry carries its own
// quotes.
const Fields kStoredRequired{{
    {"id", R"("s1")"},
    {"name", R"("Inbox")"},
    {"path", R"("/srv/inbox")"},
    {"created_at", "1700000000"},
}};

// The three added entries hold exactly the defaults, so this list and the shorter one must read to
// the same record. Their order matters, because the array form has no keys and goes by position
// alone.
const Fields kStoredAll{{
    {"id", R"("s1")"},
    {"name", R"("Inbox")"},
    {"path", R"("/srv/inbox")"},
    {"enabled", "true"},
    {"allowed_peer_ids", "[]"},
    {"browse_enabled", "false"},
    {"created_at", "1700000000"},
}};

TEST(StoredDestinationJson, WritesTheStateFileLayoutAndReadsItBack) {
  EXPECT_EQ(indented_json(kStored), kStoredIndented);
  auto read = read_json<StoredDestination>(kStoredIndented);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, kStored);
}

TEST(StoredDestinationJson, AbsentKeysReadEnabledButNotBrowsable) {
  const StoredDestination expected{"s1", "Inbox", "/srv/inbox", true, {}, false, 1700000000};
  for (const std::string& text : {kStoredRequired.object(), kStoredAll.array(7)}) {
    auto read = read_json<StoredDestination>(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
  // Written back, every key is there even where it holds its default.
  EXPECT_EQ(compact_json(expected),
            R"({"id":"s1","name":"Inbox","path":"/srv/inbox","enabled":true,)"
            R"("allowed_peer_ids":[],"browse_enabled":false,"created_at":1700000000})");
}

// A time must fit a signed 64-bit integer: 9223372036854775808 is 2^63, one above the largest, and
// fails as a value, while 1.5 fails as a type. In the array form the reported length is the index
// of the first required element not found. With three elements, indexes 3 to 5 take defaults and
// created_at at index 6 is missing, hence 6 and not 3.
TEST(StoredDestinationJson, RefusesAMissingOrUnrepresentableCreationTime) {
  const std::string length = ", expected struct StoredDestination with 7 elements";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {kStoredRequired.without({"created_at"}).object(), "missing field `created_at`"},
      {kStoredRequired.with("created_at", "1.5").object(),
       "invalid type: floating point `1.5`, expected i64"},
      {kStoredRequired.with("created_at", "9223372036854775808").object(),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {kStoredAll.array(6), "invalid length 6" + length},
      {kStoredAll.array(3), "invalid length 6" + length},  // the defaulted three are passed first
      {kStoredRequired.plus("id", R"("s2")").object(), "duplicate field `id`"},
      {R"("s1")", R"(invalid type: string "s1", expected struct StoredDestination)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure<StoredDestination>(c.text), c.error) << c.text;
  }
}

// Positional values follow the declaration order, so the two true flags are enabled and isDefault,
// and the false one is browseEnabled.
const ApprovedDestination kDefaultRow{"default", "Default receive folder", true, true, false, {}};

const Fields kShownAll{{
    {"id", R"("s1")"},
    {"name", R"("Inbox")"},
    {"enabled", "true"},
    {"isDefault", "false"},
    {"browseEnabled", "true"},
    {"allowedPeerIds", R"(["dev-a"])"},
}};

TEST(ApprovedDestinationJson, WritesTheDefaultRowExactly) {
  constexpr std::string_view kDefaultText =
      R"({"id":"default","name":"Default receive folder","enabled":true,"isDefault":true,)"
      R"("browseEnabled":false,"allowedPeerIds":[]})";
  EXPECT_EQ(compact_json(kDefaultRow), kDefaultText);
  auto read = read_json<ApprovedDestination>(kDefaultText);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, kDefaultRow);

  ApprovedDestination with_peers = kDefaultRow;
  // The peers are out of alphabetical order and the expected text keeps them so; a writer that
  // sorted them would fail here.
  with_peers.allowed_peer_ids = {"dev-b", "dev-a"};
  const std::vector<ApprovedDestination> rows{with_peers, {"s1", "Inbox"}};
  EXPECT_EQ(compact_json(rows),
            R"([{"id":"default","name":"Default receive folder","enabled":true,"isDefault":true,)"
            R"("browseEnabled":false,"allowedPeerIds":["dev-b","dev-a"]},)"
            R"({"id":"s1","name":"Inbox","enabled":false,"isDefault":false,)"
            R"("browseEnabled":false,"allowedPeerIds":[]}])");
  EXPECT_EQ(compact_json(std::vector<ApprovedDestination>{}), "[]");
}

TEST(ApprovedDestinationJson, AbsentKeysReadFalseFromTextAndParsedValue) {
  const ApprovedDestination expected{"s1", "Inbox"};
  // Unlike in the stored record, an absent enabled reads as false here. The second text also
  // carries a path key with a nested object, which the reader has to skip whole.
  for (const std::string& text :
       {kShownAll.array(2), kShownAll.without({"enabled", "isDefault", "browseEnabled",
                                                "allowedPeerIds"}).plus("path", R"({"x":[1]})")
                                .object()}) {
    auto from_text = read_json<ApprovedDestination>(text);
    ASSERT_TRUE(from_text.ok()) << text << ": " << from_text.error();
    EXPECT_EQ(*from_text, expected) << text;
    auto from_value = read_json_value<ApprovedDestination>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value.ok()) << text << ": " << from_value.error();
    EXPECT_EQ(*from_value, expected) << text;
  }
  auto full = read_json_value<ApprovedDestination>(nlohmann::json::parse(kShownAll.array(6)));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full, (ApprovedDestination{"s1", "Inbox", true, false, true, {"dev-a"}}));
}

TEST(ApprovedDestinationJson, RefusesRowsWithoutIdOrName) {
  const std::string length = ", expected struct ApprovedDestination with 6 elements";
  // With both id and name gone, the error names id, the first in declaration order. A null for
  // enabled is an error, not another way of leaving the key out.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {kShownAll.array(1), "invalid length 1" + length},
      {kShownAll.without({"id", "name"}).object(), "missing field `id`"},
      {kShownAll.plus("id", R"("s2")").object(), "duplicate field `id`"},
      {kShownAll.with("enabled", "null").object(), "invalid type: null, expected a boolean"},
      {"7", "invalid type: integer `7`, expected struct ApprovedDestination"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure<ApprovedDestination>(c.text), c.error) << c.text;
  }
  // Content buffered from an enclosing message carries no position of its own.
  auto buffered = read_json_value<ApprovedDestination>(nlohmann::json::parse(R"({"id":"s1"})"));
  ASSERT_FALSE(buffered.ok());
  // The whole message is compared, so a position added to the end would fail the test.
  EXPECT_EQ(buffered.error(), "missing field `name`");
}

}  // namespace
}  // namespace roro::records
