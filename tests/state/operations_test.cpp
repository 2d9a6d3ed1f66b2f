/*
 * Applies changes to a loaded state and checks three effects: what was written to state.json,
 * whether a schedule wakeup shows that a save took place, and whether the sessions of a device had
 * connection_disabled raised. The fixture puts a full document in memory, the operation under test
 * changes and saves it, and the test reads the file back. Locks are poisoned in some tests to see
 * which error comes out and what is still saved. The last tests call the pruning, id scoping and
 * clock functions directly, without files.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "state/history_writer.hpp"
#include "state/operations.hpp"
#include "state/state_file.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace {

using records::ConnectionMode;
using records::IncomingPolicy;
using namespace std::chrono_literals;

class StateOperations : public ::testing::Test {
 protected:
  // Replaces the document in memory but keeps the device id and public key of the load, so they
  // still fit the stored identity. Nothing is written here: the file shows this document once an
  // operation has saved it.
  void SetUp() override {
    ASSERT_TRUE(loaded_.state);
    PersistedState document = full_state();
    document.device_id = snapshot(state_).device_id;
    document.public_key = snapshot(state_).public_key;
    auto persisted = state_.persisted.lock();
    **persisted = document;
  }
  // Reads the file rather than the memory, so a change that was made but not saved is noticed. On
  // a parse error it records a failure and returns an empty state, which lets the test go on.
  PersistedState on_disk() {
    auto read = read_state_document(read_file(folder_.path() / "state.json"));
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : PersistedState{};
  }
  // Takes wakeups until none is pending, so that an earlier save cannot be mistaken for the one
  // under test.
  void drain_wakeup() { while (state_.schedule_wakeup.wait_for(0ms)) {} }
  // A save leaves a wakeup behind, so a pending one means that something was saved since the
  // drain. Asking consumes it: a second call without a new save returns false.
  bool saved_since_drain() { return state_.schedule_wakeup.wait_for(0ms); }

  // The order of these members matters: the state is loaded from the folder, and the reference is
  // bound to the loaded state.
  TempFolder folder_;
  LoadedState loaded_ = load_in(folder_.path());
  KestrelState &state_ = *loaded_.state;
};

records::TransferRecord record_with(std::string id, std::string job, std::uint64_t bytes, std::uint64_t files,
                                    records::ReuseStats reused) {
  records::TransferRecord record;
  record.record_id = std::move(id);
  record.job_id = std::move(job);
  record.bytes_transferred = bytes;
  record.files_transferred = files;
  record.reused = reused;
  return record;
}

TEST_F(StateOperations, HistoryKeepsItsWindowAndFillsIdsAndReuse) {
  {
    // This block ends before add_history_record is called, because that function takes the same
    // lock.
    auto persisted = state_.persisted.lock();
    (*persisted)->history.assign(499, record_with("old", "j", 0, 0, {}));
    (*persisted)->history.back().record_id = "oldest";
    (*persisted)->schedules[0].reused = {500, 5};  // row "sched-1"
  }
  // The new record is number 500, so "oldest" just stays. Its own reuse is zero, so it takes {500,
  // 5} from the row "sched-1", cut to its 300 bytes and 2 files.
  ASSERT_TRUE(add_history_record(state_, record_with("", "sched-1", 300, 2, {})).ok());
  PersistedState saved = on_disk();
  ASSERT_EQ(saved.history.size(), 500u);
  EXPECT_EQ(saved.history.back().record_id, "oldest");
  EXPECT_EQ(saved.history.front().record_id.size(), 36u);
  EXPECT_EQ(saved.history.front().reused, (records::ReuseStats{300, 2})) << "row's reuse clamped to the record";

  struct Case {
    const char *name;
    records::TransferRecord record;
    records::ReuseStats expected;
  };
  // Bytes and files are limited separately: {400, 3} on a record of 100 bytes and 9 files becomes
  // {100, 3}. A record that brings its own reuse does not look at the row, so {10, 1} stays
  // although the row says {500, 5}.
  const Case cases[] = {
      {"own reuse wins over the row's", record_with("a", "sched-1", 900, 9, {10, 1}), {10, 1}},
      {"no matching row keeps zero", record_with("b", "unknown", 900, 9, {40, 0}), {40, 0}},
      {"reused bytes above the transfer", record_with("c", "unknown", 100, 9, {400, 3}), {100, 3}},
  };
  for (const auto &item : cases) {
    ASSERT_TRUE(add_history_record(state_, item.record).ok());
    saved = on_disk();
    // Records go in at the front and the window is full, so each of these adds pushes one out at
    // the back, the first of them "oldest".
    EXPECT_EQ(saved.history.size(), 500u) << item.name;
    EXPECT_EQ(saved.history.front().record_id, item.record.record_id) << item.name;
    EXPECT_EQ(saved.history.front().reused, item.expected) << item.name;
  }
  EXPECT_NE(saved.history.back().record_id, "oldest") << "the oldest record dropped off";
}

TEST_F(StateOperations, DeviceConnectionSettingsAreValidatedAndApplied) {
  {
    // With peer-a allowed on "dest-2", its being disabled is the one reason left to refuse it.
    // "dest-3" is refused because it lists peer-b alone.
    auto persisted = state_.persisted.lock();
    (*persisted)->approved_destinations[1].allowed_peer_ids = {"peer-a"};  // "dest-2" is disabled
    (*persisted)->approved_destinations.push_back({"dest-3", "B only", "/srv/b", true, {"peer-b"}, false, 1});
  }
  struct Case {
    const char *name;
    std::string device;
    ConnectionMode mode;
    IncomingPolicy policy;
    std::optional<std::string> folder;
    bool access;
    std::string error;  // empty: accepted
    IncomingPolicy stored_policy;
    std::optional<std::string> stored_folder;
    bool stored_access;
  };
  // Refused rows leave out the stored values, which the loop does not read for them. In the
  // send-only row "dest-1" passes the check and is then dropped, along with the policy and the
  // access asked for. The row with "nobody" and "gone" has two errors, and the one about the
  // folder wins.
  const Case cases[] = {
      {"send-only overrides the rest", "peer-a", ConnectionMode::send_only, IncomingPolicy::always_allow, "dest-1",
       true, "", IncomingPolicy::block, std::nullopt, false},
      {"approved folder", "peer-a", ConnectionMode::both, IncomingPolicy::always_allow, "dest-1", true, "",
       IncomingPolicy::always_allow, "dest-1", true},
      {"\"default\" clears the folder", "peer-a", ConnectionMode::both, IncomingPolicy::ask_every_time, "default",
       false, "", IncomingPolicy::ask_every_time, std::nullopt, false},
      {"empty clears the folder", "peer-a", ConnectionMode::receive_only, IncomingPolicy::block, "", true, "",
       IncomingPolicy::block, std::nullopt, true},
      {"disabled folder", "peer-a", ConnectionMode::both, IncomingPolicy::always_allow, "dest-2", true,
       "That receiving folder is not available to this device"},
      {"folder of other devices", "peer-a", ConnectionMode::both, IncomingPolicy::always_allow, "dest-3", true,
       "That receiving folder is not available to this device"},
      {"unknown folder", "peer-a", ConnectionMode::both, IncomingPolicy::always_allow, "gone", true,
       "That receiving folder is no longer approved"},
      {"folder checked before the device", "nobody", ConnectionMode::send_only, IncomingPolicy::block, "gone",
       true, "That receiving folder is no longer approved"},
      {"unknown device", "nobody", ConnectionMode::both, IncomingPolicy::block, std::nullopt, true,
       "That paired device no longer exists"},
  };
  for (const auto &item : cases) {
    SCOPED_TRACE(item.name);
    // A new session per case, since an accepted change raises its flag for good. The case name
    // serves as a distinct job id.
    auto session = state_.transfer_sessions.register_session("peer-a", item.name);
    ASSERT_TRUE(session.ok());
    drain_wakeup();
    Status result = update_device_connection(state_, item.device, item.mode, item.policy, item.folder, item.access);
    if (!item.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), item.error);
      // A refused change must leave no trace: no save, and no running transfer interrupted.
      EXPECT_FALSE(saved_since_drain());
      EXPECT_FALSE((*session)->connection_disabled->load());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    const records::PairedDevice device = on_disk().peers[0];
    EXPECT_EQ(device.connection_mode, item.mode);
    EXPECT_EQ(device.incoming_policy, item.stored_policy);
    EXPECT_EQ(device.receive_destination_id, item.stored_folder);
    EXPECT_EQ(device.allow_folder_access, item.stored_access);
    // The flag goes up whatever the new mode is, even for one that allows both directions.
    EXPECT_TRUE((*session)->connection_disabled->load());
  }
}

TEST_F(StateOperations, DisablingRaisesFlagsAndEnablingDoesNot) {
  auto session = state_.transfer_sessions.register_session("peer-b", "job-1");
  // Enabling is tried first because it would prove nothing on a flag that disabling had already
  // raised.
  ASSERT_TRUE(update_device_enabled(state_, "peer-b", true).ok());
  EXPECT_FALSE((*session)->connection_disabled->load());
  ASSERT_TRUE(update_device_enabled(state_, "peer-b", false).ok());
  EXPECT_TRUE((*session)->connection_disabled->load());
  EXPECT_FALSE(on_disk().peers[1].enabled);
  EXPECT_EQ(update_device_enabled(state_, "nobody", false).error(), "That paired device no longer exists");
}

// Disabling or forgetting a device whose connections cannot be told must not look like success;
// the change itself is still kept, so no new connection of the device is accepted.
TEST_F(StateOperations, PoisonedSessionRegistryIsReportedButTheChangeIsSaved) {
  // Only the session lock is poisoned, so the persisted state can still be changed and saved. In
  // the three calls below the error comes from raising the flags, and the file must show the
  // change all the same.
  poison(state_.transfer_sessions.sessions());
  EXPECT_EQ(update_device_enabled(state_, "peer-b", false).error(), "Session lock poisoned");
  EXPECT_FALSE(on_disk().peers[1].enabled);
  EXPECT_EQ(update_device_connection(state_, "peer-b", ConnectionMode::send_only, IncomingPolicy::block,
                                     std::nullopt, false)
                .error(),
            "Session lock poisoned");
  EXPECT_EQ(on_disk().peers[1].connection_mode, ConnectionMode::send_only);
  EXPECT_EQ(remove_paired_device(state_, "peer-b").error(), "Session lock poisoned");
  EXPECT_EQ(on_disk().peers.size(), 1u);
}

// Removal covers the peer itself, its receiver entry and its transfer requests, but not the
// schedules. The session's flag must rise as well, or a running transfer would carry on for a
// device that is gone.
TEST_F(StateOperations, RemovingADeviceDropsItsEntriesAndRaisesItsFlags) {
  auto session = state_.transfer_sessions.register_session("peer-a", "job-1");
  ASSERT_TRUE(remove_paired_device(state_, "peer-a").ok());
  const PersistedState saved = on_disk();
  ASSERT_EQ(saved.peers.size(), 1u);
  EXPECT_EQ(saved.peers[0].id, "peer-b");
  EXPECT_EQ(saved.nas_receiver_ids, (std::set<std::string>{"peer-b"}));
  EXPECT_TRUE(saved.incoming_transfer_requests.empty());
  EXPECT_EQ(saved.schedules, full_state().schedules) << "schedules that name the device stay";
  EXPECT_TRUE((*session)->connection_disabled->load());

  // The first removal has left a wakeup behind; without this drain it would pass for the save
  // checked below.
  drain_wakeup();
  ASSERT_TRUE(remove_paired_device(state_, "nobody").ok());
  EXPECT_TRUE(saved_since_drain()) << "an unknown id still saves";
}

TEST_F(StateOperations, PairingAgainKeepsSettingsOrRefusesAnotherKey) {
  {
    // Switched off here and also in the record passed in, so the enabled flag found afterwards can
    // only have been set by the pairing itself.
    auto persisted = state_.persisted.lock();
    (*persisted)->peers[0].enabled = false;
  }
  auto refreshed = paired_device("peer-a");
  // Of the values set here just the new name may get through. The pairing time and the policy must
  // stay as stored, because pairing again must not reset what was chosen for the device.
  refreshed.display_name = "Renamed";
  refreshed.paired_at = 1;
  refreshed.incoming_policy = IncomingPolicy::block;
  refreshed.enabled = false;
  ASSERT_TRUE(store_paired_device(state_, refreshed).ok());
  PersistedState saved = on_disk();
  ASSERT_EQ(saved.peers.size(), 2u);
  // The refreshed device moves from the front of the list to the end, so peer-a is now at index 1.
  const auto &moved = saved.peers[1];
  EXPECT_EQ(moved.id, "peer-a");
  EXPECT_EQ(moved.display_name, "Renamed");
  EXPECT_TRUE(moved.enabled);
  EXPECT_EQ(moved.paired_at, full_state().peers[0].paired_at);
  EXPECT_EQ(moved.incoming_policy, IncomingPolicy::ask_every_time);
  EXPECT_EQ(moved.receive_destination_id, "dest-1");
  EXPECT_TRUE(moved.allow_folder_access);

  const std::string before = read_file(folder_.path() / "state.json");
  // Same id but another public key. Accepting it would let a different device take over the
  // settings of peer-a, so the call fails and the file keeps its bytes.
  auto impostor = paired_device("peer-a", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=");
  EXPECT_EQ(store_paired_device(state_, impostor).error(),
            "Pairing stopped: device ID peer-a is already pinned to a different cryptographic identity. "
            "Forget the existing device explicitly before pairing a replacement.");
  EXPECT_EQ(read_file(folder_.path() / "state.json"), before);
}

TEST_F(StateOperations, PoisonedStateLockRefusesEveryChange) {
  // Poison belongs to one lock: the six calls below need the persisted state and are refused,
  // while the nearby list has a lock of its own.
  poison(state_.persisted);
  EXPECT_EQ(add_history_record(state_, {}).error(), "State lock poisoned");
  EXPECT_EQ(remove_paired_device(state_, "peer-a").error(), "State lock poisoned");
  EXPECT_EQ(update_device_enabled(state_, "peer-a", false).error(), "State lock poisoned");
  EXPECT_EQ(store_paired_device(state_, paired_device("x")).error(), "State lock poisoned");
  EXPECT_EQ(ensure_incoming_ids_scoped(state_).error(), "State lock poisoned");
  EXPECT_EQ(suspend_incoming_schedules(state_).error(), "State lock poisoned");
  // Other parts keep working.
  EXPECT_TRUE(state_.presence.discovery.nearby.lock().ok());
}

TEST_F(StateOperations, SharingEndTurnsOnlyReceivingIncomingRowsWaitingAndSaves) {
  const std::string off =
      "Network sharing is off. Enable a trusted-network session on both devices; queued progress is kept.";
  struct Row {
    std::string direction, status, status_after;
  };
  // Just the first row is both incoming and running. The others differ from it in status or
  // direction, so each shows that one match alone is not enough.
  const Row rows[] = {
      {"Incoming", "Running", "Waiting"},   {"Incoming", "Scheduled", "Scheduled"},
      {"Incoming", "Completed", "Completed"}, {"Outgoing", "Running", "Running"},
  };
  {
    auto persisted = state_.persisted.lock();
    (*persisted)->schedules.clear();
    for (const auto &row : rows) {
      (*persisted)->schedules.push_back(schedule_row(row.direction + row.status, row.status, row.direction));
      (*persisted)->schedules.back().detail = "before";
    }
  }
  drain_wakeup();
  ASSERT_TRUE(suspend_incoming_schedules(state_).ok());
  const auto saved = on_disk().schedules;
  ASSERT_EQ(saved.size(), std::size(rows));
  for (std::size_t i = 0; i < saved.size(); ++i) {
    SCOPED_TRACE(saved[i].id);
    EXPECT_EQ(saved[i].status, rows[i].status_after);
    // The detail is replaced exactly where the status changed; a row left alone keeps its old
    // text.
    EXPECT_EQ(saved[i].detail, rows[i].status == rows[i].status_after ? "before" : off);
  }
  // Saved even when nothing changes.
  drain_wakeup();
  ASSERT_TRUE(suspend_incoming_schedules(state_).ok());
  EXPECT_TRUE(saved_since_drain());
}

// Later rows count as newer. Of the 510 finished rows the last 500 stay, so done-0 to done-9 go.
// Unfinished incoming rows are limited to 64 per device: "a" has 70 and loses 6, "b" has 4 and
// loses none. The 66 rows without a device form a group of their own and lose 2.
TEST(SchedulePruning, KeepsTheNewestFinishedAndIncomingRowsInOrder) {
  PersistedState state;
  auto &rows = state.schedules;
  // Alternates the two statuses, since both count as finished and share the one limit of 500.
  for (int i = 0; i < 510; ++i) rows.push_back(schedule_row("done-" + std::to_string(i), i % 2 ? "Completed" : "Failed"));
  for (int i = 0; i < 70; ++i) rows.push_back(schedule_row("in-a-" + std::to_string(i), "Waiting", "Incoming", "a"));
  for (int i = 0; i < 3; ++i) rows.push_back(schedule_row("in-b-" + std::to_string(i), "Running", "Incoming", "b"));
  for (int i = 0; i < 66; ++i) rows.push_back(schedule_row("in-x-" + std::to_string(i), "Waiting", "Incoming"));
  rows.push_back(schedule_row("out", "Waiting"));
  rows.push_back(schedule_row("lower-case", "completed", "Incoming", "b"));
  // Put in the oldest place on purpose: an unfinished row that is not incoming has no limit and
  // must survive even there.
  rows.insert(rows.begin(), schedule_row("first-out", "Blocked"));
  prune_schedules(state);

  std::vector<std::string> expected = {"first-out"};
  for (int i = 10; i < 510; ++i) expected.push_back("done-" + std::to_string(i));
  for (int i = 6; i < 70; ++i) expected.push_back("in-a-" + std::to_string(i));
  for (int i = 0; i < 3; ++i) expected.push_back("in-b-" + std::to_string(i));
  for (int i = 2; i < 66; ++i) expected.push_back("in-x-" + std::to_string(i));
  expected.push_back("out");
  expected.push_back("lower-case");  // not finished: counts as an unfinished incoming row of "b"
  std::vector<std::string> kept;
  for (const auto &row : rows) kept.push_back(row.id);
  // Comparing the whole list checks the order too: pruning takes rows out but must not move the
  // others.
  EXPECT_EQ(kept, expected);
}

TEST(IncomingIdScoping, RunsOnceAndRefusesWithoutPartialChanges) {
  PersistedState state = full_state();
  state.incoming_ids_scoped = false;
  // The full state already has two schedules, so these rows land at index 2 and 3.
  state.schedules.push_back(schedule_row("j1", "Waiting", "Incoming", "a"));
  state.schedules.push_back(schedule_row("j2", "Waiting", "Incoming"));  // no device: stays
  ASSERT_TRUE(scope_incoming_ids(state).ok());
  EXPECT_EQ(state.schedules[2].id, *records::scoped_incoming_id("a", "j1"));
  EXPECT_EQ(state.schedules[3].id, "j2");
  const PersistedState once = state;
  // The first call has set incoming_ids_scoped, which turns this one into a no-op. Without that
  // mark the id would be scoped a second time and no longer match the one the job is known by.
  ASSERT_TRUE(scope_incoming_ids(state).ok());
  EXPECT_EQ(state, once);

  PersistedState refused = full_state();
  refused.incoming_ids_scoped = false;
  // An id of 129 characters is refused. The comparison below covers the whole state, so it would
  // also catch ids changed before the bad one was met, or the mark being set in spite of the
  // error.
  refused.incoming_cancellations.insert({"a", std::string(129, 'x')});
  const PersistedState before = refused;
  EXPECT_EQ(scope_incoming_ids(refused).error(), "Invalid incoming transfer ID");
  EXPECT_EQ(refused, before);
}

TEST(WallClock, SecondsBefore1970AreZero) {
  using std::chrono::system_clock;
  // Five seconds before the epoch give 0, not -5.
  EXPECT_EQ(unix_seconds_at(system_clock::time_point{} - 5s), 0);
  // The 999 ms are cut off, not rounded up to the next second.
  EXPECT_EQ(unix_seconds_at(system_clock::time_point{} + 1700000000s + 999ms), 1700000000);
}

}  // namespace
}  // namespace state_test
