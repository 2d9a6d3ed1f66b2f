#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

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

std::string outcome(const Status &status) { return status ? "" : status.error(); }

TEST(WindowsFileName, AcceptsOrNamesTheFirstBrokenRule) {
  const std::string a255(255, 'a');
  const std::string a256(256, 'a');
  std::string two_byte_128;
  for (int i = 0; i < 128; ++i) two_byte_128 += "é";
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
  };
  const Case cases[] = {
      {"a", true, root / "a", true},
      {"a/b", true, root / "a/b", true},
      {"a/file.txt", false, root / "a", true},
      {"a/new.txt", false, root / "a", false},
      {"a/b/c/d", true, root / "a/b", false},
      {"missing/deeper/x.txt", false, root, false},
  };
  for (const auto &c : cases) {
    auto probe = check_destination_path_conflicts(root, c.path, c.names_folder);
    ASSERT_TRUE(probe) << c.path << ": " << probe.error();
    EXPECT_EQ(probe->deepest_folder, c.deepest) << c.path;
    EXPECT_EQ(probe->exists, c.exists) << c.path;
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

TEST_F(PathConflicts, AnUnreadableFolderOnTheWayIsReported) {
  const auto root = tree / "root";
  std::filesystem::permissions(tree.root(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::others_exec);
  std::filesystem::permissions(root, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::others_exec);
  std::filesystem::permissions(root / "a", std::filesystem::perms::owner_all);
  auto answer = testing::run_as_nobody([&] {
    auto probe = check_destination_path_conflicts(root, "a/b", true);
    return probe ? std::string("accepted") : probe.error();
  });
  ASSERT_TRUE(answer) << "could not run the check as an unprivileged user";
  EXPECT_EQ(*answer, "Cannot inspect destination a/b: Permission denied (os error 13)");
}

}  // namespace
}  // namespace roro::destinations
