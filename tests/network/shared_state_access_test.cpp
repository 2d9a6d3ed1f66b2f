/*
 * Runs KestrelSessionState and KestrelPresenceHost against a real KestrelState rather than a mock,
 * so each test checks both the answer a caller gets and what ends up in shared memory or
 * state.json. The fixture builds one state with an enabled and a disabled peer, and each test
 * wraps it in a fresh access object. Values go in on one side and are looked for on the other:
 * written to the shared state and read through the wrapper, or set through the wrapper and read
 * from the state, the file or the recorded events.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "discovery_host_fake.hpp"
#include "network/shared_state_access.hpp"
#include "runtime/clock.hpp"
#include "sessions/fake_session_state.hpp"
#include "state/persisted_state.hpp"
#include "state/state_fixture.hpp"
#include "support/stored_identity.hpp"

namespace {

using namespace roro::network;
using roro::records::PairedDevice;
using roro::sessions::testing::make_identity;
using roro::sessions::testing::paired_record;

// The real shared state, with its state file in a throw-away folder.
class IntegrationSharedStateAccess : public ::testing::Test {
 protected:
  // Peer 0 is the enabled laptop and peer 1 the disabled "old" device, an order the tests rely on
  // when they index peers. The laptop record is also kept as a member, so that tests can compare
  // it with what a lookup returns.
  IntegrationSharedStateAccess() {
    auto me = make_identity("me", "Desk");
    roro::state::DeviceIdentity identity = roro_test::stored_identity(me);
    own_public_key = me.public_key;

    auto document = roro::state::default_persisted_state();
    document.device_id = "me";
    laptop = paired_record(make_identity("laptop", "Laptop"), "192.168.1.5:4000");
    PairedDevice disabled = paired_record(make_identity("old", "Old"), "192.168.1.6:4000");
    disabled.enabled = false;
    document.peers = {laptop, disabled};
    document.incoming_cancellations.insert({"laptop", "incoming-1"});
    shared = std::make_shared<roro::state::KestrelState>(folder.path() / "state.json", roro::state::StateServices{},
                                                         roro::state::LoadedIdentity{identity, std::nullopt},
                                                         std::move(document));
  }

  // Declared before the shared state, so it is destroyed after the fixture has let go of that
  // state, whose file lies in this folder.
  state_test::TempFolder folder;
  roro::runtime::TestClock clock;
  std::shared_ptr<roro::state::KestrelState> shared;
  roro::platform::PublicKey own_public_key{};
  PairedDevice laptop;
};

TEST_F(IntegrationSharedStateAccess, IdentityPortAndTrustedDevices) {
  KestrelSessionState access(shared, clock);
  auto identity = access.require_device_identity();
  ASSERT_TRUE(identity.ok()) << identity.error();
  EXPECT_EQ(identity->public_key, own_public_key);

  // The outer dereference opens the result of the call and the inner optional is the port itself:
  // "no port" is a successful answer, not an error.
  EXPECT_EQ(*access.listen_port(), std::nullopt) << "no sharing session";
  **shared->listen_port.write() = 40000;
  EXPECT_EQ(*access.listen_port(), std::optional<std::uint16_t>(40000));

  // A device is found only when its ID is known, its key matches and it is enabled. The three
  // lookups break none, the second and the third of these conditions in turn.
  EXPECT_EQ(*access.find_enabled_device("laptop", laptop.public_key), std::optional(laptop));
  EXPECT_EQ(*access.find_enabled_device("laptop", "another key"), std::nullopt);
  // The key is taken from the stored record, so it is right and only the enabled flag can be the
  // reason for finding nothing.
  EXPECT_EQ(*access.find_enabled_device("old", shared->persisted.read().value()->peers[1].public_key), std::nullopt);
}

TEST_F(IntegrationSharedStateAccess, AddressesAreResolvedAndRecordedInTheStateFile) {
  KestrelSessionState access(shared, clock);
  // With nothing discovered nearby the address saved in the record is used. Once discovery holds
  // an entry for the same ID, that one wins: port 4000 gives way to port 5000 below.
  EXPECT_EQ(access.resolve_peer_address(laptop), "192.168.1.5:4000");
  roro::records::DiscoveredDevice nearby;
  nearby.address = "192.168.1.9:5000";
  (**shared->presence.discovery.nearby.write())["laptop"] = nearby;
  EXPECT_EQ(access.resolve_peer_address(laptop), "192.168.1.9:5000");

  const auto file = folder.path() / "state.json";
  ASSERT_TRUE(access.record_peer_address("laptop", "192.168.1.9:5000").ok());
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_NE(state_test::read_file(file).find("192.168.1.9:5000"), std::string::npos);

  // Removing the file makes a second save visible: if the unchanged address were written again,
  // the file would come back.
  std::filesystem::remove(file);
  ASSERT_TRUE(access.record_peer_address("laptop", "192.168.1.9:5000").ok());
  EXPECT_FALSE(std::filesystem::exists(file)) << "the same address is not saved again";
}

TEST_F(IntegrationSharedStateAccess, PresenceHostWorksOnTheSharedParts) {
  auto events = std::make_shared<roro::network::testing::FakeEvents>();
  std::vector<bool> keep_awake;
  // The callback stands in for the real keep-awake switch and records each request in order, so a
  // repeated or swapped call would show in the comparison further down.
  KestrelPresenceHost host(shared, events, [&](bool active) { keep_awake.push_back(active); });

  ASSERT_TRUE(host.set_listen_port(41000).ok());
  EXPECT_EQ(**shared->listen_port.read(), 41000);
  // An absent port is kept in the shared state as 0, which the session side reads back as no port.
  ASSERT_TRUE(host.set_listen_port(std::nullopt).ok());
  EXPECT_EQ(**shared->listen_port.read(), 0);

  // Same ID and name as the stored laptop but another identity. Pairing must refuse it and not
  // quietly replace the pinned key.
  PairedDevice impostor = paired_record(make_identity("laptop", "Laptop"), "192.168.1.7:4000");
  auto refused = host.store_paired_device(impostor);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Pairing stopped: device ID laptop is already pinned to a different cryptographic identity. Forget the "
            "existing device explicitly before pairing a replacement.");
  PairedDevice tablet = paired_record(make_identity("tablet", "Tablet"), "192.168.1.8:4000");
  ASSERT_TRUE(host.store_paired_device(tablet).ok());
  auto devices = host.paired_devices();
  ASSERT_TRUE(devices.ok());
  // Laptop, old and tablet: the refused record left nothing behind, the disabled device is still
  // listed, and the new one was added at the end.
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ(devices->back().id, "tablet");
  EXPECT_NE(state_test::read_file(folder.path() / "state.json").find("\"tablet\""), std::string::npos);

  host.set_keep_awake_sharing_active(true);
  host.set_keep_awake_sharing_active(false);
  EXPECT_EQ(keep_awake, (std::vector<bool>{true, false}));
  // Uses up wake-ups that are already pending. Without this, the check after wake_schedule_runner
  // could pass on an older signal.
  while (shared->schedule_wakeup.wait_for(std::chrono::milliseconds(0))) {
  }
  host.wake_schedule_runner();
  EXPECT_TRUE(shared->schedule_wakeup.wait_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(host.pairing_context().pairing.pending.read().ok());
  // Addresses are compared, not values: the context must refer to the shared object itself,
  // because a copy would miss later changes.
  EXPECT_EQ(&host.pairing_context().sharing, &shared->presence.sharing);
}

TEST_F(IntegrationSharedStateAccess, SharingEndSuspendsReceivingRowsAndTellsThePage) {
  auto events = std::make_shared<roro::network::testing::FakeEvents>();
  // No keep-awake callback is given, as nothing in this test switches keep-awake.
  KestrelPresenceHost host(shared, events, nullptr);
  roro::records::ScheduledTransfer row;
  row.id = "incoming-1";
  row.direction = "Incoming";
  row.status = "Running";
  (*shared->persisted.write())->schedules = {row};

  ASSERT_TRUE(host.suspend_incoming_schedules().ok());
  auto stored = shared->persisted.read().value()->schedules;
  EXPECT_EQ(stored.at(0).status, "Waiting");
  EXPECT_EQ(stored.at(0).detail, roro::safety::kSharingOff);
  EXPECT_NE(state_test::read_file(folder.path() / "state.json").find("Waiting"), std::string::npos);
  EXPECT_EQ(events->names(), std::vector<std::string>{"schedules-changed"});

  // A poisoned lock makes the next access fail. The event count must stay at the 1 from the
  // successful call, since the page should hear only of changes that took place.
  state_test::poison(shared->persisted);
  EXPECT_EQ(host.suspend_incoming_schedules().error(), "State lock poisoned");
  EXPECT_EQ(events->count("schedules-changed"), 1u) << "nothing to tell after a failure";
}

}  // namespace
