/*
 * Checks the rules for the folders into which paired devices may send files: how they are listed,
 * resolved, switched, approved and forgotten, and how pending approval requests expire. Most tests
 * share one fixture of devices and folders, chosen so that each combination of switches, allow
 * lists and receive folders meets a different rule. The functions under test work on plain vectors
 * passed in by the caller, so the tests compare those vectors before and after a call. Two of the
 * approval tests and part of a third work on a real temporary folder tree. Error sentences are
 * compared word for word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "destinations/approved.hpp"
#include "temp_tree.hpp"

namespace roro::destinations {
namespace {

namespace fs = std::filesystem;
using records::ApprovedDestination;
using records::ConnectionMode;
using records::PairedDevice;
using records::StoredDestination;
using testing::TempTree;

// Expected in front of many refusals below, but not of "That paired device no longer exists" or
// the temporarily disabled sentence.
const std::string kPtc = "Pre-transfer checks need attention: ";

// The defaults describe a device with no receive folder of its own and a connection open in both
// directions, so a table row names only what differs.
PairedDevice device(std::string id, bool folder_access, std::optional<std::string> receive_id = {},
                    ConnectionMode mode = ConnectionMode::both) {
  PairedDevice peer;
  peer.id = id;
  peer.display_name = "Name of " + id;
  peer.allow_folder_access = folder_access;
  peer.receive_destination_id = std::move(receive_id);
  peer.connection_mode = mode;
  return peer;
}

StoredDestination folder(std::string id, std::string name, bool enabled, bool browse,
                         std::vector<std::string> allowed) {
  // The record takes the allowed list before the browse flag, the reverse of this helper's
  // parameters. The path follows the name and not the id: "Own" gives "/srv/Own".
  return {id, name, "/srv/" + name, enabled, std::move(allowed), browse, 1700000000};
}

// Devices and folders that between them reach every branch of the resolution rules.
class Destinations : public ::testing::Test {
 protected:
  // The order matters, since the default row is expected to list these ids in sequence.
  // "own-unlisted" points at a folder whose allow list leaves it out, and "own-forgotten" at an id
  // that no folder has.
  std::vector<PairedDevice> peers = {
      device("plain", false),
      device("browser", true),
      device("own", false, "f-own"),
      device("own-browser", true, "f-own"),
      device("own-paused", true, "f-paused"),
      device("own-unlisted", true, "f-photos"),
      device("own-forgotten", true, "f-gone"),
      device("sender", true, {}, ConnectionMode::send_only),
  };
  // Tests reach these by position: 0 is f-own, 1 f-photos, 2 f-paused and 3 f-closed. "plain" is
  // on the Photos list although it has no folder access, which separates being listed from being
  // allowed to choose folders.
  std::vector<StoredDestination> folders = {
      folder("f-own", "Own", true, true, {"own", "own-browser"}),
      folder("f-photos", "Photos", true, true, {"browser", "plain"}),
      folder("f-paused", "Paused", false, true, {"browser", "own-paused"}),
      folder("f-closed", "Closed", true, false, {"browser", "own-browser"}),
      folder("f-nobody", "Nobody", true, true, {}),
  };
  // The resolution tests only compare this path, so it need not exist. The test that approves the
  // default folder replaces it with a real one.
  fs::path receive_folder = "/home/user/Downloads/Rorozavari Received";
  // Built from the members at each call, so changes a test made to the folders beforehand are
  // taken into account.
  DestinationLists lists() const { return {peers, folders, receive_folder}; }
};

TEST_F(Destinations, ThePageListStartsWithTheDefaultRowForEveryDevice) {
  std::vector<std::string> all;
  for (const auto &peer : peers) all.push_back(peer.id);
  auto rows = list_approved_destinations(peers, folders);
  // The default row plus the five stored folders, which shifts them by one: rows[3] is folders[2],
  // f-paused.
  ASSERT_EQ(rows.size(), 6u);
  // The three flags are enabled, is-default and browse, in that order.
  EXPECT_EQ(rows[0], (ApprovedDestination{"default", "Default receive folder", true, true, false, all}));
  EXPECT_EQ(rows[3], (ApprovedDestination{"f-paused", "Paused", false, false, true, {"browser", "own-paused"}}));
  EXPECT_EQ(rows[5].id, "f-nobody");

  // With no devices and no folders the default row is still there, with an empty device list.
  auto fresh = list_approved_destinations({}, {});
  EXPECT_EQ(fresh, (std::vector<ApprovedDestination>{
                       {"default", "Default receive folder", true, true, false, {}}}));
}

// The expected `is_default` is not in the table; it follows from the position, as only the first
// row may carry it.
TEST_F(Destinations, EachDeviceSeesItsReceiveFolderFirstAndOnlyTheFoldersOpenToIt) {
  struct Row {
    std::string id, name;
    bool enabled, browse;
  };
  struct Case {
    std::string peer;
    std::vector<Row> rows;
    std::string error;
  };
  // "plain" is on the Photos list but lacks folder access, so it sees the default row alone.
  // "browser" does not see f-paused, which is disabled, nor f-nobody, which does not list it. For
  // "own-browser", f-own appears as the default row and is not repeated under its own id.
  // "own-paused" still gets its default row, marked as not enabled, and "own-forgotten" falls back
  // to the plain default name.
  const Case cases[] = {
      {"plain", {{"default", "Default receive folder", true, false}}, ""},
      {"browser",
       {{"default", "Default receive folder", true, true},
        {"f-photos", "Photos", true, true},
        {"f-closed", "Closed", true, false}},
       ""},
      {"own", {{"default", "Default · Own", true, false}}, ""},
      {"own-browser", {{"default", "Default · Own", true, true}, {"f-closed", "Closed", true, false}}, ""},
      {"own-paused", {{"default", "Default · Paused", false, true}}, ""},
      {"own-unlisted", {{"default", "Default · Photos", true, true}}, ""},
      {"own-forgotten", {{"default", "Default receive folder", true, true}}, ""},
      {"sender", {}, "This connection is configured for sending only on the receiving device"},
      {"stranger", {}, "That paired device no longer exists"},
  };
  for (const auto &c : cases) {
    auto rows = list_destinations_for_peer(peers, folders, c.peer);
    if (!c.error.empty()) {
      ASSERT_FALSE(rows) << c.peer;
      EXPECT_EQ(rows.error(), c.error);
      continue;
    }
    ASSERT_TRUE(rows) << c.peer << ": " << rows.error();
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(rows->size(), c.rows.size()) << c.peer;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto &row = (*rows)[i];
      EXPECT_EQ(row.id, c.rows[i].id) << c.peer;
      EXPECT_EQ(row.name, c.rows[i].name) << c.peer;
      EXPECT_EQ(row.enabled, c.rows[i].enabled) << c.peer << " " << row.id;
      EXPECT_EQ(row.browse_enabled, c.rows[i].browse) << c.peer << " " << row.id;
      EXPECT_EQ(row.is_default, i == 0);
      EXPECT_TRUE(row.allowed_peer_ids.empty()) << "rows for peers never carry device ids";
    }
  }
}

TEST_F(Destinations, ResolvingAnIdFollowsTheRulesInTheirOrder) {
  struct Case {
    // No value stands for a local caller, which has no device to check.
    std::optional<std::string> peer;
    std::string destination;
    std::string folder, name;  // empty folder: refused with `name` as the sentence
    bool browse = false;
  };
  // Expected only for a disabled folder, the one refusal here whose sentence says that the
  // transfer will resume.
  const std::string retry = "__DIRIRODEVUVORO_RETRYABLE__:";
  const std::string received = receive_folder.string();
  // Several rows fix which check comes first. "stranger" on f-nobody is told the folder is not
  // approved, so the allow list is consulted before the device is looked up. "ghost-in-list"
  // passes that list and only then fails as an unknown device. "plain" on f-photos is listed and
  // known, and fails last, on folder access. "own" may name f-own without folder access because it
  // is its own receive folder, but gets no browsing. A local caller skips the allow list and
  // reaches f-nobody.
  const Case cases[] = {
      // The default receive folder.
      {{}, "default", received, "Default receive folder", false},
      {"stranger", "default", "", "That paired device no longer exists"},
      {"plain", "default", received, "Default receive folder", false},
      {"browser", "default", received, "Default receive folder", true},
      {"own-forgotten", "default", "",
       kPtc + "The connection's receiving folder was forgotten. Choose another folder from Connections."},
      {"own-paused", "default", "",
       kPtc + "The connection's receiving folder is unavailable. Choose another folder from Connections."},
      {"own-unlisted", "default", "",
       kPtc + "The connection's receiving folder is unavailable. Choose another folder from Connections."},
      {"own", "default", "/srv/Own", "Default · Own", false},
      {"own-browser", "default", "/srv/Own", "Default · Own", true},
      // Approved folders.
      {{}, "f-gone", "",
       kPtc + "The selected destination was forgotten on the receiving device. Choose another destination."},
      {"browser", "f-gone", "",
       kPtc + "The selected destination was forgotten on the receiving device. Choose another destination."},
      {"browser", "f-paused", "",
       retry + "The selected destination is temporarily disabled on the receiving device. The "
               "transfer will resume after it is enabled."},
      {{}, "f-paused", "",
       retry + "The selected destination is temporarily disabled on the receiving device. The "
               "transfer will resume after it is enabled."},
      {"browser", "f-nobody", "", kPtc + "The receiving device has not approved this destination for the sender."},
      {"stranger", "f-nobody", "", kPtc + "The receiving device has not approved this destination for the sender."},
      {"ghost-in-list", "f-photos", "", "That paired device no longer exists"},
      {"plain", "f-photos", "", kPtc + "The receiving device no longer allows this connection to choose folders."},
      {"own", "f-own", "/srv/Own", "Own", false},
      {"browser", "f-photos", "/srv/Photos", "Photos", true},
      {"browser", "f-closed", "/srv/Closed", "Closed", false},
      {{}, "f-nobody", "/srv/Nobody", "Nobody", true},
  };
  // Puts an id without a device on the Photos list. gtest builds a new fixture for each test, so
  // the other tests do not see it.
  folders[1].allowed_peer_ids.push_back("ghost-in-list");
  for (const auto &c : cases) {
    auto resolved = resolve_approved_destination(lists(), c.peer, c.destination);
    const std::string label = c.peer.value_or("(local)") + " -> " + c.destination;
    if (c.folder.empty()) {
      ASSERT_FALSE(resolved) << label;
      EXPECT_EQ(resolved.error(), c.name) << label;
      continue;
    }
    ASSERT_TRUE(resolved) << label << ": " << resolved.error();
    EXPECT_EQ(resolved->folder, c.folder) << label;
    EXPECT_EQ(resolved->name, c.name) << label;
    EXPECT_EQ(resolved->browse, c.browse) << label;
  }
}

TEST_F(Destinations, SwitchesRefuseTheDefaultRowAndUnknownFolders) {
  using Switch = std::function<Status(std::string_view id)>;
  // Each switch is wrapped as a function of the id alone, so one loop can try the default row and
  // an unknown folder on all of them.
  struct Case {
    const char *what;
    Switch apply;
    std::string default_refusal;
    std::string unknown;  // "" when an unknown id is accepted
  };
  // "allow" uses the known device "plain", so a device error cannot hide the folder refusals.
  // Forgetting an unknown id is the one case that succeeds, as the folder is already gone.
  const Case cases[] = {
      {"enable", [&](auto id) { return set_destination_enabled(folders, id, false); },
       "The default receive folder cannot be disabled; turn network sharing off to pause all receiving",
       "That approved destination no longer exists"},
      {"browse", [&](auto id) { return set_destination_browse(folders, id, true); },
       "The default receive folder remains receive-only. Approve a specific folder to share its subfolders.",
       "That approved destination no longer exists"},
      {"allow", [&](auto id) { return set_destination_peer_allowed(folders, peers, id, "plain", true); },
       "The default receive folder is available to paired devices while network sharing is on.",
       "That approved destination no longer exists"},
      {"remove", [&](auto id) { return remove_approved_destination(folders, id); },
       "Choose another default receive folder instead of forgetting it", ""},
  };
  const auto before = folders;
  for (const auto &c : cases) {
    Status on_default = c.apply("default");
    ASSERT_FALSE(on_default) << c.what;
    EXPECT_EQ(on_default.error(), c.default_refusal);
    Status on_unknown = c.apply("f-unknown");
    // Success is mapped to an empty string, so accepted and refused calls go through the same
    // comparison.
    EXPECT_EQ(on_unknown ? "" : on_unknown.error(), c.unknown) << c.what;
  }
  // Covers refused calls and the accepted removal of an unknown id alike: none of them may touch
  // the stored folders.
  EXPECT_EQ(folders, before);
  // Both the folder and the device are unknown here, and the device's sentence wins, so the device
  // is checked before the folder.
  Status unknown_device = set_destination_peer_allowed(folders, peers, "f-unknown", "stranger", true);
  ASSERT_FALSE(unknown_device);
  EXPECT_EQ(unknown_device.error(), "That paired device no longer exists");
}

TEST_F(Destinations, SwitchesChangeOnlyTheNamedFolder) {
  ASSERT_TRUE(set_destination_enabled(folders, "f-paused", true));
  ASSERT_TRUE(set_destination_browse(folders, "f-closed", true));
  // "plain" is already on this list; allowing it again must succeed without adding a second entry.
  ASSERT_TRUE(set_destination_peer_allowed(folders, peers, "f-photos", "plain", true));
  ASSERT_TRUE(set_destination_peer_allowed(folders, peers, "f-photos", "own", true));
  // Makes the list "browser", "own-paused", "browser", so the call below has to remove both copies
  // and not just the first.
  folders[2].allowed_peer_ids.push_back("browser");
  ASSERT_TRUE(set_destination_peer_allowed(folders, peers, "f-paused", "browser", false));
  EXPECT_TRUE(folders[2].enabled);
  EXPECT_TRUE(folders[3].browse_enabled);
  // A newly allowed device goes to the end and the existing order is kept.
  EXPECT_EQ(folders[1].allowed_peer_ids, (std::vector<std::string>{"browser", "plain", "own"}));
  EXPECT_EQ(folders[2].allowed_peer_ids, (std::vector<std::string>{"own-paused"}));

  // Takes the device off each list it is on, here f-own and f-closed, and leaves the other entries
  // in place.
  revoke_peer_from_destinations(folders, "own-browser");
  EXPECT_EQ(folders[0].allowed_peer_ids, (std::vector<std::string>{"own"}));
  EXPECT_EQ(folders[3].allowed_peer_ids, (std::vector<std::string>{"browser"}));

  // Later folders move up by one after this. The device "own" still names f-own as its receive
  // folder, so resolving its default must report a forgotten folder and not fall back to the
  // general one.
  ASSERT_TRUE(remove_approved_destination(folders, "f-own"));
  EXPECT_EQ(folders.size(), 4u);
  auto forgotten = resolve_approved_destination(lists(), std::string("own"), "default");
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(),
            kPtc + "The connection's receiving folder was forgotten. Choose another folder from Connections.");
}

TEST_F(Destinations, ApprovingTheSameFolderTwiceKeepsOneEntry) {
  TempTree tree;
  const fs::path photos = tree.folder("Photos");
  // A second way to the same folder, used below to show that entries are matched by their resolved
  // path and not by the text given.
  tree.link("photos-link", photos);
  std::vector<StoredDestination> stored;

  auto first_folder = prepare_approved_folder(tree / "Photos");
  ASSERT_TRUE(first_folder) << first_folder.error();
  EXPECT_EQ(first_folder->name, "Photos");
  auto first = approve_folder(stored, peers, receive_folder, *first_folder, std::nullopt, true, 1700000000);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->changed);
  // The id is made during the approval, so the expected row takes it from the stored entry.
  EXPECT_EQ(first->row, (ApprovedDestination{stored[0].id, "Photos", true, false, true, {}}));
  EXPECT_EQ(stored[0].path, fs::canonical(photos).string());
  EXPECT_EQ(stored[0].created_at, 1700000000);

  // Disabled by hand, so the second approval has something to switch back on.
  stored[0].enabled = false;
  auto second_folder = prepare_approved_folder(tree / "photos-link/.");
  ASSERT_TRUE(second_folder) << second_folder.error();
  // Passes no browsing and a later time on purpose. The entry is enabled again and gains "plain",
  // but it keeps the browsing it already had and its first creation time.
  auto second = approve_folder(stored, peers, receive_folder, *second_folder, std::string("plain"), false, 1800000000);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(second->row, (ApprovedDestination{stored[0].id, "Photos", true, false, true, {"plain"}}));
  EXPECT_EQ(stored[0].created_at, 1700000000);

  // A third approval for the same device must not list it twice.
  auto again = approve_folder(stored, peers, receive_folder, *second_folder, std::string("plain"), false, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(stored[0].allowed_peer_ids, (std::vector<std::string>{"plain"}));
}

TEST_F(Destinations, ApprovingTheDefaultReceiveFolderChangesNothing) {
  TempTree tree;
  // Made canonical because a prepared folder carries its canonical path, and the temporary folder
  // may itself be reached through a link.
  receive_folder = fs::canonical(tree.folder("Received"));
  auto prepared = prepare_approved_folder(tree / "Received");
  ASSERT_TRUE(prepared);
  const auto before = folders;
  // A device and browsing are both requested, which would alter an ordinary entry; for the default
  // folder neither may be stored.
  auto approval = approve_folder(folders, peers, receive_folder, *prepared, std::string("plain"), true, 5);
  ASSERT_TRUE(approval);
  EXPECT_FALSE(approval->changed);
  // The answer is the same default row that the page's list starts with, not a new entry for this
  // path.
  EXPECT_EQ(approval->row, list_approved_destinations(peers, folders)[0]);
  EXPECT_EQ(folders, before);
}

TEST_F(Destinations, ApprovingCreatesMissingFoldersAndNamesTheRoot) {
  TempTree tree;
  // Neither "new" nor "deeper" exists yet, so the missing parent has to be created as well.
  auto created = prepare_approved_folder(tree / "new/deeper");
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(fs::is_directory(tree / "new/deeper"));
  EXPECT_EQ(created->name, "deeper");
  // The root has no last path component to take a name from, so a general name is used.
  auto root = prepare_approved_folder("/");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->name, "Approved folder");
  // A plain file in the middle of the path: nothing can be created below it, and the system's own
  // error text is passed on.
  tree.file("taken");
  auto blocked = prepare_approved_folder(tree / "taken/inner");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

// Each request is stored under its id with the device's id, its name and the time it expires.
TEST(DestinationRequests, TakeDenyAndPurgeByExpiry) {
  DestinationRequestTable table = {
      {"r1", {"p1", "Laptop", 100}},
      {"r2", {"p2", "Desktop", 200}},
      {"r3", {"p3", "Tablet", 300}},
  };
  // Denying an id that is not in the table does nothing; the size below accounts only for the
  // removal of r3.
  deny_destination_request_by_id(table, "not-there");
  deny_destination_request_by_id(table, "r3");
  EXPECT_EQ(table.size(), 2u);

  // Taken at exactly its expiry time of 200, a request is still valid. Taking removes it, so the
  // second attempt fails.
  auto at_expiry = take_destination_request(table, "r2", 200);
  ASSERT_TRUE(at_expiry) << at_expiry.error();
  EXPECT_EQ(*at_expiry, (DestinationApprovalRequest{"p2", "Desktop", 200}));
  auto taken_twice = take_destination_request(table, "r2", 200);
  ASSERT_FALSE(taken_twice);
  // An id that is no longer in the table gets the same sentence as one that came too late.
  EXPECT_EQ(taken_twice.error(), "This destination request expired");

  // One past the expiry time of 100. The request is removed even though the call refuses it.
  auto late = take_destination_request(table, "r1", 101);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "This destination request expired");
  EXPECT_TRUE(table.empty()) << "an expired request stays removed";

  table = {{"r4", {"p4", "Old", 50}}, {"r5", {"p5", "Now", 60}}, {"r6", {"p6", "New", 61}}};
  // Without a current time the expiry of 50 is not checked and the request is handed out.
  auto without_clock = take_destination_request(table, "r4", std::nullopt);
  EXPECT_TRUE(without_clock);
  // r4 is already gone at this point. Purging is stricter than taking: r5, which expires exactly
  // at 60, is dropped, while r6 at 61 stays.
  purge_expired_destination_requests(table, 60);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->first, "r6");
}

}  // namespace
}  // namespace roro::destinations
