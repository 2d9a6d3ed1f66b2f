/*
 * Fixes the JSON forms of the NAS records. MountedNas is written in both layouts and read back,
 * also as an optional, and its refusals are compared by exact sentence. NasStatus and
 * NasConnections are only written here, to show that compact text follows declaration order while
 * the value form sorts its keys.
 */
#include <gtest/gtest.h>

#include "records/nas.hpp"
#include "record_texts.hpp"

namespace roro::records {
namespace {

using testing::Fields;
using testing::read_failure;

// The fields are filled by position and are all strings, so reordering the struct would still
// compile; the golden texts below would catch it.
const MountedNas kShare{"3f2a9c1e-5b7d-4e8f-a0b1-c2d3e4f5a6b7", "Family share",
                        "/mnt/nas/family", "windows:305419896:0:4660"};

constexpr std::string_view kCompact =
    R"({"id":"3f2a9c1e-5b7d-4e8f-a0b1-c2d3e4f5a6b7","name":"Family share",)"
    R"("path":"/mnt/nas/family","identity":"windows:305419896:0:4660"})";

// The literal starts right at the brace and ends right at the closing one, so the expected text
// has no line break at either end.
constexpr std::string_view kIndented = R"({
  "id": "3f2a9c1e-5b7d-4e8f-a0b1-c2d3e4f5a6b7",
  "name": "Family share",
  "path": "/mnt/nas/family",
  "identity": "windows:305419896:0:4660"
})";

// Four different letters, so a value that lands in the wrong field shows up in the comparison.
const Fields kAll{{
    {"id", R"("a")"},
    {"name", R"("b")"},
    {"path", R"("c")"},
    {"identity", R"("d")"},
}};

TEST(MountedNasJson, WritesBothLayoutsAndReadsThemBack) {
  EXPECT_EQ(compact_json(kShare), kCompact);
  EXPECT_EQ(indented_json(kShare), kIndented);
  for (std::string_view text : {kCompact, kIndented}) {
    auto read = read_json<MountedNas>(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, kShare);
  }
}

TEST(MountedNasJson, EveryKeyIsRequired) {
  auto array = read_json<MountedNas>(kAll.array(4));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, (MountedNas{"a", "b", "c", "d"}));
  // An unknown key is skipped, not refused, so a record with extra keys still reads.
  auto extra = read_json<MountedNas>(kAll.plus("mounted", "true").object());
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(*extra, (MountedNas{"a", "b", "c", "d"}));

  // With both path and name gone, the error names `name`, because missing keys are looked for in
  // declaration order and the first one is reported. plus() with a key that exists adds a second
  // one, which is refused instead of overriding the first. A number is not converted to a string.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {kAll.array(3), "invalid length 3, expected struct MountedNas with 4 elements"},
      {kAll.array(0), "invalid length 0, expected struct MountedNas with 4 elements"},
      {kAll.without({"identity"}).object(), "missing field `identity`"},
      {kAll.without({"path", "name"}).object(), "missing field `name`"},
      {kAll.plus("id", R"("e")").object(), "duplicate field `id`"},
      {kAll.with("identity", "1234").object(),
       "invalid type: integer `1234`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure<MountedNas>(c.text), c.error) << c.text;
}

// Two layers must be kept apart: the result says whether the text could be read, and the optional
// inside says whether it held a record.
TEST(MountedNasJson, OptionalFormReadsNullAsNone) {
  auto none = read_json<std::optional<MountedNas>>(" null ");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  auto some = read_json<std::optional<MountedNas>>(kCompact);
  ASSERT_TRUE(some.ok()) << some.error();
  // Comparing an optional with a plain record is false when the optional is empty, so this also
  // proves that a value is present.
  EXPECT_EQ(*some, kShare);
  // A damaged null must be an error; reading it as none would make a broken text look like a
  // missing share.
  for (std::string_view misspelt : {"nul", "nulll", "none"}) {
    EXPECT_FALSE(read_json<std::optional<MountedNas>>(misspelt).ok()) << misspelt;
  }
}

TEST(NasStatusJson, CompactKeepsDeclarationOrderValueSortsKeys) {
  const NasStatus status{"n1", "Share", "/mnt/share", true,
                         "Folder found. Write access is checked before copying."};
  EXPECT_EQ(compact_json(status),
            R"({"id":"n1","name":"Share","path":"/mnt/share","available":true,)"
            R"("detail":"Folder found. Write access is checked before copying."})");
  // The same five fields as above, now with "available" in front because the value form sorts by
  // key.
  EXPECT_EQ(json_value(status).dump(),
            R"({"available":true,"detail":"Folder found. Write access is checked before copying.",)"
            R"("id":"n1","name":"Share","path":"/mnt/share"})");
}

TEST(NasConnectionsJson, ValueFormNestsSortedStatuses) {
  // Empty lists are written as [], not as null or left out.
  EXPECT_EQ(json_value(NasConnections{}).dump(), R"({"mountedFolders":[],"receiverIds":[]})");
  const NasConnections connections{
      {{"n1", "Share", "/mnt/share", false, "The NAS folder is not mounted."}}, {"dev-b", "dev-a"}};
  // Sorting touches object keys only: the ids stay in the order given, "dev-b" before "dev-a".
  EXPECT_EQ(json_value(connections).dump(),
            R"({"mountedFolders":[{"available":false,"detail":"The NAS folder is not mounted.",)"
            R"("id":"n1","name":"Share","path":"/mnt/share"}],"receiverIds":["dev-b","dev-a"]})");
}

}  // namespace
}  // namespace roro::records
