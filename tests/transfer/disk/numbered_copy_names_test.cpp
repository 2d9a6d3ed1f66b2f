/*
 * Checks how next_free_copy_path picks a name beside one that is taken: the wished name if it is
 * free, else the lowest free number, up to a fixed limit. Each case builds real files, folders and
 * links in a temporary folder and compares whole paths.
 */
#include "transfer/disk/numbered_copy_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "transfer/file_fixtures.hpp"

namespace copy_paths_test {
namespace {

namespace fs = std::filesystem;
using roro::transfer::next_free_copy_path;

TEST(IntegrationCopyPaths, TheFirstFreeNumberedNameBesideTheTakenOne) {
  struct Case {
    std::vector<std::string> files;    // taken names
    std::vector<std::string> folders;  // taken names
    std::vector<std::string> links;    // dangling links
    std::string asked;
    std::string expected;
  };
  // The number goes before the last dot, so archive.tar.gz gives archive.tar (1).gz, while the
  // leading dot of .profile starts no ending. Gaps are filled: with (2) taken, (1) is still used.
  // A dangling link takes its name as well. A path without a usable last name, inner/.., falls
  // back to "file".
  const Case cases[] = {
      {{}, {}, {}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, {}, {}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, {}, {}, "report.pdf", "report (2).pdf"},
      {{"report.pdf", "report (2).pdf"}, {}, {}, "report.pdf", "report (1).pdf"},
      {{"README"}, {}, {}, "README", "README (1)"},
      {{"archive.tar.gz"}, {}, {}, "archive.tar.gz", "archive.tar (1).gz"},
      {{".profile"}, {}, {}, ".profile", ".profile (1)"},
      {{"notes."}, {}, {}, "notes.", "notes (1)."},
      {{"Ünïcødé.txt"}, {}, {}, "Ünïcødé.txt", "Ünïcødé (1).txt"},
      {{"photo.jpg"}, {}, {"photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      {{}, {"Photos"}, {}, "Photos", "Photos (1)"},
      {{}, {"Photos"}, {}, "Photos/", "Photos (1)"},
      {{}, {"inner"}, {}, "inner/..", "inner/file (1)"},
  };
  for (const auto &c : cases) {
    roro_test::TempFolder folder;
    for (const auto &name : c.files) roro::transfer::testing::write_file(folder / name, "taken");
    for (const auto &name : c.folders) fs::create_directory(folder / name);
    for (const auto &name : c.links) fs::create_symlink(folder / "nowhere", folder / name);
    EXPECT_EQ(next_free_copy_path(folder.path() / c.asked), folder.path() / c.expected) << c.asked;
  }
}

TEST(IntegrationCopyPaths, WithEveryNumberTakenThePathItselfComesBack) {
  roro_test::TempFolder folder;
  roro::transfer::testing::write_file(folder / "a.txt", "taken");
  for (int n = 1; n <= roro::transfer::kMaxCopyNumber; ++n) {
    roro::transfer::testing::write_file(folder / ("a (" + std::to_string(n) + ").txt"), "");
  }
  EXPECT_EQ(next_free_copy_path(folder / "a.txt"), folder / "a.txt") << "a (10000).txt is never tried";

  // Freeing the highest number shows that the search really goes up to 9999 and includes it.
  fs::remove(folder / "a (9999).txt");
  EXPECT_EQ(next_free_copy_path(folder / "a.txt"), folder / "a (9999).txt");
}

}  // namespace
}  // namespace copy_paths_test
