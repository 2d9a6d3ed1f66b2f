/*
 * Checks how source names become names a Windows-like receiver accepts, mostly through tables of
 * exact results. The first tests take a single name, then the hash suffix that separates clashing
 * names, then whole manifests, where build_send_manifest rewrites the items in place and returns
 * the renames it made. The limits behind the long names are 240 UTF-16 units and 255 bytes for one
 * component, so the helpers build text by repetition and count units. The last tests cover the
 * summary text and the lookups made from renames and items.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "destinations/names.hpp"
#include "transfer/selection/safe_names.hpp"

namespace roro::transfer {
namespace {

using records::DestinationRename;

}  // namespace
}  // namespace roro::transfer

namespace roro::records {
// GoogleTest finds this by the namespace of its argument, so it has to stand in roro::records and
// not in the unnamed namespace of the tests.
void PrintTo(const DestinationRename &rename, std::ostream *out) {
  *out << "{" << rename.source << " -> " << rename.destination << "}";
}
}  // namespace roro::records

namespace roro::transfer {
namespace {

// times counts copies, not bytes: repeat("名", 85) is 255 bytes long.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Counts lead bytes and skips continuation bytes (10xxxxxx). A lead byte from 0xF0 starts a 4-byte
// character, which UTF-16 writes as two units, so "é😀" gives 1 + 2 = 3. The text has to be valid
// UTF-8.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The items of a selection in walk order: "/" at the end marks a folder.
std::vector<ManifestItem> items_of(const std::vector<std::string> &paths) {
  std::vector<ManifestItem> items;
  for (const auto &path : paths) {
    // The slash only marks the kind and is not stored: "d/" becomes the folder "d" of size 0, and
    // a file gets size 10. Nothing is created on disk.
    bool folder = path.ends_with('/');
    std::string relative = folder ? path.substr(0, path.size() - 1) : path;
    items.push_back({"/home/ana/" + relative, relative, folder ? 0u : 10u, folder});
  }
  return items;
}

std::vector<std::string> relative_paths(const std::vector<ManifestItem> &items) {
  std::vector<std::string> paths;
  for (const auto &item : items) paths.push_back(item.relative_path);
  return paths;
}

TEST(SafeNames, OneComponentOnItsOwn) {
  // Changed names stand beside near misses that must stay as they are, such as COM10 and com0
  // beside com1. The part before the first dot decides whether a name is reserved, so "nul.tar.gz"
  // gets the underscore while "con .txt" and ".con" do not. "?" gives "-" and not "unnamed",
  // because only a name with nothing left after trimming is replaced whole. Some literals are
  // split in two because a hex escape would otherwise swallow a following letter such as the b of
  // "byte".
  const struct {
    std::string component;
    std::string safe;
  } cases[] = {
      {"report.txt", "report.txt"},
      {"report?.txt", "report-.txt"},
      {"a<b>c:d\"e|f?g*h", "a-b-c-d-e-f-g-h"},
      {"back\\slash", "back-slash"},
      {"tab\there\x7f" "end\xc2\x85", "tab-here-end-"},
      {"notes. . .", "notes"},
      {"...", "unnamed"},
      {" ", "unnamed"},
      {"?", "-"},
      {"com1.log", "_com1.log"},
      {"Com¹", "_Com¹"},
      {"lpt³.txt", "_lpt³.txt"},
      {"CONOUT$", "_CONOUT$"},
      {"con.", "_con"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
      {"com0", "com0"},
      {"con .txt", "con .txt"},
      {".con", ".con"},
      {"Ünïcödé 名前.txt", "Ünïcödé 名前.txt"},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},
  };
  for (const auto &c : cases) EXPECT_EQ(destination_safe_name(c.component), c.safe) << c.component;
}

// The last case is 241 units long. The cut at 240 removes the x and leaves blank, dot, blank at
// the end, and trimming those gives 237.
TEST(SafeNames, LongNamesAreCutToBothLimits) {
  const std::string ascii300 = repeat("a", 296) + ".txt";
  // The name is cut from its end without regard to the extension, so ".txt" is lost.
  EXPECT_EQ(destination_safe_name(ascii300), repeat("a", 240));

  // 3-byte characters: 85 of them fill 255 bytes long before 240 units.
  EXPECT_EQ(destination_safe_name(repeat("名", 100)), repeat("名", 85));
  // 4-byte characters count two units each: 63 fit in 255 bytes (252).
  EXPECT_EQ(destination_safe_name(repeat("😀", 70)), repeat("😀", 63));
  // 2-byte characters: 127 fit in 255 bytes.
  EXPECT_EQ(destination_safe_name(repeat("é", 200)), repeat("é", 127));
  // A cut that ends on blanks or dots drops them too, as the receiver would refuse them.
  EXPECT_EQ(destination_safe_name(repeat("b", 237) + " . x"), repeat("b", 237));
}

// The hash covers the parent and the source component, so the same name gets 6cd0b8 under docs and
// 7d4431 at the top.
TEST(SafeNames, ClashSuffixHashesTheSourcePathAndKeepsTheExtension) {
  const struct {
    std::string name;
    std::string parent;
    std::string component;
    std::string suffixed;
  } cases[] = {
      {"a-b.txt", "docs", "a-b.txt", "a-b-6cd0b8.txt"},
      {"a-b.txt", "", "a-b.txt", "a-b-7d4431.txt"},
      {"README.md", "docs", "README.md", "README-0b5ca1.md"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(clash_suffixed_name(c.name, c.parent, c.component), c.suffixed) << c.name;
  }
  // The stem ends at the last dot; a lone leading dot belongs to the stem.
  const std::string hash = clash_suffixed_name("x", "", "x").substr(2);
  // "x" has no extension, so its suffixed form is "x-" and the hash, and substr(2) leaves the hash
  // alone. It fits the names below because they share the empty parent and the component "x".
  EXPECT_EQ(clash_suffixed_name(".bashrc", "", "x"), ".bashrc-" + hash);
  EXPECT_EQ(clash_suffixed_name("a.tar.gz", "", "x"), "a.tar-" + hash + ".gz");
  // The last dot is the second character, so the stem is "." and the extension ".z".
  EXPECT_EQ(clash_suffixed_name("..z", "", "x"), ".-" + hash + ".z");
}

// The dash and six hex digits take 7 units, so 240 leaves 233 for a stem without an extension and
// 229 beside ".txt".
TEST(SafeNames, SuffixedLongNamesStayWithinBothLimits) {
  const std::string hash = clash_suffixed_name("x", "", "x").substr(2);
  // The stem gives way to the suffix; the extension stays whole.
  EXPECT_EQ(clash_suffixed_name(repeat("a", 240), "", "x"), repeat("a", 233) + "-" + hash);
  EXPECT_EQ(clash_suffixed_name(repeat("a", 236) + ".txt", "", "x"), repeat("a", 229) + "-" + hash + ".txt");
  // Here the byte limit decides: 255 - 7 leaves 248 bytes, which hold 82 characters of 3 bytes.
  EXPECT_EQ(clash_suffixed_name(repeat("名", 85), "", "x"), repeat("名", 82) + "-" + hash);
  // An extension too long for any stem: one stem character stays, the extension is cut and loses
  // the blanks the cut leaves at its end.
  const std::string huge_extension = "a." + repeat("e", 230) + " " + repeat("f", 10);
  // "a" and the suffix take 8 of the 240 units. The other 232 hold the dot, 230 e's and the blank,
  // and that blank is then trimmed.
  EXPECT_EQ(clash_suffixed_name(huge_extension, "", "x"), "a-" + hash + "." + repeat("e", 230));
}

TEST(SafeNames, ManifestRenamesEachChangedComponentOnce) {
  const struct {
    std::string label;
    std::vector<std::string> walk;
    std::vector<std::string> rewritten;
    // Compared in order, with full paths on both sides. A renamed folder gives one entry, and its
    // contents give none of their own.
    std::vector<DestinationRename> renames;
  } cases[] = {
      {"folder rename carries its contents",
       {"A:B/", "A:B/x.txt"},
       {"A-B", "A-B/x.txt"},
       {{"A:B", "A-B"}}},
      {"clash in a folder",
       {"docs/", "docs/a:b.txt", "docs/a-b.txt"},
       {"docs", "docs/a-b.txt", "docs/a-b-6cd0b8.txt"},
       {{"docs/a:b.txt", "docs/a-b.txt"}, {"docs/a-b.txt", "docs/a-b-6cd0b8.txt"}}},
      {"clash at the top",
       {"a:b.txt", "a-b.txt"},
       {"a-b.txt", "a-b-7d4431.txt"},
       {{"a:b.txt", "a-b.txt"}, {"a-b.txt", "a-b-7d4431.txt"}}},
      {"names that differ only in case",
       {"docs/", "docs/Readme.md", "docs/README.md"},
       {"docs", "docs/Readme.md", "docs/README-0b5ca1.md"},
       {{"docs/README.md", "docs/README-0b5ca1.md"}}},
      {"composed against decomposed",
       {"caf\xc3\xa9.txt", "cafe\xcc\x81.txt"},
       {"caf\xc3\xa9.txt", "cafe\xcc\x81-" + clash_suffixed_name("x", "", "cafe\xcc\x81.txt").substr(2) + ".txt"},
       {{"cafe\xcc\x81.txt", "cafe\xcc\x81-" + clash_suffixed_name("x", "", "cafe\xcc\x81.txt").substr(2) + ".txt"}}},
      {"same name in different folders is no clash",
       {"a/x.txt", "b/x.txt"},
       {"a/x.txt", "b/x.txt"},
       {}},
      {"a shared folder is decided once, whatever the depth order",
       {"p:q/deep/one.txt", "p:q/two.txt"},
       {"p-q/deep/one.txt", "p-q/two.txt"},
       {{"p:q", "p-q"}}},
  };
  for (const auto &c : cases) {
    auto items = items_of(c.walk);
    // The call rewrites the items, so each case builds its own list.
    auto renames = build_send_manifest(items, true);
    EXPECT_EQ(relative_paths(items), c.rewritten) << c.label;
    EXPECT_EQ(renames, c.renames) << c.label;
  }
}

TEST(SafeNames, WalkOrderStaysAndShallowItemsAreNamedFirst) {
  // The deep a:b.txt comes first in the walk, but the top-level pair is decided before it.
  auto items = items_of({"d/", "d/a:b.txt", "a-b.txt", "a:b.txt"});
  auto renames = build_send_manifest(items, true);
  // At the top a-b.txt comes first in the walk and keeps its name, so a:b.txt takes the suffix,
  // hashed from its original spelling.
  EXPECT_EQ(relative_paths(items), (std::vector<std::string>{"d", "d/a-b.txt", "a-b.txt", "a-b-" +
                                                             clash_suffixed_name("x", "", "a:b.txt").substr(2) + ".txt"}));
  ASSERT_EQ(renames.size(), 2u);
  // Renames come in the order of naming, shallow paths first, while the items keep the walk's
  // order.
  EXPECT_EQ(renames[0].source, "a:b.txt");
  EXPECT_EQ(renames[1], (DestinationRename{"d/a:b.txt", "d/a-b.txt"}));
  EXPECT_EQ(items[0].source_path, "/home/ana/d");
}

TEST(SafeNames, NothingChangesWithoutSafeNamesAndReceiversAreKnownByOs) {
  auto items = items_of({"a:b.txt"});
  EXPECT_TRUE(build_send_manifest(items, false).empty());
  EXPECT_EQ(items[0].relative_path, "a:b.txt");

  for (std::string_view os : {"windows", "Windows", "WINDOWS", "linux", "Linux"}) {
    EXPECT_TRUE(receiver_needs_safe_names(os)) << os;
  }
  // The whole text has to match apart from case, so a trailing blank or a shortened name is
  // refused.
  for (std::string_view os : {"macos", "", "windows ", "win", "linuxx"}) {
    EXPECT_FALSE(receiver_needs_safe_names(os)) << os;
  }
}

// Whatever the selection holds, every rewritten path passes the receiver's own name check.
TEST(SafeNames, EveryRewrittenPathPassesTheReceiversNameCheck) {
  const std::string long_cjk = repeat("長", 120) + ".txt";
  const std::string long_ascii = repeat("z", 240);
  auto items = items_of({
      "CON/", "CON/aux.c", "CON/AUX.c", long_cjk, repeat("長", 120) + ".TXT", long_ascii, repeat("Z", 240),
      repeat("😀", 130), "trail. /", "trail. /x", "x\x01y", repeat("q", 237) + "  .b", "a?/b*/c|.txt",
      "back\\slash/x\\y",
  });
  build_send_manifest(items, true);
  for (const auto &item : items) {
    EXPECT_TRUE(destinations::check_windows_file_name(item.relative_path).ok()) << item.relative_path;
    std::size_t start = 0;
    // After the last component end is the path's size, so start becomes size + 1 and the loop
    // ends. "a/b" gives the ranges 0 to 1 and 2 to 3.
    while (start <= item.relative_path.size()) {
      std::size_t end = item.relative_path.find('/', start);
      if (end == std::string::npos) end = item.relative_path.size();
      EXPECT_LE(utf16_units(item.relative_path.substr(start, end - start)), 240u) << item.relative_path;
      start = end + 1;
    }
  }
  // Clashing pairs still end up with names of their own.
  EXPECT_NE(name_equivalence_key(items[1].relative_path), name_equivalence_key(items[2].relative_path));
  // The byte limit cuts both extensions away and leaves the same 85 characters, so only the suffix
  // tells the two apart.
  EXPECT_NE(name_equivalence_key(items[3].relative_path), name_equivalence_key(items[4].relative_path));
  // These are already 240 units long and differ only in case, so the suffix has to take its room
  // from the stem.
  EXPECT_NE(name_equivalence_key(items[5].relative_path), name_equivalence_key(items[6].relative_path));
}

