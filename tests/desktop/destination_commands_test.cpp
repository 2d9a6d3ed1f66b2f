/*
 * Sends the commands for approved receiving folders to a started shell, by name with JSON
 * arguments, and compares the whole answer text. The fixture puts two paired peers and one folder,
 * open only to peer-1, straight into the state; the tests then look at the answer, the persisted
 * state and sometimes the state file on disk. An answer is "ok " plus JSON or "error " plus a
 * sentence, so an exact match also pins field order. The id "default" names the receive folder,
 * which is listed first although it has no entry in approved_destinations.
 */
#include <gtest/gtest.h>

#include <utility>

#include "shell_fixture.hpp"
#include "support/poisoned.hpp"

namespace shell_test {
namespace {

using nlohmann::json;

class DestinationCommands : public StartedShell {
 protected:
  // Makes the directories for real, because the listing and selection tests resolve them on disk.
  // May sits inside 2024 so that a relative path of two parts can be tested.
  void SetUp() override {
    StartedShell::SetUp();
    fs::create_directories(photos_ / "2024" / "May");
    fs::create_directories(photos_ / "Archive");
    roro::records::StoredDestination photos;
    photos.id = "dest-1";
    photos.name = "Photos";
    photos.path = photos_.string();
    photos.enabled = true;
    photos.allowed_peer_ids = {"peer-1"};
    // Assigns both lists instead of appending, so dest-1 is entry 0; later checks index it that
    // way.
    change_state([&](auto &s) {
      s.peers = {paired("peer-1", "Desk"), paired("peer-2", "Laptop")};
      s.approved_destinations = {photos};
    });
  }
  // Only forms the path, from the base class's folder_, which is constructed before this member.
  // SetUp creates the directory.
  fs::path photos_ = folder_.path() / "Photos";
};

// The default row names both paired peers, while dest-1 names only the peer it was given.
TEST_F(DestinationCommands, ListStartsWithTheDefaultReceiveFolder) {
  EXPECT_EQ(call("get_approved_destinations"),
            R"(ok [{"id":"default","name":"Default receive folder","enabled":true,"isDefault":true,"browseEnabled":false,"allowedPeerIds":["peer-1","peer-2"]},)"
            R"({"id":"dest-1","name":"Photos","enabled":true,"isDefault":false,"browseEnabled":false,"allowedPeerIds":["peer-1"]}])");
}

TEST_F(DestinationCommands, TheDefaultFolderRefusesEverySwitch) {
  struct Case {
    const char *command;
    json args;
    const char *expected;
  };
  // The default folder refuses even a request that matches what it already reports, such as
  // enabling it. The other rows have one bad id each: with dest-1 and "stranger" the peer is at
  // fault, with "gone" and peer-1 the folder is, so each sentence has a single possible cause.
  const Case cases[] = {
      {"set_approved_destination_enabled", {{"id", "default"}, {"enabled", true}},
       "error The default receive folder cannot be disabled; turn network sharing off to pause all receiving"},
      {"set_approved_destination_browse", {{"id", "default"}, {"enabled", true}},
       "error The default receive folder remains receive-only. Approve a specific folder to share its subfolders."},
      {"set_destination_peer_access", {{"id", "default"}, {"peerId", "peer-1"}, {"allowed", false}},
       "error The default receive folder is available to paired devices while network sharing is on."},
      {"forget_approved_destination", {{"id", "default"}},
       "error Choose another default receive folder instead of forgetting it"},
      {"set_approved_destination_enabled", {{"id", "gone"}, {"enabled", false}},
       "error That approved destination no longer exists"},
      {"set_approved_destination_browse", {{"id", "gone"}, {"enabled", false}},
       "error That approved destination no longer exists"},
      {"set_destination_peer_access", {{"id", "dest-1"}, {"peerId", "stranger"}, {"allowed", true}},
       "error That paired device no longer exists"},
      {"set_destination_peer_access", {{"id", "gone"}, {"peerId", "peer-1"}, {"allowed", true}},
       "error That approved destination no longer exists"},
  };
  // The snapshot is compared after all the calls, so a refusal that still changed something, such
  // as adding "stranger" to dest-1, would show up here.
  auto before = persisted();
  for (const auto &c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << c.args.dump();
  EXPECT_EQ(persisted(), before);
}

TEST_F(DestinationCommands, TheDefaultFolderIsRefusedBeforeAnyLockIsTaken) {
  // With the lock poisoned, a command that reaches for it answers with the lock error. Getting the
  // folder's own sentence instead proves the id was checked first.
  roro_test::poison(state().persisted);
  const std::pair<const char *, json> calls[] = {
      {"set_approved_destination_enabled", {{"id", "default"}, {"enabled", false}}},
      {"set_approved_destination_browse", {{"id", "default"}, {"enabled", true}}},
      {"set_destination_peer_access", {{"id", "default"}, {"peerId", "peer-1"}, {"allowed", false}}},
      {"forget_approved_destination", {{"id", "default"}}},
  };
  // Matched to calls by index. The loop runs to the size of calls, so both arrays need the same
  // order and length.
  const char *const refusals[] = {
      "error The default receive folder cannot be disabled; turn network sharing off to pause all receiving",
      "error The default receive folder remains receive-only. Approve a specific folder to share its subfolders.",
      "error The default receive folder is available to paired devices while network sharing is on.",
      "error Choose another default receive folder instead of forgetting it",
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    EXPECT_EQ(call(calls[i].first, calls[i].second), refusals[i]) << calls[i].first;
  }
  EXPECT_EQ(call("set_approved_destination_enabled", {{"id", "dest-1"}, {"enabled", false}}),
            "error State lock poisoned")
      << "any other id still needs the lock";
}

TEST_F(DestinationCommands, SwitchesChangeAndSaveTheFolder) {
  EXPECT_EQ(call("set_approved_destination_enabled", {{"id", "dest-1"}, {"enabled", false}}), "ok null");
  EXPECT_EQ(call("set_approved_destination_browse", {{"id", "dest-1"}, {"enabled", true}}), "ok null");
  // Grants the same peer twice; the exact list checked below would expose a duplicate peer-2.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("set_destination_peer_access", {{"id", "dest-1"}, {"peerId", "peer-2"}, {"allowed", true}}), "ok null");
  }
  // Parses the file on disk, not the state in memory, to show that the switches were saved by the
  // time they had answered.
  auto reloaded = roro::state::read_state_document(read_file(app_data_ / "state.json"));
  ASSERT_TRUE(reloaded.ok());
  const auto &folder = reloaded->approved_destinations.at(0);
  EXPECT_FALSE(folder.enabled);
  EXPECT_TRUE(folder.browse_enabled);
  EXPECT_EQ(folder.allowed_peer_ids, (std::vector<std::string>{"peer-1", "peer-2"}));

  // The second revocation finds nothing to remove and still succeeds, so repeating a switch is
  // harmless to the caller.
  EXPECT_EQ(call("set_destination_peer_access", {{"id", "dest-1"}, {"peerId", "peer-1"}, {"allowed", false}}), "ok null");
  EXPECT_EQ(call("set_destination_peer_access", {{"id", "dest-1"}, {"peerId", "peer-1"}, {"allowed", false}}), "ok null");
  EXPECT_EQ(persisted().approved_destinations[0].allowed_peer_ids, std::vector<std::string>{"peer-2"});
  // Forgetting an unknown id succeeds, unlike the switches, which answer that the destination no
  // longer exists.
  EXPECT_EQ(call("forget_approved_destination", {{"id", "never-there"}}), "ok null");
  EXPECT_EQ(call("forget_approved_destination", {{"id", "dest-1"}}), "ok null");
  EXPECT_TRUE(persisted().approved_destinations.empty());
  EXPECT_TRUE(event_names().empty());
}

// The fixture leaves browsing off for dest-1 and the listing reports it off for the default
// folder, yet both can be listed locally.
TEST_F(DestinationCommands, LocalListingsIgnoreTheBrowseSwitch) {
  EXPECT_EQ(call("get_local_destination_children", {{"destinationId", "dest-1"}, {"relativePath", ""}}),
            R"(ok {"destinationId":"dest-1","relativePath":"","entries":[{"name":"2024","relativePath":"2024"},{"name":"Archive","relativePath":"Archive"}],"truncated":false})");
  // An entry's relativePath counts from the destination's root, not from the listed folder: May
  // inside 2024 comes back as 2024/May, ready to be passed in again.
  EXPECT_EQ(call("get_local_destination_children", {{"destinationId", "dest-1"}, {"relativePath", "2024"}}),
            R"(ok {"destinationId":"dest-1","relativePath":"2024","entries":[{"name":"May","relativePath":"2024/May"}],"truncated":false})");
  // Created while the shell is running, so the listing has to read the directory at the time of
  // the call.
  fs::create_directories(receive_ / "Inbox");
  EXPECT_EQ(call("get_local_destination_children", {{"destinationId", "default"}, {"relativePath", ""}}),
            R"(ok {"destinationId":"default","relativePath":"","entries":[{"name":"Inbox","relativePath":"Inbox"}],"truncated":false})");
}

TEST_F(DestinationCommands, ResolutionRefusals) {
  const std::string forgotten =
      "error Pre-transfer checks need attention: The selected destination was forgotten on the receiving device. Choose another destination.";
  struct Case {
    std::string destination;
    std::string relative_path;
    std::string expected;
  };
  // "../Photos" would lead back to the approved folder itself, yet it is refused for its form. The
  // check therefore cannot rest only on where the path ends up.
  const Case cases[] = {
      {"gone", "", forgotten},
      {"dest-1", "Missing", "error Pre-transfer checks need attention: The selected destination subfolder no longer exists. Choose another destination."},
      {"dest-1", "../Photos", "error Unsafe relative path: ../Photos"},
  };
  // Both commands must give the same text for the same bad location.
  for (const char *command : {"get_local_destination_children", "select_approved_source"}) {
    for (const auto &c : cases) {
      EXPECT_EQ(call(command, {{"destinationId", c.destination}, {"relativePath", c.relative_path}}), c.expected)
          << command << " " << c.destination << "/" << c.relative_path;
    }
  }
  // Disabled only after the loop, whose dest-1 rows expect the errors of an enabled folder. Of the
  // refusals in this test, only the one for a disabled folder starts with the retryable marker.
  EXPECT_EQ(call("set_approved_destination_enabled", {{"id", "dest-1"}, {"enabled", false}}), "ok null");
  EXPECT_EQ(call("select_approved_source", {{"destinationId", "dest-1"}, {"relativePath", ""}}),
            "error __DIRIRODEVUVORO_RETRYABLE__:The selected destination is temporarily disabled on the receiving device. The transfer will resume after it is enabled.");
  EXPECT_TRUE((*state().source_selection.read())->empty()) << "a refusal leaves the selection alone";
}

TEST_F(DestinationCommands, SelectingAnApprovedFolderReplacesTheSourceSelection) {
  {
    // The inner block releases the lock before the command needs it. Two old paths are stored so
    // that appending to the selection would be told apart from replacing it.
    auto selection = state().source_selection.lock();
    ASSERT_TRUE(selection.ok());
    **selection = {"/somewhere/a", "/somewhere/b"};
  }
  // Canonical, so the comparison also holds where folder_ is reached through a symbolic link.
  auto may = fs::canonical(photos_ / "2024" / "May").string();
  EXPECT_EQ(call("select_approved_source", {{"destinationId", "dest-1"}, {"relativePath", "2024/May"}}),
            "ok " + json::array({may}).dump());
  EXPECT_EQ(**state().source_selection.read(), std::vector<std::string>{may});
}

TEST_F(DestinationCommands, DestinationRequestsAndIncomingTransfers) {
  {
    // The last value of a request is its expiry in Unix seconds. Zero is long past, so denying has
    // to work on an expired request too. The block ends the lock before the commands run.
    auto requests = state().destination_requests.lock();
    ASSERT_TRUE(requests.ok());
    (**requests)["request-1"] = roro::state::DestinationApprovalRequest{"peer-1", "Desk", 0};
  }
  EXPECT_EQ(call("deny_destination_request", {{"requestId", "unknown"}}), "ok null");
  EXPECT_EQ(call("deny_destination_request", {{"requestId", "request-1"}}), "ok null");
  EXPECT_TRUE((*state().destination_requests.read())->empty());

  auto request = [](const std::string &id, const std::string &status) {
    roro::records::IncomingTransferRequest r;
    r.id = id;
    r.status = status;
    return r;
  };
  EXPECT_EQ(call("get_pending_incoming_transfers"), "ok []");
  change_state([&](auto &s) {
    // The approved request stands between two pending ones, so the answer must drop the middle one
    // and keep the order: in-1, then in-3.
    s.incoming_transfer_requests = {request("in-1", "Pending"), request("in-2", "Approved"),
                                    request("in-3", "Pending")};
  });
  auto answer = shell_.call("get_pending_incoming_transfers");
  ASSERT_TRUE(answer.ok());
  json pending = json::parse(*answer);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["id"], "in-1");
  EXPECT_EQ(pending[1]["id"], "in-3");
}

}  // namespace
}  // namespace shell_test
