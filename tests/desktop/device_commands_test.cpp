/*
 * Covers the commands for this device's identity and name, its paired devices, pending pairings
 * and network sharing. Each test seeds state directly, calls commands by name and then checks the
 * answer, the persisted state and the recorded events. Events are part of what is pinned:
 * renaming, resetting and configuring a connection announce "devices-changed", while enabling or
 * forgetting a device announces nothing.
 */
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using nlohmann::json;
using roro::records::ConnectionMode;
using roro::records::IncomingPolicy;

class DeviceCommands : public StartedShell {
 protected:
  // For calls that must succeed. A refusal is recorded as a test failure with its sentence, and a
  // null value is returned so that the error text is not parsed as JSON.
  json answer(std::string_view name, json args = json::object()) {
    auto result = shell_.call(name, std::move(args));
    EXPECT_TRUE(result.ok()) << name << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? json::parse(*result) : json();
  }
};

TEST_F(DeviceCommands, DeviceInfoDescribesThisDevice) {
  json info = answer("get_device_info");
  EXPECT_EQ(info["id"], persisted().device_id);
  EXPECT_EQ(info["displayName"], "test-host");
  // The host's name is reported while no name has been chosen; a successful set_device_name turns
  // this to true.
  EXPECT_EQ(info["nameConfigured"], false);
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["listenPort"], 0);
  EXPECT_EQ(info["fingerprint"].get<std::string>().size(), 29u);  // 10 hex pairs and 9 colons
  EXPECT_EQ(call("get_identity_error"), "ok null");
}

TEST_F(DeviceCommands, SetDeviceNameNormalisesItsWordsAndTellsThePage) {
  struct Case {
    std::string name;
    std::string expected;  // the stored name, or the sentence
  };
  // Runs of spaces and tabs shrink to one space and the ends are trimmed before the length is
  // checked. The last row is 50 characters as typed but 1 + 1 + 46 = 48 once normalised, so it
  // just fits, while 49 letters do not.
  const Case cases[] = {
      {"  Study \t  laptop  ", "ok Study laptop"},
      {"   ", "error Enter a name for this device"},
      {std::string(49, 'n'), "error Device names can be up to 48 characters"},
      {"a   " + std::string(46, 'b'), "ok a " + std::string(46, 'b')},
  };
  for (const auto &c : cases) {
    // Events pile up over the cases, so a refusal is measured against the count taken just before
    // its own call.
    auto events_before = shell_.events()->events().size();
    auto result = shell_.call("set_device_name", {{"name", c.name}});
    std::string got = result ? "ok " + json::parse(*result)["displayName"].get<std::string>()
                             : "error " + result.error();
    EXPECT_EQ(got, c.expected) << c.name;
    if (result) {
      EXPECT_EQ(json::parse(*result)["nameConfigured"], true);
      // Skips the three characters of "ok " to leave the bare name.
      EXPECT_EQ(persisted().display_name, c.expected.substr(3));
      EXPECT_EQ(shell_.events()->events().back(), (roro::desktop::EmittedEvent{"devices-changed", nullptr}));
    } else {
      EXPECT_EQ(shell_.events()->events().size(), events_before) << "no event on a refusal";
    }
  }
}

// The confirmation is compared as typed, with no trimming or change of case, unlike a device name.
TEST_F(DeviceCommands, ResetIdentityNeedsTheExactWordAndForgetsPairings) {
  change_state([](auto &s) { s.peers.push_back(paired("peer-1", "Desk")); });
  std::string old_id = persisted().device_id;
  for (const char *word : {"reset", " RESET", "RESET "}) {
    EXPECT_EQ(call("reset_device_identity", {{"confirmation", word}}),
              "error Type RESET to confirm removing every paired device and pending schedule");
  }
  // Checked before the successful reset, so the single event found at the end must belong to that
  // reset.
  EXPECT_TRUE(event_names().empty());
  json info = answer("reset_device_identity", {{"confirmation", "RESET"}});
  EXPECT_NE(info["id"], old_id);
  EXPECT_EQ(info["id"], persisted().device_id);
  EXPECT_TRUE(persisted().peers.empty());
  EXPECT_EQ(event_names(), std::vector<std::string>{"devices-changed"});
}