TEST(SafeNames, SummaryNamesAtMostThree) {
  const std::vector<DestinationRename> five = {
      {"a:b.txt", "a-b.txt"}, {"c?", "c-"}, {"d*", "d-"}, {"e|", "e-"}, {"f<", "f-"}};
  const struct {
    std::size_t count;
    std::string text;
  } cases[] = {
      {1, "1 destination-safe name: a:b.txt → a-b.txt"},
      {2, "2 destination-safe names: a:b.txt → a-b.txt, c? → c-"},
      {3, "3 destination-safe names: a:b.txt → a-b.txt, c? → c-, d* → d-"},
      {4, "4 destination-safe names: a:b.txt → a-b.txt, c? → c-, d* → d-, and 1 more"},
      {5, "5 destination-safe names: a:b.txt → a-b.txt, c? → c-, d* → d-, and 2 more"},
  };
  for (const auto &c : cases) {
    // Each case uses the first count entries of the same five renames.
    std::vector<DestinationRename> renames(five.begin(), five.begin() + static_cast<long>(c.count));
    EXPECT_EQ(summarize_renames(renames), c.text);
  }
}

TEST(SafeNames, LookupsLetTheLaterEntryWin) {
  // The map goes from destination to source, so the two sources that became "a-b" share one key.
  auto sources = build_rename_source_map({{"a:b", "a-b"}, {"x", "y"}, {"a?b", "a-b"}});
  EXPECT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources.at("a-b"), "a?b");
  EXPECT_EQ(sources.at("y"), "x");

  // The folder gets no entry, and of the two files shown as d/f the later one's 9 bytes stay.
  auto sizes = map_manifest_file_sizes({{"/s/d", "d", 0, true}, {"/s/d/f", "d/f", 7, false}, {"/s/g", "d/f", 9, false}});
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes.at("d/f"), 9u);

  EXPECT_TRUE(compare_path_depth("a", "a/b"));
  // Equal depth is not "less", as a comparison used for sorting has to answer.
  EXPECT_FALSE(compare_path_depth("a/b", "c/d"));
  EXPECT_FALSE(compare_path_depth("a/b/c", "a"));
}

}  // namespace
}  // namespace roro::transfer
