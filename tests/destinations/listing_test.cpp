/*
 * Checks folder listings on real temporary trees: which entries are offered, in what order, where
 * the list is cut and which errors come back, and then who may list a destination. Where the
 * result depends on directory order, the tests read the same folder again and build the expected
 * list from that, so the folder must not change between the two reads. The peer and local tests at
 * the end share one tree and differ in whether the browse setting is obeyed.
 */
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "destinations/listing.hpp"
#include "temp_tree.hpp"

namespace roro::destinations {
namespace {

namespace fs = std::filesystem;
using records::DestinationFolderEntry;
using records::DestinationFolderListing;
using testing::TempTree;

// The names in the folder in the order the file system enumerates them.
std::vector<std::string> enumeration_order(const fs::path &folder) {
  std::vector<std::string> names;
  DIR *directory = ::opendir(folder.c_str());
  while (const dirent *entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    // readdir also yields the folder itself and its parent, which are not children.
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  return names;
}

std::vector<std::string> names_of(const DestinationFolderListing &listing) {
  std::vector<std::string> names;
  for (const auto &entry : listing.entries) names.push_back(entry.name);
  return names;
}

// Gives the index of the name, or names.size() when it is absent, so a missing name ranks behind
// every name that is present.
std::size_t position(const std::vector<std::string> &names, const std::string &name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST(FolderListing, OffersPlainFoldersSortedByLowerCaseNameKeepingTiesInEnumerationOrder) {
  TempTree tree;
  // "A" and "a" must become two folders, so this needs a file system that tells letter case apart.
  // From "AUX" onward the names are left out of the expected list, whereas "Bad\xff" stays in it
  // with its invalid byte shown as U+FFFD.
  for (const char *name : {"b", "A", "a", "ab", ".hidden", "Éclair", "éclair", "Zürich", "zebra",
                           "ÄRGER", "Bad\xff", "AUX", "com1.d", "trailing.", "trailing ", "tab\tname",
                           "what?", "back\\slash"}) {
    tree.folder(name);
  }
  tree.file("file.txt");
  tree.file("c-file");
  // A link is left out whether its target lies inside the listed folder or outside it.
  tree.link("link-to-folder", tree / "A");
  tree.link("link-outside", tree.root().parent_path());
  auto listing = list_folder_children(tree.root(), "f-1", std::nullopt);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->destination_id, "f-1");
  EXPECT_EQ(listing->relative_path, "");
  EXPECT_FALSE(listing->truncated);

  // "A" and "a" share their lower-case form, as do "Éclair" and "éclair": each pair keeps the
  // order in which the file system gave them.
  auto enumerated = enumeration_order(tree.root());
  auto tie = [&](const std::string &x, const std::string &y) {
    return position(enumerated, x) < position(enumerated, y) ? std::vector<std::string>{x, y}
                                                              : std::vector<std::string>{y, x};
  };
  std::vector<std::string> expected = {".hidden"};
  for (auto pair : {tie("A", "a")}) expected.insert(expected.end(), pair.begin(), pair.end());
  // The expected order is that of the lower-cased bytes, not of a dictionary: "zebra" precedes
  // "zürich" because e is 0x65 and ü starts with 0xC3, and "ärger" (C3 A4) precedes "éclair" (C3
  // A9).
  expected.insert(expected.end(), {"ab", "b", "Bad\uFFFD", "zebra", "Zürich", "ÄRGER"});
  for (auto pair : {tie("Éclair", "éclair")}) expected.insert(expected.end(), pair.begin(), pair.end());
  EXPECT_EQ(names_of(*listing), expected);
  for (const auto &entry : listing->entries) EXPECT_EQ(entry.relative_path, entry.name);
}

TEST(FolderListing, EntriesBelowASubfolderCarryTheirRelativePath) {
  TempTree tree;
  tree.folder("2024/May");
  tree.folder("2024/june");
  // The first argument is the folder to read, the last one the prefix for its entries, so "june"
  // becomes "2024/june". It comes before "May" because j sorts before m in lower case; by raw
  // bytes the capital M would be first.
  auto listing = list_folder_children(tree / "2024", "default", std::string("2024"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(*listing, (DestinationFolderListing{
                          "default", "2024", {{"june", "2024/june"}, {"May", "2024/May"}}, false}));
}

TEST(FolderListing, HoldsAtMostFiveHundredFoldersInEnumerationOrder) {
  // The counts cover an empty folder, the exact limit and one beyond it: 500 folders fill the list
  // without setting truncated, while 501 leave 500 entries and set it.
  for (int count : {0, 500, 501}) {
    TempTree tree;
    for (int i = 0; i < count; ++i) tree.folder("folder-" + std::to_string(i));
    // The file must neither take one of the 500 places nor count towards truncated, which is why
    // the flag stays false with exactly 500 folders beside it.
    tree.file("not-a-folder");
    auto listing = list_folder_children(tree.root(), "default", std::nullopt);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->entries.size(), static_cast<std::size_t>(std::min(count, 500))) << count;
    EXPECT_EQ(listing->truncated, count > 500) << count;

    // The cut takes the first 500 folders enumerated, then sorts them.
    std::vector<std::string> first;
    for (const auto &name : enumeration_order(tree.root())) {
      if (name != "not-a-folder" && first.size() < 500) first.push_back(name);
    }
    std::vector<std::string> listed = names_of(*listing);
    // A plain byte sort is enough here because these names are already lower-case; it puts
    // "folder-10" before "folder-2".
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    std::sort(first.begin(), first.end());
    EXPECT_EQ(listed, first) << count;
  }
}

TEST(FolderListing, AnUnreadableFolderIsReported) {
  TempTree tree;
  auto missing = list_folder_children(tree / "gone", "default", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not read the approved folder: No such file or directory (os error 2)");
  tree.file("plain-file");
  auto file = list_folder_children(tree / "plain-file", "default", std::nullopt);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Could not read the approved folder: Not a directory (os error 20)");
}

// The shortcut leads out of Inbox to a folder that really exists and has a child, so a refusal
// behind it comes from the link and not from a missing target.
class DestinationListings : public ::testing::Test {
 protected:
  DestinationListings() {
    tree.folder("Inbox/Work/2024");
    tree.folder("Inbox/Home");
    tree.folder("elsewhere/private");
    tree.link("Inbox/shortcut", tree / "elsewhere");
  }
  TempTree tree;
};

TEST_F(DestinationListings, APeerListsOnlyWhereBrowsingIsAllowed) {
  const ResolvedDestination open{tree / "Inbox", "Inbox", true};
  const ResolvedDestination closed{tree / "Inbox", "Inbox", false};
  const std::string receive_only =
      "This approved destination is receive-only. The recipient can enable browsing in Settings.";
  struct Case {
    ResolvedDestination destination;
    std::optional<std::string> relative;
    std::vector<std::string> names;  // empty with an error
    std::string error;
  };
  // An empty error marks a case that must succeed, so "Work/2024" without names means a listing
  // with no entries, not a refusal.
  const Case cases[] = {
      {open, std::nullopt, {"Home", "Work"}, ""},
      {open, std::string("Work"), {"2024"}, ""},
      {open, std::string("Work/2024"), {}, ""},
      {closed, std::nullopt, {}, receive_only},
      {closed, std::string("Work"), {}, receive_only},
      {open, std::string("shortcut"), {},
       "Destination contains a link/reparse point: shortcut. Choose a plain receive folder."},
      {open, std::string("../elsewhere"), {}, "Unsafe relative path: ../elsewhere"},
      {open, std::string("Gone"), {},
       "Pre-transfer checks need attention: The selected destination subfolder no longer exists. "
       "Choose another destination."},
  };
  for (const auto &c : cases) {
    auto listing = list_destination_children_for_peer(c.destination, "f-9", c.relative);
    const std::string label = c.relative.value_or("(top)");
    if (!c.error.empty()) {
      // A failed ASSERT ends the whole test, so the remaining cases are not run after it; it also
      // keeps error() from being asked of a successful result.
      ASSERT_FALSE(listing) << label;
      EXPECT_EQ(listing.error(), c.error);
      continue;
    }
    ASSERT_TRUE(listing) << label << ": " << listing.error();
    EXPECT_EQ(names_of(*listing), c.names) << label;
    // The answer repeats the relative path that was asked for, with an empty string for the top
    // folder.
    EXPECT_EQ(listing->relative_path, c.relative.value_or("")) << label;
    EXPECT_EQ(listing->destination_id, "f-9");
  }
}

TEST_F(DestinationListings, TheLocalUserListsWhateverTheBrowseSetting) {
  const ResolvedDestination closed{tree / "Inbox", "Inbox", false};
  auto listing = list_local_destination_children(closed, "default", std::string("Work"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->entries, (std::vector<DestinationFolderEntry>{{"2024", "Work/2024"}}));
  // The closed browse setting does not stop the local user, but the link rule still does, even
  // when the link is not the last name. The message carries the whole path asked for rather than
  // the link alone.
  auto through_link = list_local_destination_children(closed, "default", std::string("shortcut/private"));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(),
            "Destination contains a link/reparse point: shortcut/private. Choose a plain receive folder.");
}

}  // namespace
}  // namespace roro::destinations
