/*
 * Plays one saved folder through real mounts and judges the whole story as a single text. The
 * scenario runs in a forked child, so it makes no gtest assertions there: each step appends a line
 * to a report, a failed mount step returns its reason in place of the report, and the parent
 * compares what comes back with one expected string. The steps build on each other, because the
 * folder saved at the start is the one examined after a remount, a read-only bind, a foreign
 * volume and a symlink.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "destinations/nas.hpp"
#include "private_mounts.hpp"
#include "temp_tree.hpp"

namespace roro::destinations {
namespace {

namespace fs = std::filesystem;
using records::MountedNas;
using testing::bind_mount;
using testing::mount_tmpfs;
using testing::TempTree;
using testing::unmount;

// An empty identity gives no fields and a trailing colon adds none. A source that itself holds a
// colon is split further, over positions 4 and up.
std::vector<std::string> fields_of(const std::string &identity) {
  std::vector<std::string> fields;
  std::stringstream text(identity);
  for (std::string field; std::getline(text, field, ':');) fields.push_back(field);
  return fields;
}

// Which fields of two identities differ, by position: type 1, volume 2, inode 3, source 4.
std::string differing_fields(const std::string &a, const std::string &b) {
  auto x = fields_of(a), y = fields_of(b);
  std::string positions;
  // Runs to the longer length, so a field present on one side only counts as a difference: "a:b"
  // against "a:c:d" gives "1 2 ", with a space after each position.
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    if (i >= x.size() || i >= y.size() || x[i] != y[i]) positions += std::to_string(i) + " ";
  }
  return positions;
}

std::string outcome(const Status &status) { return status ? "ok" : status.error(); }

// The first failure of mount steps taken in order, or "".
std::string in_order(std::initializer_list<std::function<std::string()>> steps) {
  // The steps are callables, so building the list runs nothing; a bind is attempted only once the
  // unmount before it has succeeded.
  for (const auto &step : steps) {
    if (std::string failed = step(); !failed.empty()) return failed;
  }
  return "";
}

// A share is played by a tmpfs volume "nasvol" mounted at a/ and reached through nas/, the path
// the user saved; unmounting and binding a/ again is a remount of the same share.
std::string nas_scenario(const fs::path &scratch) {
  std::ostringstream report;
  const fs::path share = scratch / "a", nas_path = scratch / "nas", state_file = scratch / "data" / "state.json";
  fs::create_directories(share);
  fs::create_directories(nas_path);
  // The tmpfs must be mounted first: a bind shows what is at a/ at that moment, and done earlier
  // it would expose the plain folder underneath.
  if (auto failed = in_order({[&] { return mount_tmpfs(share, "nasvol"); },
                              [&] { return bind_mount(share, nas_path); }});
      !failed.empty()) {
    return failed;
  }
  auto added = prepare_mounted_nas_folder(nas_path, "Office", std::nullopt, state_file);
  if (!added) return "add: " + added.error();
  const MountedNas nas = *added;
  // Volume and inode stay out of the report because the expected text is fixed, while type and
  // source are set by the mount call above.
  report << "identity: " << fields_of(nas.identity)[0] << ":" << fields_of(nas.identity)[1] << ":"
         << fields_of(nas.identity)[4] << "\n";
  auto checked = check_mounted_nas_folder(nas, state_file);
  report << "check: " << (checked ? checked->detail : checked.error()) << "\n";
  // Looks through a/ instead of nas/; both show the same tmpfs, so a leftover probe would be
  // visible here and print 1.
  report << "probe left files: " << !fs::is_empty(share) << "\n";

  // The tmpfs stays mounted at a/ meanwhile, so its volume and root folder are unchanged when nas/
  // is bound to it again.
  if (auto failed = in_order({[&] { return unmount(nas_path); },
                              [&] { return bind_mount(share, nas_path); }});
      !failed.empty()) {
    return failed;
  }
  report << "same share mounted again: " << outcome(verify_saved_folder_identity(nas)) << "\n";

  // Only the bind at nas/ becomes read-only. The tmpfs behind it stays writable at a/.
  if (auto failed = in_order({[&] { return unmount(nas_path); },
                              [&] { return bind_mount(share, nas_path, true); }});
      !failed.empty()) {
    return failed;
  }
  auto read_only = check_mounted_nas_folder(nas, state_file);
  report << "read-only check: " << (read_only ? "ok" : read_only.error()) << "\n";
  auto read_only_add = prepare_mounted_nas_folder(nas_path, "Office", std::nullopt, state_file);
  report << "read-only add: " << (read_only_add ? "ok" : read_only_add.error()) << "\n";
  report << "read-only left files: " << !fs::is_empty(share) << "\n";

  // The second tmpfs has the same type and source name, and the expected "2 " shows that its root
  // has the same inode number too, so the volume field alone tells the two apart.
  if (auto failed = in_order({[&] { return unmount(nas_path); },
                              [&] { return mount_tmpfs(nas_path, "nasvol"); }});
      !failed.empty()) {
    return failed;
  }
  auto other = check_regular_folder(nas_path);
  report << "another volume differs in fields: "
         << (other ? differing_fields(nas.identity, *other) : other.error()) << "\n";
  auto row = describe_folder_ready(nas);
  report << "another volume: " << row.available << " " << row.detail << "\n";

  // The unmount uncovers the empty folder that was created for the mount; a mount point itself
  // could not be removed to make room for the link.
  if (auto failed = unmount(nas_path); !failed.empty()) return failed;
  fs::remove(nas_path);
  // The link leads to the original share, so the refusal expected next has to come from the link
  // at the saved path, not from what lies behind it.
  fs::create_directory_symlink(share, nas_path);
  row = describe_folder_ready(nas);
  report << "replaced by a link: " << row.available << " " << row.detail << "\n";
  return report.str();
}

TEST(IntegrationNasMounts, IdentityFollowsTheVolumeAndProbesRefuseReadOnlyShares) {
  TempTree tree;
  RORO_RUN_IN_PRIVATE_MOUNTS(report, tree.root(), nas_scenario);
  const std::string gone = "Pre-transfer checks need attention: Office is unavailable: ";
  const std::string kept = ". No replacement folder was created.";
  EXPECT_EQ(report,
            "identity: linux:tmpfs:nasvol\n"
            "check: Write access verified. Ready for a verified copy.\n"
            "probe left files: 0\n"
            "same share mounted again: ok\n"
            "read-only check: Cannot write to Office: Read-only file system (os error 30)\n"
            "read-only add: Cannot write to Office: Read-only file system (os error 30)\n"
            "read-only left files: 0\n"
            "another volume differs in fields: 2 \n"
            "another volume: 0 " + gone +
                "The folder or mounted volume changed. Reconnect it explicitly in Connections" +
                kept + "\n"
            "replaced by a link: 0 " + gone + "The saved folder was redirected" + kept + "\n");
}

}  // namespace
}  // namespace roro::destinations