TEST_F(DeviceCommands, LocalAddressesCarryTheClosedListenPort) {
  json addresses = answer("get_local_addresses");
  ASSERT_TRUE(addresses.is_array());
  // An empty list passes, which lets the test run on a machine that has no address besides
  // loopback.
  for (const auto &address : addresses) {
    std::string text = address.get<std::string>();
    // The port is 0 because nothing is listening, so the last two characters must be ":0"; a port
    // such as 10 would end in "10" and fail.
    EXPECT_EQ(text.substr(text.size() - 2), ":0") << text;
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test that keeps loopback addresses out.
    EXPECT_NE(text.rfind("127.", 0), 0u) << text;
  }
}

TEST_F(DeviceCommands, EnablingAndDisablingADevice) {
  change_state([](auto &s) { s.peers = {paired("peer-1", "Desk"), paired("peer-2", "Nas")}; });
  // Targets the second peer and then checks the first as well, to show that the id picks the
  // entry.
  EXPECT_EQ(call("set_device_enabled", {{"id", "peer-2"}, {"enabled", false}}), "ok null");
  EXPECT_FALSE(persisted().peers[1].enabled);
  EXPECT_TRUE(persisted().peers[0].enabled);
  EXPECT_EQ(call("set_device_enabled", {{"id", "gone"}, {"enabled", false}}),
            "error That paired device no longer exists");
  EXPECT_EQ(call("set_device_enabled", {{"id", "peer-1"}, {"enabled", "no"}}),
            "error invalid args `enabled` for command `set_device_enabled`: invalid type: string \"no\", expected a boolean");
  EXPECT_TRUE(event_names().empty()) << "the page re-reads the list itself";
  json devices = answer("get_paired_devices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["id"], "peer-2");
  EXPECT_EQ(devices[1]["enabled"], false);
}

TEST_F(DeviceCommands, ConfigureDeviceConnection) {
  roro::records::StoredDestination photos;
  photos.id = "dest-1";
  photos.name = "Photos";
  photos.path = (folder_.path() / "Photos").string();
  photos.enabled = true;
  photos.allowed_peer_ids = {"peer-1"};
  change_state([&](auto &s) {
    s.peers = {paired("peer-1", "Desk")};
    s.approved_destinations = {photos};
  });
  // Takes raw JSON for each argument so that the same helper can send valid values, misspelt ones
  // and null.
  auto configure = [&](json mode, json policy, json destination, json access) {
    json args = {{"id", "peer-1"}, {"connectionMode", mode}, {"incomingPolicy", policy},
                 {"allowFolderAccess", access}};
    // A discarded value means the key is left out altogether. Null cannot serve as that marker,
    // since sending null is a case of its own.
    if (!destination.is_discarded()) args["receiveDestinationId"] = destination;
    return call("configure_device_connection", args);
  };
  const json absent = json(json::value_t::discarded);

  // Send-only forces "block", no folder and no folder access, after checking the folder id.
  EXPECT_EQ(configure("send-only", "always-allow", "nope", true), "error That receiving folder is no longer approved");
  EXPECT_EQ(configure("send-only", "always-allow", "dest-1", true), "ok null");
  auto device = persisted().peers[0];
  EXPECT_EQ(device.connection_mode, ConnectionMode::send_only);
  EXPECT_EQ(device.incoming_policy, IncomingPolicy::block);
  EXPECT_EQ(device.receive_destination_id, std::nullopt);
  EXPECT_FALSE(device.allow_folder_access);

  // The values forced by send-only do not stick: once the mode is "both", the policy, folder and
  // access are stored as requested.
  EXPECT_EQ(configure("both", "ask-every-time", "dest-1", true), "ok null");
  device = persisted().peers[0];
  EXPECT_EQ(device.incoming_policy, IncomingPolicy::ask_every_time);
  EXPECT_EQ(device.receive_destination_id, "dest-1");
  EXPECT_TRUE(device.allow_folder_access);
  // Four ways to ask for the default folder, and each is stored as no id. The first pass has to
  // clear dest-1, left by the call above; the later ones show that the other spellings are
  // accepted and not kept as ids.
  for (const json &default_folder : {json("default"), json(""), json(nullptr), absent}) {
    EXPECT_EQ(configure("receive-only", "block", default_folder, false), "ok null");
    EXPECT_EQ(persisted().peers[0].receive_destination_id, std::nullopt) << default_folder.dump();
  }
  // One event for each call that succeeded: send-only, both and the four passes of the loop make
  // six. The refused folder id adds none.
  EXPECT_EQ(event_names(), std::vector<std::string>(6, "devices-changed"));

  // Modes are matched by case, so "Both" is an unknown variant.
  EXPECT_EQ(configure("Both", "block", absent, false),
            "error invalid args `connectionMode` for command `configure_device_connection`: unknown variant `Both`, expected one of `receive-only`, `send-only`, `both`");
  EXPECT_EQ(configure("both", "never", absent, false),
            "error invalid args `incomingPolicy` for command `configure_device_connection`: unknown variant `never`, expected one of `always-allow`, `ask-every-time`, `block`");
}

TEST_F(DeviceCommands, ForgetDeviceRevokesItsFolderAccessAndRemovesIt) {
  roro::records::StoredDestination shared_folder;
  shared_folder.id = "dest-1";
  shared_folder.name = "Shared";
  shared_folder.enabled = true;
  shared_folder.allowed_peer_ids = {"peer-1", "peer-2"};
  change_state([&](auto &s) {
    s.peers = {paired("peer-1", "Desk"), paired("peer-2", "Nas")};
    s.approved_destinations = {shared_folder};
    // The peer is placed in three lists, the pairings, the folder's allowed ids and the NAS
    // receivers, and forgetting it has to clear all three while leaving peer-2 alone.
    s.nas_receiver_ids = {"peer-1"};
  });
  EXPECT_EQ(call("forget_device", {{"id", "peer-1"}}), "ok null");
  auto after = persisted();
  ASSERT_EQ(after.peers.size(), 1u);
  EXPECT_EQ(after.peers[0].id, "peer-2");
  EXPECT_EQ(after.approved_destinations[0].allowed_peer_ids, std::vector<std::string>{"peer-2"});
  EXPECT_TRUE(after.nas_receiver_ids.empty());
  // An unknown id is already in the wanted state and succeeds, whereas set_device_enabled reports
  // it as an error.
  EXPECT_EQ(call("forget_device", {{"id", "never-paired"}}), "ok null");
  EXPECT_TRUE(event_names().empty());
}

TEST_F(DeviceCommands, SaveFailuresAreAnswered) {
  change_state([](auto &s) { s.peers = {paired("peer-1", "Desk")}; });
  // A directory in place of the state file makes the save fail with the Linux error 21. Unlike
  // removed write permission, this also works when the tests run as root.
  fs::remove(app_data_ / "state.json");
  fs::create_directory(app_data_ / "state.json");
  const std::string cannot_save = "error Could not preserve the current state: Is a directory (os error 21)";
  EXPECT_EQ(call("set_device_enabled", {{"id", "peer-1"}, {"enabled", false}}), cannot_save);
  EXPECT_FALSE(persisted().peers[0].enabled) << "the change stays in memory for the next save";
  // Forgetting goes in two steps, folder access first and the pairing second. The failed save ends
  // the command between them.
  EXPECT_EQ(call("forget_device", {{"id", "peer-1"}}), cannot_save);
  EXPECT_EQ(persisted().peers.size(), 1u) << "the device stays until its folders are saved";
}

TEST_F(DeviceCommands, DiscoveryPairingAndSharingReads) {
  EXPECT_EQ(call("get_discovered_devices"), "ok []");
  {
    // The guard must be gone before reject_pairing runs, hence the inner block.
    auto pending = state().presence.pairing.pending.lock();
    ASSERT_TRUE(pending.ok());
    (**pending)["pending-1"] = roro::state::PendingPairing{paired("peer-9", "Phone"), "123456", 0};
  }
  EXPECT_EQ(call("reject_pairing", {{"pendingId", "unknown"}}), "ok null");
  EXPECT_EQ(call("reject_pairing", {{"pendingId", "pending-1"}}), "ok null");
  EXPECT_TRUE((*state().presence.pairing.pending.read())->empty());
  EXPECT_EQ(call("get_network_status"),
            R"(ok {"enabled":false,"expiresAt":null,"reason":"Sharing starts off. Local copies work without network access."})");
  // Starts sharing on the state itself to get the session back, so the expected text uses the real
  // expiry and does not depend on the clock.
  auto session = state().presence.sharing.enable(60);
  EXPECT_EQ(call("get_network_status"),
            "ok {\"enabled\":true,\"expiresAt\":" + std::to_string(*session.expires_at) +
                ",\"reason\":\"Trusted-network session active. Turn off before joining a public network.\"}");
}

}  // namespace
}  // namespace shell_test
