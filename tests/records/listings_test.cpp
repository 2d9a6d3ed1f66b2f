/*
 * Covers the JSON form of a folder listing and the draft that builds one. A draft is created with
 * a destination and a parent path, takes folder names one by one, and is then consumed by
 * finish(), which returns the sorted listing. The JSON tests start from one full set of keys and
 * change one aspect at a time to see what the reader accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/listings.hpp"
#include "record_texts.hpp"

namespace roro::records {
namespace {

using testing::Fields;
using testing::read_failure;

// The quotes in the first name must be escaped on writing and restored on reading.
const DestinationFolderListing kListing{
    "s1", "Clients/2024", {{"Acme \"Ltd\"", "Clients/2024/Acme \"Ltd\""}, {"Zed", "Clients/2024/Zed"}},
    true};

constexpr std::string_view kCompact =
    R"({"destinationId":"s1","relativePath":"Clients/2024","entries":[)"
    R"({"name":"Acme \"Ltd\"","relativePath":"Clients/2024/Acme \"Ltd\""},)"
    R"({"name":"Zed","relativePath":"Clients/2024/Zed"}],"truncated":true})";

// The values are raw JSON text, so strings carry their own quotes. truncated is true here, which
// makes the default of false visible once the key is left out.
const Fields kAll{{
    {"destinationId", R"("default")"},
    {"relativePath", R"("")"},
    {"entries", R"([["Music","Music"]])"},
    {"truncated", "true"},
}};

TEST(FolderListingJson, WritesCompactAndReadsItBack) {
  EXPECT_EQ(compact_json(kListing), kCompact);
  auto from_text = read_json<DestinationFolderListing>(kCompact);
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, kListing);
  // A parsed nlohmann object holds its keys sorted, so this reader must find fields by name:
  // "entries" comes before "relativePath" here, unlike in the text.
  auto from_value = read_json_value<DestinationFolderListing>(nlohmann::json::parse(kCompact));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, kListing);
  EXPECT_EQ(compact_json(DestinationFolderListing{"default", "", {}, false}),
            R"({"destinationId":"default","relativePath":"","entries":[],"truncated":false})");
}

TEST(FolderListingJson, OnlyTruncatedMayBeLeftOut) {
  const DestinationFolderListing expected{"default", "", {{"Music", "Music"}}, false};
  // The same omission in both forms: an array that ends after three elements and an object without
  // the key.
  for (const std::string& text : {kAll.array(3), kAll.without({"truncated"}).object()}) {
    auto read = read_json<DestinationFolderListing>(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
  // A default covers an absent key, not a null one: "truncated": null is refused. Nested entries
  // have no defaults, so ["Music"] fails with length 1 of 2.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {kAll.array(2), "invalid length 2, expected struct DestinationFolderListing with 4 elements"},
      {kAll.without({"entries"}).object(), "missing field `entries`"},
      {kAll.with("entries", R"([["Music"]])").object(),
       "invalid length 1, expected struct DestinationFolderEntry with 2 elements"},
      {kAll.with("entries", R"([{"name":"Music"}])").object(), "missing field `relativePath`"},
      {kAll.with("truncated", "null").object(), "invalid type: null, expected a boolean"},
      {"[]", "invalid length 0, expected struct DestinationFolderListing with 4 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure<DestinationFolderListing>(c.text), c.error) << c.text;
  }
}

std::vector<std::string> names_of(const DestinationFolderListing& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  return names;
}

TEST(FolderListingDraft, EntryPathsExtendTheListedPath) {
  // An empty parent adds no separator, so the result is "Music" and not "/Music".
  const struct {
    std::string parent;
    std::string expected;
  } cases[] = {{"", "Music"}, {"Media", "Media/Music"}, {"Media/Old", "Media/Old/Music"}};
  for (const auto& c : cases) {
    FolderListingDraft draft("default", c.parent);
    ASSERT_TRUE(draft.add("Music"));
    // finish() is called on an rvalue because it uses up the draft; nothing may be added
    // afterwards.
    const DestinationFolderListing listing = std::move(draft).finish();
    EXPECT_EQ(listing.relative_path, c.parent);
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].relative_path, c.expected) << c.parent;
  }
}

TEST(FolderListingDraft, CutsAtTheLimitInFileSystemOrderBeforeSorting) {
  // The first pass fills the listing exactly to the limit, which is not a cut; only a further name
  // makes it truncated.
  for (bool one_more : {false, true}) {
    FolderListingDraft draft("s1", "");
    for (std::size_t i = 0; i < kListingLimit; ++i) {
      // Starting at 1000 keeps the numbers at four digits, so text order equals insertion order.
      // The last name, z1499, fixes the limit at 500.
      ASSERT_TRUE(draft.add("z" + std::to_string(1000 + i)));
    }
    if (one_more) {
      // The cut happens while names arrive, before sorting, so which folders survive depends on
      // the order they were offered in, not on the alphabet.
      EXPECT_FALSE(draft.add("a-last"));
      EXPECT_FALSE(draft.add("b-after")) << "nothing is taken once the listing is cut";
    }
    const DestinationFolderListing listing = std::move(draft).finish();
    EXPECT_EQ(listing.entries.size(), kListingLimit);
    EXPECT_EQ(listing.truncated, one_more);
    // "a-last" would sort first had it been taken.
    EXPECT_EQ(listing.entries.front().name, "z1000");
    EXPECT_EQ(listing.entries.back().name, "z1499");
  }
}

TEST(FolderListingDraft, SortsByUnicodeLowerCaseStably) {
  const struct {
    const char* name;
    std::vector<std::string> offered;
    std::vector<std::string> sorted;
  } cases[] = {
      {"letter case ignored", {"Zeta", "alpha", "Beta"}, {"alpha", "Beta", "Zeta"}},
      {"case twins keep file-system order", {"b", "B", "a", "A"}, {"a", "A", "b", "B"}},
      {"case twins reversed", {"B", "b"}, {"B", "b"}},
      {"prefix first", {"abc", "ab", "a"}, {"a", "ab", "abc"}},
      {"non-ASCII capitals lowered", {"\xC3\x84" "b", "\xC3\xA4" "a"},  // "Äb", "äa"
       {"\xC3\xA4" "a", "\xC3\x84" "b"}},
      {"lowered bytes, not letters", {"\xC3\x89mile", "ezra"},  // "Émile" sorts after "ezra"
       {"ezra", "\xC3\x89mile"}},
  };
  for (const auto& c : cases) {
    FolderListingDraft draft("default", "");
    for (const auto& name : c.offered) ASSERT_TRUE(draft.add(name));
    EXPECT_EQ(names_of(std::move(draft).finish()), c.sorted) << c.name;
  }
}

}  // namespace
}  // namespace roro::records
