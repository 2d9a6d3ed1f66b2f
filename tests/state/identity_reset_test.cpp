/*
 * Exercises the two changes a user can make to the device identity, resetting it and renaming it,
 * on a state loaded from a temporary folder. The fixture fills that state with peers, schedules
 * and pairing data, and the tests then compare three places that must agree afterwards: the state
 * in memory, the saved state.json and the credential store. For the failure cases a helper holds
 * the save back, lets another writer change the state, and then makes the save fail, which shows
 * what the undo puts back and what it leaves alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "state/identity_reset.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"
#include "state_fixture.hpp"
#include "support/wait_until.hpp"

namespace state_test {
namespace {

using namespace std::chrono_literals;

const std::string kMissing =
    "This device's Rorozavari keyring credential is missing. Network sharing is disabled until you restore "
    "it or reset this device identity and pair again.";

class IdentityChange : public ::testing::Test {
 protected:
  // The filled document keeps the id and public key that the load produced, so it still belongs to
  // the credential in the store. One nearby device and one pending pairing go in as well, since a
  // reset that clears them could not be told from one that does nothing if they started empty.
  void SetUp() override {
    ASSERT_TRUE(loaded_.state);
    old_id_ = snapshot(state_).device_id;
    PersistedState document = full_state();
    document.device_id = old_id_;
    document.public_key = snapshot(state_).public_key;
    document.display_name = "Old name";
    auto persisted = state_.persisted.lock();
    **persisted = document;
    auto nearby = state_.presence.discovery.nearby.lock();
    (*nearby)->emplace("n", records::DiscoveredDevice{});
    auto pending = state_.presence.pairing.pending.lock();
    (*pending)->emplace("p", PendingPairing{});
  }

  bool has_credential(const std::string &account) {
    return loaded_.store->read(kApplicationIdentifier, account).ok();
  }

  // Runs `change` while the save it starts waits at the persistence gate; `meanwhile` plays another
  // writer, and the save then fails because the state file cannot be copied to its backup.
  template <class Change, class Reached, class Meanwhile>
  auto with_failing_save(Change change, Reached reached, Meanwhile meanwhile) {
    // The gate has to be taken before the worker starts. Otherwise the save could finish before
    // the other writer had its turn, and nothing would be left to undo.
    auto gate = state_.persistence_gate.lock();
    // An optional lets the result type do without a default constructor. The worker fills it, and
    // it is read after the join, so it needs no lock of its own.
    std::optional<decltype(change())> result;
    std::thread worker([&] { result.emplace(change()); });
    // On a time-out the save is let through all the same, so the test fails instead of hanging.
    EXPECT_TRUE(roro_test::wait_until([&] { return reached(snapshot(state_)); }));
    meanwhile();
    // A directory in place of state.json is what breaks the copy to the backup. The swap has to
    // happen while the gate is still held, or the save could go through with the real file.
    fs::remove(folder_.path() / "state.json");
    fs::create_directory(folder_.path() / "state.json");
    { auto released = std::move(*gate); }
    worker.join();
    return std::move(*result);
  }

  // The order of these members matters: loading needs the folder's path and the clock's address,
  // and the state reference points into the loaded result. Destruction runs the other way, so the
  // folder and the clock outlast the state that uses them.
  TempFolder folder_;
  runtime::TestClock clock_;
  LoadedState loaded_ = load_in(folder_.path(), nullptr, &clock_);
  KestrelState &state_ = *loaded_.state;
  std::string old_id_;
};

TEST_F(IdentityChange, ResetNeedsTheExactConfirmationAndSharingOff) {
  // The word is compared as typed, with no trimming and no change of case, so a stray space or
  // line feed is enough to refuse it.
  for (const char *typed : {"reset", " RESET", "RESET ", "", "RESET\n"}) {
    EXPECT_EQ(reset_identity_and_pairings(state_, typed).error(),
              "Type RESET to confirm removing every paired device and pending schedule")
        << '"' << typed << '"';
  }
  state_.presence.sharing.enable(60);
  EXPECT_EQ(reset_identity_and_pairings(state_, "RESET").error(),
            "Turn network sharing off before resetting this device identity");
  // A refusal must come before any change: the id, both peers and the credential are still there.
  EXPECT_EQ(snapshot(state_).device_id, old_id_);
  EXPECT_EQ(snapshot(state_).peers.size(), 2u);
  EXPECT_TRUE(has_credential(old_id_));
}

// A session past its expiry is over even before the network service has ended it.
TEST_F(IdentityChange, ResetProceedsOnceTheSharingSessionHasExpiredOrEnded) {
  state_.presence.sharing.enable(60);
  // The session length counts in minutes, and the clock moves by exactly that length, so the
  // instant of expiry already counts as over.
  clock_.advance(std::chrono::minutes(60));
  auto after_expiry = reset_identity_and_pairings(state_, "RESET");
  ASSERT_TRUE(after_expiry.ok()) << after_expiry.error();
  // This time the clock stands still and the session is ended outright, which covers the other way
  // out of sharing.
  state_.presence.sharing.enable(60);
  state_.presence.sharing.end("off");
  EXPECT_TRUE(reset_identity_and_pairings(state_, "RESET").ok());
}

TEST_F(IdentityChange, ResetStartsOverAndRestoresTheNetworkAfterALostCredential) {
  {
    // The status is set in memory while the credential itself stays in the store, so the test can
    // also see the reset remove the old entry. The inner block releases the lock before the state
    // is used again.
    auto status = state_.identity_status.lock();
    **status = kMissing;
  }
  const auto before = snapshot(state_);
  auto identity = reset_identity_and_pairings(state_, "RESET");
  ASSERT_TRUE(identity.ok()) << identity.error();

  // Reading the file back, rather than the state in memory, proves that the new identity was
  // saved.
  const PersistedState after = read_state_document(read_file(folder_.path() / "state.json")).value();
  EXPECT_NE(after.device_id, old_id_);
  EXPECT_EQ(after.device_id, identity->id);
  EXPECT_EQ(after.public_key, platform::base64_encode(identity->public_key));
  EXPECT_TRUE(after.peers.empty() && after.schedules.empty() && after.incoming_transfer_requests.empty());
  EXPECT_TRUE(after.acknowledged_cancellations.empty() && after.incoming_cancellations.empty());
  // History, name, mounts and folders belong to the user and not to the old identity, so they
  // outlive the reset.
  EXPECT_EQ(after.history, before.history);
  EXPECT_EQ(after.display_name, "Old name");
  EXPECT_EQ(after.mounted_nas, before.mounted_nas);
  EXPECT_EQ(after.receive_folder, before.receive_folder);
  // Both approved folders stay approved; what goes is the list of devices allowed to use them.
  ASSERT_EQ(after.approved_destinations.size(), 2u);
  EXPECT_EQ(after.approved_destinations[0].path, "/srv/inbox");
  // No forgotten device keeps folder access or its NAS mark for when it pairs again.
  EXPECT_TRUE(after.approved_destinations[0].allowed_peer_ids.empty());
  EXPECT_TRUE(after.nas_receiver_ids.empty());

  EXPECT_FALSE(identity_status_error(state_)->has_value());
  auto usable = require_device_identity(state_);
  ASSERT_TRUE(usable.ok()) << usable.error();
  EXPECT_EQ(usable->id, identity->id);
  // Nearby devices and pending pairings are not part of the saved document, so they are checked in
  // the running state.
  EXPECT_TRUE(state_.presence.discovery.nearby.read().value()->empty());
  EXPECT_TRUE(state_.presence.pairing.pending.read().value()->empty());
  EXPECT_TRUE(has_credential(identity->id));
  EXPECT_FALSE(has_credential(old_id_));
  EXPECT_EQ(find_enabled_device_by_id_and_key(after.peers, "peer-a", platform::Bytes(32, 0)), nullptr);
}

// Only what the reset changed goes back; what another writer did in the meantime stays.
TEST_F(IdentityChange, FailedResetSaveUndoesOnlyItsOwnChanges) {
  const auto before = snapshot(state_);
  // A failed reset returns no identity, so the replacement id is caught while it is briefly
  // visible in memory. The last check needs it to look up the replacement's credential.
  std::string new_id;
  auto result = with_failing_save([&] { return reset_identity_and_pairings(state_, "RESET"); },
                                  [&](const PersistedState &now) {
                                    new_id = now.device_id;
                                    return new_id != old_id_;
                                  },
                                  [&] {
                                    auto persisted = state_.persisted.lock();
                                    (*persisted)->keep_awake = false;
                                    (*persisted)->peers.push_back(paired_device("peer-new"));
                                    (*persisted)->schedules.push_back(schedule_row("sched-new", "Waiting"));
                                  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Could not preserve the current state: Is a directory (os error 21)");

  const PersistedState now = snapshot(state_);
  EXPECT_EQ(now.device_id, old_id_);
  EXPECT_EQ(now.public_key, before.public_key);
  EXPECT_FALSE(now.keep_awake) << "the other writer's change survives";
  // Two restored peers come first and the one added meanwhile follows at index 2. Putting the old
  // list back whole would lose it, and the schedules follow the same rule.
  ASSERT_EQ(now.peers.size(), 3u);
  EXPECT_EQ(now.peers[0], before.peers[0]);
  EXPECT_EQ(now.peers[2].id, "peer-new");
  ASSERT_EQ(now.schedules.size(), 3u);
  EXPECT_EQ(now.schedules[2].id, "sched-new");
  EXPECT_EQ(now.incoming_transfer_requests, before.incoming_transfer_requests);
  EXPECT_EQ(now.acknowledged_cancellations, before.acknowledged_cancellations);
  EXPECT_EQ(now.approved_destinations, before.approved_destinations);
  EXPECT_EQ(now.nas_receiver_ids, before.nas_receiver_ids);
  // The undo also covers the identity held in memory, and the nearby list still has its entry.
  EXPECT_EQ(state_.identity.read().value()->id, old_id_);
  EXPECT_FALSE(state_.presence.discovery.nearby.read().value()->empty());
  EXPECT_TRUE(has_credential(old_id_));
  EXPECT_FALSE(has_credential(new_id)) << "the unused replacement key is removed again";
}

TEST_F(IdentityChange, DeviceNamesAreNormalisedAndBounded) {
  // This letter takes two bytes in UTF-8, so 48 of them make 96 bytes. Accepting that name shows
  // that the limit counts characters and not bytes.
  const std::string e_acute = "\xC3\xA9";
  std::string accented_48;
  for (int i = 0; i < 48; ++i) accented_48 += e_acute;
  struct Case {
    std::string requested;
    std::string stored;  // empty: refused with `error`
    std::string error;
  };
  // Runs of white space become one space and the ends are trimmed, so the first name shrinks to
  // "Desk Mac". A name with nothing else in it counts as empty.
  const Case cases[] = {
      {"  Desk \t  Mac\n ", "Desk Mac", ""},
      {"Desk\xC2\xA0" "Mac\xE2\x80\x83Mini", "Desk Mac Mini", ""},  // no-break and em spaces
      {std::string(48, 'x'), std::string(48, 'x'), ""},
      {accented_48, accented_48, ""},
      {std::string(49, 'x'), "", "Device names can be up to 48 characters"},
      {accented_48 + e_acute, "", "Device names can be up to 48 characters"},
      {" \t \n", "", "Enter a name for this device"},
  };
  for (const auto &item : cases) {
    SCOPED_TRACE(item.requested);
    auto identity = store_device_name(state_, item.requested);
    if (item.stored.empty()) {
      EXPECT_EQ(identity.error(), item.error);
      continue;
    }
    ASSERT_TRUE(identity.ok()) << identity.error();
    EXPECT_EQ(identity->display_name, item.stored);
    const PersistedState saved = read_state_document(read_file(folder_.path() / "state.json")).value();
    EXPECT_EQ(saved.display_name, item.stored);
    EXPECT_TRUE(saved.device_name_configured);
  }
}

TEST_F(IdentityChange, RenameReachesAnOpenPairingCodeAndAnswersWithTheIdentityStatus) {
  {
    // Both locks end with this block. The rename below touches the same pairing code and status.
    auto code = state_.presence.pairing.open_code.lock();
    **code = records::PairingCode{"123456", 0, "Old name", "ABC-DEF"};
    auto status = state_.identity_status.lock();
    **status = kMissing;
  }
  // An error here does not mean the rename failed. The name is stored first, and the answer is
  // then the identity status, because no usable identity can be handed out.
  EXPECT_EQ(store_device_name(state_, "New  name").error(), kMissing);
  EXPECT_EQ(snapshot(state_).display_name, "New name");
  EXPECT_EQ(state_.identity.read().value()->display_name, "New name");
  EXPECT_EQ(state_.presence.pairing.open_code.read().value()->value().display_name, "New name");
}

TEST_F(IdentityChange, FailedRenameSaveUndoesOnlyTheName) {
  {
    // A rename sets this flag, so it starts as false here to show that the undo restores it along
    // with the name.
    auto persisted = state_.persisted.lock();
    (*persisted)->device_name_configured = false;
  }
  auto result = with_failing_save([&] { return store_device_name(state_, "Fresh"); },
                                  [](const PersistedState &now) { return now.display_name == "Fresh"; },
                                  [&] {
                                    auto persisted = state_.persisted.lock();
                                    (*persisted)->keep_awake = false;
                                  });
  ASSERT_FALSE(result.ok());
  const PersistedState now = snapshot(state_);
  EXPECT_EQ(now.display_name, "Old name");
  EXPECT_FALSE(now.device_name_configured);
  EXPECT_FALSE(now.keep_awake);
  // The identity in memory still has its name from the load, since the set-up put "Old name" in
  // the document alone. The undo therefore has to give each place its own earlier value and not
  // copy one to the other.
  EXPECT_EQ(state_.identity.read().value()->display_name, "test-host");
}

}  // namespace
}  // namespace state_test
