/*
 * Checks the commands that list, probe, forget and mark NAS destinations. Two kinds are covered:
 * mounted folders, saved with an id, name and path, and paired devices marked as receivers, kept
 * as a set of peer ids. Tests save real directories under a temporary folder, call a command, and
 * then look at the answer, the selected destination, the persisted state and the disk. Refused
 * calls are followed by a check that the earlier state still stands.
 */
#include <gtest/gtest.h>

#include "destinations/nas.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using nlohmann::json;

// Adds a helper that creates and saves a real folder, and one that counts what lies in it, so
// tests can see whether a command left files behind.
class NasCommands : public StartedShell {
 protected:
  // Saves `folder` as a NAS folder the way adding one does.
  roro::records::MountedNas save_folder(const fs::path &folder, const std::string &name) {
    fs::create_directories(folder);
    auto prepared = roro::destinations::prepare_mounted_nas_folder(folder, name, std::nullopt, app_data_ / "state.json");
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.error());
    change_state([&](auto &s) { s.mounted_nas.push_back(*prepared); });
    return *prepared;
  }
  std::size_t entries_in(const fs::path &folder) {
    // A default-constructed iterator is the end marker, so this counts direct children and does
    // not descend into subfolders.
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  }
};

TEST_F(NasCommands, NothingSavedListsTwoEmptyLists) {
  EXPECT_EQ(call("get_nas_connections"), R"(ok {"mountedFolders":[],"receiverIds":[]})");
}

TEST_F(NasCommands, ListingShowsAvailabilityAndReceivers) {
  auto share = save_folder(folder_.path() / "share", "Share");
  auto gone = save_folder(folder_.path() / "gone", "Old share");
  // fs::remove deletes a directory only if it is empty, so this also relies on saving having left
  // nothing inside. The saved entry stays in the state and must now be listed as unavailable.
  fs::remove(folder_.path() / "gone");
  change_state([](auto &s) { s.nas_receiver_ids = {"peer-1"}; });

  auto answer = shell_.call("get_nas_connections");
  ASSERT_TRUE(answer.ok()) << answer.error();
  json connections = json::parse(*answer);
  ASSERT_EQ(connections["mountedFolders"].size(), 2u);
  // Compares the whole object, so an added or renamed field fails here too.
  EXPECT_EQ(connections["mountedFolders"][0],
            json::parse(R"({"id":")" + share.id + R"(","name":"Share","path":")" + share.path +
                        R"(","available":true,"detail":"Folder found. Write access is checked before copying."})"));
  const json &missing = connections["mountedFolders"][1];
  EXPECT_EQ(missing["available"], false);
  // rfind with position 0 is a starts-with test; the text after the prefix is left open.
  EXPECT_EQ(missing["detail"].get<std::string>().rfind("Pre-transfer checks need attention: Old share is unavailable: ", 0), 0u)
      << missing["detail"];
  EXPECT_EQ(connections["receiverIds"], json::array({"peer-1"}));
  // The single check must fail with exactly the text that the listing gave as detail.
  EXPECT_EQ(call("check_mounted_nas", {{"id", gone.id}}), "error " + missing["detail"].get<std::string>());
}

TEST_F(NasCommands, CheckProbesWritingAndSelectsOnlyWhenAsked) {
  auto share = save_folder(folder_.path() / "share", "Share");
  const std::string verified = R"(ok {"id":")" + share.id + R"(","name":"Share","path":")" + share.path +
                               R"(","available":true,"detail":"Write access verified. Ready for a verified copy."})";
  EXPECT_EQ(call("check_mounted_nas", {{"id", share.id}}), verified);
  // A check without "select" leaves the selection unset; the same check with it stores the
  // folder's path.
  EXPECT_EQ(**state().destination_selection.read(), std::nullopt);
  EXPECT_EQ(call("check_mounted_nas", {{"id", share.id}, {"select", true}}), verified);
  EXPECT_EQ(**state().destination_selection.read(), share.path);
  EXPECT_EQ(entries_in(share.path), 0u) << "the probe file is gone";

  // A failed check must not touch the selection, even with "select" set: the earlier share stays
  // chosen.
  EXPECT_EQ(call("check_mounted_nas", {{"id", "removed"}, {"select", true}}),
            "error This saved NAS folder was removed. Add it again from Connections.");
  EXPECT_EQ(**state().destination_selection.read(), share.path);
}

TEST_F(NasCommands, ForgettingAFolder) {
  auto share = save_folder(folder_.path() / "share", "Share");
  // Forgetting an unknown id succeeds and removes nothing, so repeating the command does no harm.
  EXPECT_EQ(call("forget_mounted_nas", {{"id", "unknown"}}), "ok null");
  EXPECT_EQ(persisted().mounted_nas.size(), 1u);
  EXPECT_EQ(call("forget_mounted_nas", {{"id", share.id}}), "ok null");
  EXPECT_TRUE(persisted().mounted_nas.empty());
  EXPECT_TRUE(fs::exists(share.path)) << "nothing on the share is touched";
}

TEST_F(NasCommands, MarkingAReceiverMakesItsConnectionSendOnly) {
  auto device = paired("peer-1", "Nas");
  // Starts from permissive values, so that each field the command has to reset shows a visible
  // change.
  device.incoming_policy = roro::records::IncomingPolicy::always_allow;
  device.receive_destination_id = "dest-1";
  device.allow_folder_access = true;
  change_state([&](auto &s) { s.peers = {device}; });

  EXPECT_EQ(call("mark_nas_receiver", {{"id", "stranger"}}), "error That paired device no longer exists");
  EXPECT_TRUE(persisted().nas_receiver_ids.empty());
  EXPECT_EQ(call("mark_nas_receiver", {{"id", "peer-1"}}), "ok null");
  // The second call must give the same answer and leave a single id in the set.
  EXPECT_EQ(call("mark_nas_receiver", {{"id", "peer-1"}}), "ok null");
  auto after = persisted();
  EXPECT_EQ(after.nas_receiver_ids, std::set<std::string>{"peer-1"});
  EXPECT_EQ(after.peers[0].connection_mode, roro::records::ConnectionMode::send_only);
  EXPECT_EQ(after.peers[0].incoming_policy, roro::records::IncomingPolicy::block);
  EXPECT_EQ(after.peers[0].receive_destination_id, std::nullopt);
  EXPECT_FALSE(after.peers[0].allow_folder_access);
  // Parses the file on disk again, which proves that the ids were written and survive a reload,
  // not just that memory holds them.
  auto reloaded = roro::state::read_state_document(read_file(app_data_ / "state.json"));
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(reloaded->nas_receiver_ids, std::set<std::string>{"peer-1"});
}

}  // namespace
}  // namespace shell_test
