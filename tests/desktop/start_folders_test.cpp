/*
 * Checks which folder StartFolders offers for each dialog title, using a real folder tree made
 * before the test and removed after it. A choice is remembered per title, and the parent of its
 * first path becomes the next start as long as that parent still exists.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/shell/dialogs.hpp"

namespace roro::desktop {
namespace {

namespace fs = std::filesystem;

class StartFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / ("roro-start-folders-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "photos" / "2024");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Each purpose starts where its last choice lay; a cancel keeps that; a vanished folder gives home.
TEST_F(StartFoldersTest, EachPurposeStartsWhereItsLastChoiceLay) {
  StartFolders folders(root_ / "home");
  EXPECT_EQ(folders.start_for("Choose files to send"), root_ / "home");

  // The first path decides: a.jpg gives photos/2024, although b.jpg lies in photos.
  folders.remember("Choose files to send", {root_ / "photos" / "2024" / "a.jpg", root_ / "photos" / "b.jpg"});
  folders.remember("Choose a local destination", {root_ / "photos" / "2024"});
  folders.remember("Choose a local destination", {});  // cancelled
  EXPECT_EQ(folders.start_for("Choose files to send"), root_ / "photos" / "2024");
  EXPECT_EQ(folders.start_for("Choose a local destination"), root_ / "photos");
  EXPECT_EQ(folders.start_for("Save the file-by-file transfer log"), root_ / "home");

  fs::remove_all(root_ / "photos" / "2024");
  EXPECT_EQ(folders.start_for("Choose files to send"), root_ / "home");
  EXPECT_EQ(folders.start_for("Choose a local destination"), root_ / "photos");
}

}  // namespace
}  // namespace roro::desktop
