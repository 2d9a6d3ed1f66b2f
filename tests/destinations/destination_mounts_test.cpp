/*
 * Binds an outside folder over a folder inside a destination and then asks three things about it:
 * the path walk, the resolver and the folder listing. Their answers go line by line into one text,
 * since a scenario hands back only a string, and the test compares that text as a whole. A failed
 * mount returns its own message in place of the report.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "destinations/listing.hpp"
#include "destinations/names.hpp"
#include "private_mounts.hpp"
#include "temp_tree.hpp"

namespace roro::destinations {
namespace {

namespace fs = std::filesystem;

// A folder mounted inside an approved folder leads elsewhere exactly like a symbolic link does.
std::string mount_inside_scenario(const fs::path &scratch) {
  const fs::path inbox = scratch / "Inbox";
  fs::create_directories(inbox / "Work");
  fs::create_directories(inbox / "mounted");
  fs::create_directories(scratch / "elsewhere/private");
  if (auto failed = testing::bind_mount(scratch / "elsewhere", inbox / "mounted"); !failed.empty()) {
    return failed;
  }
  std::ostringstream report;
  auto walk = check_destination_path_conflicts(inbox, "mounted/private", true);
  report << "walk: " << (walk ? "accepted" : walk.error()) << "\n";
  auto resolved = resolve_approved_destination_path({inbox, "Inbox", true}, std::string("mounted"), true);
  report << "resolve: " << (resolved ? "accepted" : resolved.error()) << "\n";
  // Work is a plain sibling and must still be listed, which shows that the mount point alone is
  // left out. A failed listing adds no names, so the comparison fails then too.
  auto listing = list_folder_children(inbox, "default", std::nullopt);
  report << "listing:";
  if (listing) {
    for (const auto &entry : listing->entries) report << " " << entry.name;
  }
  report << "\n";
  return report.str();
}

TEST(IntegrationDestinationMounts, AMountPointInsideADestinationIsNeitherEnteredNorOffered) {
  testing::TempTree tree;
  RORO_RUN_IN_PRIVATE_MOUNTS(report, tree.root(), mount_inside_scenario);
  EXPECT_EQ(report,
            "walk: Destination contains a link/reparse point: mounted/private. Choose a plain receive folder.\n"
            "resolve: Destination contains a link/reparse point: mounted. Choose a plain receive folder.\n"
            "listing: Work\n");
}

}  // namespace
}  // namespace roro::destinations
