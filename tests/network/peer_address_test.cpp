/*
 * Checks how a peer's address is looked up and how a newly seen one is recorded, against an
 * in-memory address book. Lookup prefers the address seen nearby and falls back to the stored one.
 * Recording edits the device list through a callback and then saves, but only if the address
 * changed. The fake book can fail at either step and has a settable time.
 */
#include <gtest/gtest.h>

#include "network/peer_address.hpp"

namespace {

using namespace roro::network;
using roro::Status;
using roro::records::PairedDevice;

struct FakeBook final : PeerAddressBook {
  std::map<std::string, std::string> nearby;
  std::vector<PairedDevice> devices;
  std::optional<std::string> state_poison;
  Status save_result;
  int saves = 0;
  std::int64_t now = 1'700'000'000;

  std::optional<std::string> nearby_address(std::string_view id) override {
    auto found = nearby.find(std::string(id));
    if (found == nearby.end()) return std::nullopt;
    return found->second;
  }
  Status change_paired_devices(const std::function<void(std::vector<PairedDevice> &)> &change) override {
    // Returns before the callback runs, so a poisoned state leaves the devices untouched.
    if (state_poison) return roro::fail(*state_poison);
    change(devices);
    return {};
  }
  Status save() override {
    ++saves;
    return save_result;
  }
  std::int64_t unix_now() override { return now; }
};

PairedDevice device(std::string id, std::string address) {
  PairedDevice d;
  d.id = std::move(id);
  d.address = std::move(address);
  // A small marker value that no test uses as the current time, so a check can tell whether
  // recording updated it.
  d.last_seen = 5;
  return d;
}

TEST(PeerAddresses, TheNearbyAddressWinsOverTheStoredOne) {
  FakeBook book;
  const PairedDevice desk = device("desk", "192.168.1.5:4000");
  EXPECT_EQ(resolve_peer_address(book, desk), "192.168.1.5:4000");
  book.nearby["desk"] = "192.168.1.9:5000";
  EXPECT_EQ(resolve_peer_address(book, desk), "192.168.1.9:5000");
  book.nearby.clear();  // the sharing session ended
  EXPECT_EQ(resolve_peer_address(book, desk), "192.168.1.5:4000");
}

TEST(PeerAddresses, RecordingSavesOnlyAChangedAddress) {
  struct Case {
    const char *name;
    std::string id;
    std::string address;
    int saves;
    std::string stored_address;
    std::int64_t last_seen;
  };
  // An unchanged address still moves `last_seen` from 5 to the current time, but only in memory,
  // without a save. For an unknown id the stored device keeps both values.
  const std::vector<Case> cases = {
      {"same address", "desk", "192.168.1.5:4000", 0, "192.168.1.5:4000", 1'700'000'000},
      {"new address", "desk", "192.168.1.9:4000", 1, "192.168.1.9:4000", 1'700'000'000},
      {"unknown device", "laptop", "10.0.0.1:1", 0, "192.168.1.5:4000", 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new book for each case, so the save count starts at zero.
    FakeBook book;
    book.devices = {device("desk", "192.168.1.5:4000")};
    ASSERT_TRUE(record_peer_address(book, c.id, c.address).ok());
    EXPECT_EQ(book.saves, c.saves);
    EXPECT_EQ(book.devices[0].address, c.stored_address);
    EXPECT_EQ(book.devices[0].last_seen, c.last_seen);
  }
}

TEST(PeerAddresses, FailuresOfTheLockAndTheSave) {
  FakeBook poisoned;
  poisoned.devices = {device("desk", "a:1")};
  poisoned.state_poison = "State lock poisoned";
  auto refused = record_peer_address(poisoned, "desk", "b:2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "State lock poisoned");
  EXPECT_EQ(poisoned.devices[0].address, "a:1");

  FakeBook failing;
  failing.devices = {device("desk", "a:1")};
  failing.save_result = roro::fail("No space left on device (os error 28)");
  failing.now = -20;  // a clock before 1970 records 0
  // The change is applied before the save and is not rolled back when saving fails; the caller
  // gets the save's error while the new address is already in use.
  auto unsaved = record_peer_address(failing, "desk", "b:2");
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error(), "No space left on device (os error 28)");
  EXPECT_EQ(failing.devices[0].address, "b:2") << "the change stays in memory";
  EXPECT_EQ(failing.devices[0].last_seen, 0);
}

}  // namespace
