/*
 * Resolves a relative path against an approved destination and checks both the folder and the
 * display name that come back, or the exact refusal. The fixture builds one tree with nested
 * folders, a file, and links that lead inside, outside and to the approved folder itself. The last
 * argument of the resolver separates a sender, who needs browsing to be enabled for a subfolder,
 * from a local caller, who does not.
 */
#include <gtest/gtest.h>

#include <string>

#include "destinations/approved.hpp"
#include "temp_tree.hpp"

namespace roro::destinations {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Only some refusals carry this prefix; those about the path itself are expected without it.
const std::string kPtc = "Pre-transfer checks need attention: ";

class Subfolders : public ::testing::Test {
 protected:
  Subfolders() {
    // Canonical, because the temporary directory may itself lie behind a link and resolved folders
    // are compared with this path.
    approved = fs::canonical(tree.folder("Photos"));
    tree.folder("Photos/2024/May");
    tree.folder("Photos/Ünïcode Fötos");
    tree.file("Photos/file.txt");
    tree.folder("outside/secret");
    // One link leaves the approved folder and the next stays inside it. Both must be refused, so
    // the rule is about links as such and not about where they lead.
    tree.link("Photos/link-out", tree / "outside");
    tree.link("Photos/link-in", approved / "2024");
    tree.link("photos-shortcut", approved);
  }
  TempTree tree;
  fs::path approved;
};

TEST_F(Subfolders, APeerPathResolvesOnlyToAPlainFolderBeneathTheDestination) {
  struct Case {
    std::optional<std::string> relative;
    std::string folder;  // relative to the approved folder; empty: refused with `text`
    std::string text;    // the display name, or the refusal
  };
  const std::string link = ". Choose a plain receive folder.";
  // "2024/../../outside" steps back to Photos and then above it. A backslash is an ordinary
  // filename character on Linux and is refused all the same. "Aux" does not exist in the tree, yet
  // the answer is about its name, so names are judged before the disk is consulted.
  const Case cases[] = {
      {std::nullopt, ".", "Photos"},
      {"", ".", "Photos"},
      {"2024", "2024", "Photos / 2024"},
      {"2024/May", "2024/May", "Photos / 2024 / May"},
      {"Ünïcode Fötos", "Ünïcode Fötos", "Photos / Ünïcode Fötos"},
      {"../outside", "", "Unsafe relative path: ../outside"},
      {"2024/../../outside", "", "Unsafe relative path: 2024/../../outside"},
      {"/etc", "", "Unsafe relative path: /etc"},
      {"2024\\May", "", "Unsafe relative path: 2024\\May"},
      {"Aux", "", "Windows-incompatible filename: Aux. Rename it before sending."},
      {"link-out/secret", "", "Destination contains a link/reparse point: link-out/secret" + link},
      {"link-in", "", "Destination contains a link/reparse point: link-in" + link},
      {"file.txt", "", "A file blocks the destination folder: file.txt"},
      {"2024/June", "", kPtc + "The selected destination subfolder no longer exists. Choose another destination."},
  };
  // The approved folder may itself be reached through a link; the ban on links covers only the
  // path below it.
  const ResolvedDestination destination{tree / "photos-shortcut", "Photos", true};
  for (const auto &c : cases) {
    auto resolved = resolve_approved_destination_path(destination, c.relative, true);
    const std::string label = c.relative.value_or("(none)");
    if (c.folder.empty()) {
      ASSERT_FALSE(resolved) << label;
      EXPECT_EQ(resolved.error(), c.text);
      continue;
    }
    ASSERT_TRUE(resolved) << label << ": " << resolved.error();
    EXPECT_EQ(resolved->name, c.text);
    // Without a subfolder the link path comes back as it was given; with one, the result lies
    // below the canonical folder.
    if (c.folder == ".") {
      EXPECT_EQ(resolved->folder, destination.folder) << "an empty path is returned untouched";
    } else {
      EXPECT_EQ(resolved->folder, approved / c.folder);
    }
  }
}

TEST_F(Subfolders, BrowsingIsRequiredOnlyOfSendersAndOnlyBelowTheFolder) {
  // The final false turns browsing off for this destination.
  const ResolvedDestination receive_only{approved, "Inbox", false};
  auto sender = resolve_approved_destination_path(receive_only, std::string("2024"), true);
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error(), kPtc + "This destination is receive-only. Enable folder browsing on the "
                                   "receiving device before choosing a subfolder.");
  // An empty path picks the destination itself, so it does not count as browsing.
  auto top = resolve_approved_destination_path(receive_only, std::string(""), true);
  ASSERT_TRUE(top);
  auto local = resolve_approved_destination_path(receive_only, std::string("2024"), false);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->folder, approved / "2024");
}

TEST_F(Subfolders, AMissingApprovedFolderIsUnavailableButNeverExaminedForAnEmptyPath) {
  const ResolvedDestination gone{tree / "unplugged", "Photos", true};
  // Success here for a folder that was never created shows that its absence goes unnoticed until a
  // subfolder is asked for.
  auto untouched = resolve_approved_destination_path(gone, std::nullopt, true);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->folder, tree / "unplugged");
  auto below = resolve_approved_destination_path(gone, std::string("2024"), true);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), "Approved destination is unavailable: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace roro::destinations
