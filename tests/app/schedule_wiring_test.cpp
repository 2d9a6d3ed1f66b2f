/*
 * Runs one or two complete programs in one process and lets them reach each other over loopback,
 * to check that setup has joined discovery, the schedule runner, the approvals and the transfer
 * channel. An App starts with sharing on; a test then writes paired devices and schedule rows
 * straight into its persisted lists and polls snapshots until the background work shows its
 * result. Where two programs take part, each must hold the other as a paired device before the row
 * is run or announced. The fixture for real transfers adds source files and an inbox, and its
 * subclasses change one receiving rule.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/setup.hpp"
#include "approvals/incoming_approvals.hpp"
#include "network/service.hpp"
#include "network/shared_state_access.hpp"
#include "platform/credentials.hpp"
#include "records/incoming.hpp"
#include "records/status.hpp"
#include "state/state_file.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_until.hpp"

namespace schedule_wiring_test {

using roro::records::PairedDevice;
using roro::records::ScheduledTransfer;
using roro::state::PersistedState;

// A power request that does nothing and never fails, so that transfers in these tests leave the
// machine's power settings alone.
roro::power::AcquirePowerRequest granted_power() {
  struct Granted : roro::power::PowerRequest {};
  return []() -> roro::Result<std::unique_ptr<roro::power::PowerRequest>> {
    return std::unique_ptr<roro::power::PowerRequest>(std::make_unique<Granted>());
  };
}

class SilentAnnouncer final : public roro::network::ServiceAnnouncer {
 public:
  roro::Status register_service(const roro::network::ServiceDescription &) override { return {}; }
  // No receiver is given back, as there is no announcement whose end anyone could wait for.
  std::optional<roro::runtime::OneShotReceiver<bool>> shutdown() override { return std::nullopt; }
};

// Sharing sessions that announce nothing: the devices find each other by their stored addresses.
roro::network::DiscoveryStarter quiet_discovery() {
  return [](roro::network::PresenceHost &, roro::safety::NetworkSharingState &, roro::network::DiscoveryParts &parts,
            std::uint16_t port, std::uint64_t) -> roro::Result<roro::network::DiscoverySession> {
    // The session id is written to the shared parts and repeated in the advert below, so both name
    // the same session. A failed write ends the start of discovery with its error.
    auto id = parts.session_id.write();
    if (!id) return roro::fail(id.error());
    **id = "5d0c2b9e8a7f4e6d9c1b0a2f3e4d5c6b";
    roro::network::DiscoverySession session;
    session.responder = std::make_unique<SilentAnnouncer>();
    // The advert names loopback and the port that sharing passed in. No discovery parts are
    // started, so devices are found through the addresses stored by as_paired().
    session.advert = roro::network::make_advert("5d0c2b9e8a7f4e6d9c1b0a2f3e4d5c6b", {{127, 0, 0, 1}}, {}, port);
    return session;
  };
}

// One started program with sharing on.
struct App {
  // Reports failures by throwing, because the fatal test assertions return from the function and
  // cannot be used in a constructor.
  explicit App(std::string name) {
    roro::state::StateServices services;
    services.credentials = std::make_shared<roro::platform::MemoryCredentialStore>();
    services.host_name = [name] { return roro::Result<std::string>(name); };
    auto steps = roro::app::shared_state_steps(registry, std::move(services), granted_power(), {quiet_discovery(), 2});
    auto folders = roro::app::setup_app(steps, {folder.path(), std::nullopt}, "app.rorozavari.desktop", nullptr);
    if (!folders) throw std::runtime_error(folders.error());
    shared = *registry->services_for("test");
    // Two layers can fail: the outer one is empty when the coroutine was aborted, the inner one
    // holds the error of sharing itself. Once this has passed, the listener's port can be read.
    auto on = shared.program->run_and_wait(roro::network::set_network_sharing(shared.program->sharing_services(), true, 60));
    if (!on || !*on) throw std::runtime_error("sharing did not start");
  }
  // Stops the background work while the members are still alive; the folder, declared first, is
  // removed last.
  ~App() { registry->shutdown(); }

  roro::state::KestrelState &state() { return *shared.state; }
  std::string id() { return (*state().persisted.read())->device_id; }
  // This program's device as another device pins it, reachable at its listener.
  PairedDevice as_paired() {
    roro::network::KestrelSessionState sessions(shared.state, state().clock);
    auto identity = *sessions.require_device_identity();
    // Built from the program's real identity, so the key the other side pins is the one this
    // device will prove in the session.
    PairedDevice device;
    device.id = identity.device_id;
    device.display_name = identity.display_name;
    device.public_key = roro::sessions::pinned_key_text(identity.public_key);
    // Read after the constructor has turned sharing on, so this is the port of the running
    // listener.
    device.address = "127.0.0.1:" + std::to_string(**state().listen_port.read());
    return device;
  }
  template <class F>
  void change(F &&edit) {
    // The lock is held until the edit returns, so several lists can change without the runner
    // seeing them half done. The edit stays in memory; a test that wants it in the state file
    // saves it afterwards.
    edit(**state().persisted.lock());
  }
  // A full copy, taken anew at each call, so a test can look at it without holding the lock.
  // Polling has to call it again to see progress.
  PersistedState snapshot() { return **state().persisted.read(); }

  roro_test::TempFolder folder;
  std::shared_ptr<roro::app::StateRegistry> registry = std::make_shared<roro::app::StateRegistry>();
  roro::app::SharedServices shared;
};

// A row that stays at rest: it is due in 2100, so the runner leaves it alone until a test sets the
// times to 0 or something else lifts the hold.
ScheduledTransfer schedule_to(const std::string &device_id, std::string id, std::string kind) {
  ScheduledTransfer row;
  row.id = std::move(id);
  row.kind = std::move(kind);
  // Queued rows start as waiting and other kinds as scheduled. The test reads row.kind because the
  // parameter has already been moved from.
  row.status = std::string(row.kind == roro::records::kKindQueued ? roro::records::kStatusWaiting
                                                                  : roro::records::kStatusScheduled);
  row.detail = "Waiting for Desk to come online";
  row.peer_id = device_id;
  row.peer_name = "Desk";
  row.destination_name = "Desk";
  row.source_name = "Photos";
  row.file_count = 2;
  row.total_bytes = 2048;
  row.due_at = 4102444800;  // 2100-01-01
  row.next_attempt_at = row.due_at;
  return row;
}

// Two programs paired with each other: when the laptop's discovery recognises the desk, the desk's
// waiting transfers become due and its schedules reach the desk over the desk's schedule channel.
TEST(IntegrationScheduleWiring, DiscoveryHooksReachTheSchedulerAndTheOtherProgramFilesTheSchedule) {
  App laptop("Laptop");
  App desk("Desk");
  const std::string desk_id = desk.id();
  // The edit holds the laptop's lock and reads the desk's identity, which belongs to a different
  // state. The scheduled row comes first and the queued one second; the checks below rely on these
  // positions.
  laptop.change([&](PersistedState &lists) {
    lists.peers = {desk.as_paired()};
    lists.schedules = {schedule_to(desk_id, "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Scheduled"),
                       schedule_to(desk_id, "queued-1", "Queued")};
  });
  desk.change([&](PersistedState &lists) { lists.peers = {laptop.as_paired()}; });

  // The presence host is what discovery calls when it recognises a device. Calling it directly
  // replaces the announcement that the quiet discovery never makes.
  auto &presence = laptop.shared.program->sharing_services().host;
  ASSERT_TRUE(presence.mark_peer_online(desk_id).ok());
  const auto queued = laptop.snapshot().schedules[1];
  EXPECT_EQ(queued.detail, "Desk is online; transfer will start shortly");
  EXPECT_LT(queued.next_attempt_at, queued.due_at) << "its hold is lifted";

  presence.sync_schedules_for_peer(desk_id);
  // The desk does not keep the laptop's row id: it files the row under an id made from the
  // sender's device id and the row id together.
  const std::string mirror_id = *roro::records::scoped_incoming_id(laptop.id(), "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  // Announcing goes over the network in the background, so the desk's list is polled.
  ASSERT_TRUE(roro_test::wait_until([&] { return !desk.snapshot().schedules.empty(); }))
      << "the desk never heard of the schedule";
  const auto rows = desk.snapshot().schedules;
  ASSERT_EQ(rows.size(), 1u) << "a queued send is never announced";
  EXPECT_EQ(rows[0].id, mirror_id);
  EXPECT_EQ(rows[0].direction, "Incoming");
  EXPECT_EQ(rows[0].detail, "Upcoming transfer from Laptop");
}

// Setup starts the runner: a saved row is taken up at once. This one has nowhere to go.
TEST(IntegrationScheduleWiring, TheRunnerStartedAtSetupRunsASavedRow) {
  App laptop("Laptop");
  ScheduledTransfer row = schedule_to("unused", "lost-1", "Scheduled");
  // Without a peer there is nobody to dial, so the attempt ends with a failure that needs no
  // second program. Both times are 0, which makes the row due at once.
  row.peer_id.reset();
  row.due_at = 0;
  row.next_attempt_at = 0;
  laptop.change([&](PersistedState &lists) { lists.schedules = {row}; });
  ASSERT_TRUE(roro::state::save_persisted_state(laptop.state()).ok());
  ASSERT_TRUE(roro_test::wait_until([&] { return laptop.snapshot().schedules[0].status == "Failed"; }));
  const auto ran = laptop.snapshot().schedules[0];
  EXPECT_EQ(ran.detail, "Scheduled destination is missing");
  // The failed run still counts as an attempt.
  EXPECT_EQ(ran.attempts, 1u);
}

// The runner's receipt task carries a cancellation to the receiving program and keeps its receipt.
TEST(IntegrationScheduleWiring, ACancelledRowReachesTheReceivingProgramAndItsReceiptIsKept) {
  App laptop("Laptop");
  App desk("Desk");
  const std::string desk_id = desk.id();
  const std::string job = "0b7d3c52-6f1e-4a89-9d2c-3e4f5a6b7c8d";
  ScheduledTransfer row = schedule_to(desk_id, job, "Queued");
  // The status is set directly and not by a cancel command, so the wake-up that goes with one has
  // to be given by hand below.
  row.status = std::string(roro::records::kStatusCancelled);
  laptop.change([&](PersistedState &lists) {
    lists.peers = {desk.as_paired()};
    lists.schedules = {row};
  });
  desk.change([&](PersistedState &lists) { lists.peers = {laptop.as_paired()}; });
  laptop.state().cancellation_wakeup.notify_one();  // as cancelling the row does

  // Each side keys the cancellation by the other device. The laptop uses the desk's id with its
  // own row id; the desk uses the laptop's id with the scoped row id.
  const roro::records::CancellationKey receipt{desk_id, job};
  ASSERT_TRUE(roro_test::wait_until([&] { return laptop.snapshot().acknowledged_cancellations.contains(receipt); }));
  const roro::records::CancellationKey recorded{laptop.id(), *roro::records::scoped_incoming_id(laptop.id(), job)};
  // Checked without a wait: the laptop keeps its receipt only after the desk has answered, so the
  // desk's entry must exist by now.
  EXPECT_TRUE(desk.snapshot().incoming_cancellations.contains(recorded));
}

// A queued send of a folder from one program to another through the runner: the
// receiving program's transfer channel admits it (the sending device is always
// allowed), receives, commits and answers, and both sides finish with the same
// files and a "Completed" record.
class IntegrationTransferWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path photos = laptop.folder.path() / "Photos";
    fs::create_directories(photos / "sub");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a send can read it.
    std::ofstream(photos / "a.txt") << "first file";
    std::ofstream(photos / "sub" / "b.bin") << std::string(300'000, 'b');
    inbox = desk.folder.path() / "Inbox";
    fs::create_directories(inbox);
    desk_id = desk.id();
    // The peer, its policy and its mode are set in one edit, so no transfer can arrive while the
    // desk still holds the defaults.
    desk.change([&](PersistedState &lists) {
      lists.receive_folder = inbox.string();
      lists.peers = {laptop.as_paired()};
      lists.peers[0].incoming_policy = policy();
      lists.peers[0].connection_mode = mode();
    });
    row = schedule_to(desk_id, "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", std::string(roro::records::kKindQueued));
    row.paths = {photos.string()};
    row.file_count = 2;
    // The text "first file" has 10 bytes, so with the 300,000 of b.bin the row announces 300,010
    // bytes in 2 files, the same figures the history is checked for.
    row.total_bytes = 10 + 300'000;
    row.due_at = 0;
    row.next_attempt_at = 0;
  }
  // Read in SetUp, when the test object is complete, so an override in a subclass takes effect. A
  // call from the constructor would still get this version.
  virtual roro::records::IncomingPolicy policy() { return roro::records::IncomingPolicy::always_allow; }
  virtual roro::records::ConnectionMode mode() { return roro::records::ConnectionMode::both; }

  // Gives the laptop its peer together with the row that is already due. SetUp has paired the desk
  // before this, or the desk would not know the sender.
  void start_send() {
    laptop.change([&](PersistedState &lists) {
      lists.peers = {desk.as_paired()};
      lists.schedules = {row};
    });
    ASSERT_TRUE(roro::state::save_persisted_state(laptop.state()).ok());
  }
  // Uses at(), so an empty list throws and does not read past its end.
  std::string sent_status() { return laptop.snapshot().schedules.at(0).status; }

  App laptop{"Laptop"};
  App desk{"Desk"};
  std::filesystem::path inbox;
  std::string desk_id;
  ScheduledTransfer row;
};

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened reads as
// an empty string, so the comparison with the expected content fails.
std::string read_all(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(IntegrationTransferWiring, AQueuedSendIsReceivedCommittedAndRecordedOnBothSides) {
  start_send();
  // Waits for any finished status, so a failed or declined send stops the wait early and the next
  // assertion prints its detail.
  ASSERT_TRUE(roro_test::wait_until([&] { return roro::records::is_finished_schedule_status(sent_status()); },
                                    std::chrono::milliseconds(30000)))
      << sent_status();
  const auto sent = laptop.snapshot();
  ASSERT_EQ(sent.schedules[0].status, "Completed") << sent.schedules[0].detail;
  EXPECT_EQ(read_all(inbox / "Photos" / "a.txt"), "first file");
  EXPECT_EQ(read_all(inbox / "Photos" / "sub" / "b.bin"), std::string(300'000, 'b'));

  // The desk writes its history in its own time, so the laptop being finished does not mean that
  // the record is there yet.
  ASSERT_TRUE(roro_test::wait_until([&] { return !desk.snapshot().history.empty(); }));
  const auto received = desk.snapshot();
  ASSERT_EQ(received.history.size(), 1u);
  const auto &record = received.history[0];
  EXPECT_EQ(record.direction, "Received");
  EXPECT_EQ(record.outcome, "Completed");
  EXPECT_EQ(record.peer_name, "Laptop");
  EXPECT_EQ(record.files_transferred, 2u);
  EXPECT_EQ(record.bytes_transferred, 300'010u);
  EXPECT_EQ(record.detail, "Receiver committed and verified every file · Saved to " + inbox.string());
  const std::string mirror_id = *roro::records::scoped_incoming_id(laptop.id(), row.id);
  // The desk had no rows of its own, so the single one is the mirror it filed for this send.
  ASSERT_EQ(received.schedules.size(), 1u);
  EXPECT_EQ(received.schedules[0].id, mirror_id);
  EXPECT_EQ(received.schedules[0].status, "Completed");

  ASSERT_TRUE(roro_test::wait_until([&] { return !laptop.snapshot().history.empty(); }));
  const auto sent_history = laptop.snapshot().history;
  EXPECT_EQ(sent_history[0].direction, "Sent");
  EXPECT_EQ(sent_history[0].outcome, "Completed");
  EXPECT_EQ(sent_history[0].files_transferred, 2u);
}

// The receiving user is asked: the sender waits, nothing arrives; once
// declined, the sender's next attempt is refused and nothing arrives either.
class IntegrationTransferAsked : public IntegrationTransferWiring {
  roro::records::IncomingPolicy policy() override { return roro::records::IncomingPolicy::ask_every_time; }
};

TEST_F(IntegrationTransferAsked, TheSenderWaitsForTheDecisionAndADeclineEndsTheSend) {
  start_send();
  // Stands for the receiving user: it works on the desk's own state and events, so a decision made
  // here is the one the desk's transfer channel finds.
  roro::approvals::IncomingApprovals approvals(desk.state(), *desk.shared.program->events(), desk.state().clock);
  std::vector<roro::records::IncomingTransferRequest> pending;
  // The list is kept from the last poll because the decision needs the id of the pending request.
  ASSERT_TRUE(roro_test::wait_until([&] {
    pending = *approvals.pending_requests();
    return !pending.empty();
  }));
  ASSERT_TRUE(roro_test::wait_until([&] { return sent_status() == "Waiting"; })) << sent_status();
  EXPECT_FALSE(std::filesystem::exists(inbox / "Photos"));

  ASSERT_TRUE(approvals.decide(pending[0].id, "decline").ok());
  // Makes the row due again at once, so the test need not wait for the retry time set after the
  // first attempt. The decline is in place before this, so the new attempt meets it.
  laptop.change([&](PersistedState &lists) { lists.schedules[0].next_attempt_at = 0; });
  ASSERT_TRUE(roro::state::save_persisted_state(laptop.state()).ok());
  ASSERT_TRUE(roro_test::wait_until([&] { return roro::records::is_finished_schedule_status(sent_status()); },
                                    std::chrono::milliseconds(30000)))
      << sent_status();
  EXPECT_EQ(sent_status(), "Declined") << laptop.snapshot().schedules[0].detail;
  EXPECT_FALSE(std::filesystem::exists(inbox / "Photos"));
}

// The receiving device only sends to the laptop: the send is refused with the receiver's sentence
// and the refusal is in the receiver's history.
class IntegrationTransferSendOnly : public IntegrationTransferWiring {
  roro::records::ConnectionMode mode() override { return roro::records::ConnectionMode::send_only; }
};

TEST_F(IntegrationTransferSendOnly, TheSendIsRefusedAndTheRefusalRecorded) {
  start_send();
  // The refusal is awaited on the desk first and then on the laptop, as the two programs record it
  // independently.
  ASSERT_TRUE(roro_test::wait_until([&] { return !desk.snapshot().history.empty(); }));
  const auto refused = desk.snapshot().history[0];
  EXPECT_EQ(refused.direction, "Received");
  EXPECT_EQ(refused.outcome, "Declined");
  // Looks for a part of the receiver's sentence in the row's detail, which shows that the reason
  // has travelled back to the sender. The row's status is not checked here.
  ASSERT_TRUE(roro_test::wait_until(
      [&] { return laptop.snapshot().schedules[0].detail.find("sending only") != std::string::npos; },
      std::chrono::milliseconds(30000)))
      << laptop.snapshot().schedules[0].detail;
  EXPECT_FALSE(std::filesystem::exists(inbox / "Photos"));
}

}  // namespace schedule_wiring_test
