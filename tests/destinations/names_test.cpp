/*
 * Tests the rules for names and paths: which relative paths are accepted, how far a path exists
 * below a root, what may stand in its way, and which names count as the same. The table tests
 * compare exact error texts. The conflict tests share one tree of folders, files, links and a
 * pipe, and two of them run each case both from the root's path and beneath an opened root, so the
 * two walks must agree. The permission check runs in a forked child and is judged in the parent by
 * the text it sends back.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "destinations/disk.hpp"
#include "destinations/names.hpp"
#include "as_other_user.hpp"
#include "temp_tree.hpp"

namespace roro::destinations {
namespace {

using testing::TempTree;

struct NameCase {
  std::string path;
  std::string error;  // empty: accepted
};

std::string unsafe(const std::string &p) { return "Unsafe relative path: " + p; }
std::string control(const std::string &p) { return "Control characters in filename: " + p; }
std::string too_long(const std::string &p) { return "Filename is too long: " + p; }
std::string windows(const std::string &p) {
  return "Windows-incompatible filename: " + p + ". Rename it before sending.";
}

// Brings a status into the form of the error column: an empty string for success, otherwise the
// message.
std::string outcome(const Status &status) { return status ? "" : status.error(); }

TEST(WindowsFileName, AcceptsOrNamesTheFirstBrokenRule) {
  const std::string a255(255, 'a');
  const std::string a256(256, 'a');
  // The limit of 255 counts bytes, not characters: 128 times "é" is only 128 characters but 256
  // bytes in UTF-8, and is refused.
  std::string two_byte_128;
  for (int i = 0; i < 128; ++i) two_byte_128 += "é";
  // Reserved names are matched in any letter case and up to the first dot, so "Con.tar.gz" is
  // refused, while "CON .txt" passes because of the space before its dot, and "com0" and "com10"
  // are not reserved. The path with a NUL inside needs its explicit length of 3, or the string
  // would end after "a".
  const NameCase cases[] = {
      {"photo.jpg", ""},
      {"2024/May/notes .txt", ""},
      {"com0.txt", ""},
      {"lpt0", ""},
      {".con", ""},
      {"console.txt", ""},
      {"CON .txt", ""},
      {".hidden/ünïcödé Ñame", ""},
      {a255, ""},
      // Shape of the whole path comes first.
      {"", unsafe("")},
      {"/etc/passwd", unsafe("/etc/passwd")},
      {"a//b", unsafe("a//b")},
      {"a/", unsafe("a/")},
      {"a\\b", unsafe("a\\b")},
      {std::string("a\0b", 3), unsafe(std::string("a\0b", 3))},
      {".", unsafe(".")},
      {"a/./b", unsafe("a/./b")},
      {"..", unsafe("..")},
      {"a/../../etc", unsafe("a/../../etc")},
      {"bad\t/../x", unsafe("bad\t/../x")},
      // Then each component: control characters, length, Windows rules.
      {"a\tb", control("a\tb")},
      {"ok/a\x7f", control("ok/a\x7f")},
      {"a\xc2\x85z", control("a\xc2\x85z")},
      {a256, too_long(a256)},
      {"x/" + two_byte_128, too_long("x/" + two_byte_128)},
      {"con.txt", windows("con.txt")},
      {"Con.tar.gz", windows("Con.tar.gz")},
      {"lpt9", windows("lpt9")},
      {"com¹.log", windows("com¹.log")},
      {"LPT³", windows("LPT³")},
      {"conin$", windows("conin$")},
      {"CONOUT$.txt", windows("CONOUT$.txt")},
      {"Com1", windows("Com1")},
      {"com", ""},
      {"com10", ""},
      {"dir/Aux", windows("dir/Aux")},
      {"nul.", windows("nul.")},
      {"name.", windows("name.")},
      {"name ", windows("name ")},
      {"a<b", windows("a<b")},
      {"a>b", windows("a>b")},
      {"c:", windows("c:")},
      {"say \"hi\"", windows("say \"hi\"")},
      {"a|b", windows("a|b")},
      {"why?", windows("why?")},
      {"*.txt", windows("*.txt")},
      {"bad\xff", windows("bad\xff")},
      // The first failing component decides; a later fault is not reported.
      {"a\tb/con", control("a\tb/con")},
      {"con/a\tb", windows("con/a\tb")},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(outcome(check_windows_file_name(c.path)), c.error) << "path: " << c.path;
  }
}

// One link leads to a folder that exists and the other to nothing, so both kinds must be
// recognised as links without relying on their targets. The pipe stands for an entry that is
// neither a folder nor a regular file.
class PathConflicts : public ::testing::Test {
 protected:
  PathConflicts() {
    tree.folder("root/a/b");
    tree.file("root/a/file.txt");
    tree.file("outside/secret.txt");
    tree.link("root/via-link", tree / "outside");
    tree.link("root/a/dangling", tree / "nowhere");
    ::mkfifo((tree / "root/pipe").c_str(), 0600);
  }
  TempTree tree;
};

TEST_F(PathConflicts, ReportsHowFarThePathExists) {
  const auto root = tree / "root";
  struct Case {
    std::string path;
    bool names_folder;
    std::filesystem::path deepest;
    bool exists;
    std::size_t deepest_length;  // the deepest folder's part of the path
  };
  // The length counts the characters of the path up to the deepest existing folder: "a/b/c/d"
  // exists as far as "a/b", which gives 3, and a path whose first name is missing stops at the
  // root, which gives 0. For a file the deepest folder is its parent, and exists speaks of the
  // whole path, so "a/new.txt" is false although "a" is there.
  const Case cases[] = {
      {"a", true, root / "a", true, 1},
      {"a/b", true, root / "a/b", true, 3},
      {"a/file.txt", false, root / "a", true, 1},
      {"a/new.txt", false, root / "a", false, 1},
      {"a/b/c/d", true, root / "a/b", false, 3},
      {"missing/deeper/x.txt", false, root, false, 0},
  };
  auto opened = platform::open_folder(root);
  ASSERT_TRUE(opened) << opened.error();
  for (const auto &c : cases) {
    auto probe = check_destination_path_conflicts(root, c.path, c.names_folder);
    ASSERT_TRUE(probe) << c.path << ": " << probe.error();
    EXPECT_EQ(probe->deepest_folder, c.deepest) << c.path;
    EXPECT_EQ(probe->exists, c.exists) << c.path;
    // Beneath the open root the walk finds the same, and tells the deepest folder it looked at by
    // its identity and an existing file by its size.
    auto at = check_named_path_conflicts_at(*opened, root, c.path, c.names_folder);
    ASSERT_TRUE(at) << c.path << ": " << at.error();
    EXPECT_EQ(at->exists, c.exists) << c.path;
    EXPECT_EQ(at->deepest_length, c.deepest_length) << c.path;
    // Device and inode together identify a folder whatever path led to it, so they can be compared
    // with a separate stat of the expected folder.
    struct stat folder {};
    ASSERT_EQ(::stat(c.deepest.c_str(), &folder), 0);
    // With length 0 the walk found no folder below the root, so there is no identity to compare.
    if (c.deepest_length != 0) {
      EXPECT_EQ(at->folder_device, folder.st_dev) << c.path;
      EXPECT_EQ(at->folder_inode, folder.st_ino) << c.path;
    }
    if (c.exists && !c.names_folder) {
      EXPECT_EQ(at->size, std::filesystem::file_size(root / c.path)) << c.path;
    }
  }
}

TEST_F(PathConflicts, RefusesLinksFilesInTheWayAndNameFaults) {
  const auto root = tree / "root";
  struct Case {
    std::string path;
    bool names_folder;
    std::string error;
  };
  const std::string link = ". Choose a plain receive folder.";
  // The second field says what the path is meant to name: a folder at "a/b" conflicts with a file
  // to be placed there, "a/file.txt" conflicts with a wanted folder, and the pipe fails both ways
  // with different texts. The folder "../outside" exists, so only the name check can refuse it.
  const Case cases[] = {
      {"via-link", true, "Destination contains a link/reparse point: via-link" + link},
      {"via-link/secret.txt", false,
       "Destination contains a link/reparse point: via-link/secret.txt" + link},
      {"a/dangling", false, "Destination contains a link/reparse point: a/dangling" + link},
      {"a/file.txt/inner", true, "A file blocks the destination folder: a/file.txt/inner"},
      {"a/file.txt", true, "A file blocks the destination folder: a/file.txt"},
      {"pipe", true, "A file blocks the destination folder: pipe"},
      {"a/b", false, "A folder or special file conflicts with: a/b"},
      {"pipe", false, "A folder or special file conflicts with: pipe"},
      {"../outside", true, "Unsafe relative path: ../outside"},
      {"a/aux.txt", false, "Windows-incompatible filename: a/aux.txt. Rename it before sending."},
  };
  for (const auto &c : cases) {
    auto probe = check_destination_path_conflicts(root, c.path, c.names_folder);
    ASSERT_FALSE(probe) << c.path;
    EXPECT_EQ(probe.error(), c.error);
  }
}

// What the walk found at each name it looked at comes back in order, also when it refuses.
TEST_F(PathConflicts, TellsWhatItFoundAtEachNameOnTheWay) {
  const auto root = tree / "root";
  using enum EntryShape;
  struct Case {
    std::string path;
    bool names_folder;
    std::vector<EntryShape> shapes;
  };
  // The walk ends at the first name that is not a folder, and that name is the last one recorded.
  // "a/b/c/d" therefore gives three shapes for four names: "d" is never looked at once "c" is
  // missing.
  const Case cases[] = {
      {"a/b/c/d", true, {folder, folder, missing}},
      {"a/file.txt", false, {folder, regular_file}},
      {"a/file.txt/inner", true, {folder, regular_file}},
      {"via-link/secret.txt", false, {link}},
      {"pipe", false, {special}},
  };
  auto opened = platform::open_folder(root);
  ASSERT_TRUE(opened) << opened.error();
  for (const auto &c : cases) {
    // Both lists are new for each case, so no shapes carry over from an earlier one. The results
    // of the two calls are dropped because some of these paths are refused and only the shapes
    // matter here.
    std::vector<EntryShape> by_name;
    std::vector<EntryShape> beneath;
    (void)check_named_path_conflicts(root, c.path, c.names_folder, &by_name);
    (void)check_named_path_conflicts_at(*opened, root, c.path, c.names_folder, &beneath);
    EXPECT_EQ(by_name, c.shapes) << c.path;
    EXPECT_EQ(beneath, c.shapes) << c.path;
  }
}

TEST_F(PathConflicts, AnUnreadableFolderOnTheWayIsReported) {
  const auto root = tree / "root";
  // Others may pass through the tree and the root, but "a" is closed to them, so the refusal
  // arises at "a" and not on the way to it.
  std::filesystem::permissions(tree.root(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::others_exec);
  std::filesystem::permissions(root, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::others_exec);
  std::filesystem::permissions(root / "a", std::filesystem::perms::owner_all);
  // A failed expectation in the forked child would not reach the parent's test result, so the
  // child only returns text and the comparison is made afterwards.
  auto answer = testing::run_as_nobody([&] {
    auto probe = check_destination_path_conflicts(root, "a/b", true);
    return probe ? std::string("accepted") : probe.error();
  });
  // Changing to another user needs privileges; without them the child exits with 2, the answer is
  // empty and the test stops here.
  ASSERT_TRUE(answer) << "could not run the check as an unprivileged user";
  EXPECT_EQ(*answer, "Cannot inspect destination a/b: Permission denied (os error 13)");
}

// Names that differ only in letter case or in composed against decomposed characters collide.
TEST(NameComparisonKey, FoldsCaseAndComposition) {
  // The escapes fix the exact bytes: C3 A9 is "é" as one code point, while e CC 81 is an "e"
  // followed by a combining acute. A hex escape also takes in any hex digits behind it, so a
  // following digit or letter from a to f needs a separate string literal.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Report.PDF", "report.pdf", true},
      {"\xC3\xA9t\xC3\xA9", "e\xCC\x81te\xCC\x81", true},  // "été" composed vs decomposed
      {"\xC3\x89T\xC3\x89", "e\xCC\x81te\xCC\x81", true},  // "ÉTÉ" vs decomposed "été"
      {"ZÜRICH", "z\xC3\xBCrich", true},
      {"a b", "ab", false},
      {"report1", "report2", false},
      // Composed first, then lower-cased: a capital with a mark that has no composed capital form
      // stays apart from the composed small letter.
      {"\xE1\xBA\x98.txt", "W\xCC\x8A.txt", false},  // U+1E98 vs W + combining ring
      {"\xE1\xBA\x97", "T\xCC\x88", false},          // U+1E97 vs T + combining diaeresis
      {"\xE1\xBA\x98.txt", "w\xCC\x8A.txt", true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(name_comparison_key(c.a) ==
                  name_comparison_key(c.b),
              c.same)
        << c.a << " / " << c.b;
  }
  // The signs @ [ ` { are the direct neighbours of A to Z and a to z in ASCII, so a range that is
  // off by one would change them.
  EXPECT_EQ(name_comparison_key("Report.PDF @[`{~"), "report.pdf @[`{~");
  EXPECT_EQ(name_comparison_key("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(name_comparison_key("W\xCC\x8A"), "w\xCC\x8A") << "no composition after lower-casing";
  // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(name_comparison_key("bad\xFF"), "bad\xEF\xBF\xBD");
}

TEST(NormalizedEntries, KeysEveryNameOfAFolderAndReportsAMissingFolder) {
  TempTree tree;
  tree.file("box/Photo.JPG");
  // This name mixes both forms, the first "é" decomposed and the second composed.
  tree.file("box/e\xCC\x81t\xC3\xA9.txt");
  tree.folder("box/Sub");
  std::map<std::string, std::string> names;
  ASSERT_TRUE(collect_normalized_entries(tree / "box", names));
  EXPECT_EQ(names.size(), 3u);
  // The map's key is the comparison form, while its value keeps the name as it stands on disk,
  // with its capitals and its decomposed "é".
  EXPECT_EQ(names.at("photo.jpg"), "Photo.JPG");
  EXPECT_EQ(names.at("\xC3\xA9t\xC3\xA9.txt"), "e\xCC\x81t\xC3\xA9.txt");
  EXPECT_EQ(names.at("sub"), "Sub");

  // The map still holds the three entries of "box" when it is passed again; only the error is
  // checked here.
  auto missing = collect_normalized_entries(tree / "absent", names);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace roro::destinations
