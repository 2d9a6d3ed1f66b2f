/*
 * Exchanges schedule notices and cancellations between two devices over real loopback sockets and
 * compares what each one ends up storing. The laptop holds an outgoing row and dials; the desk
 * accepts, dispatches the connection to its schedule service and files a mirror of the row under
 * an id scoped to the laptop. Going online opens a new listener and points the laptop's record at
 * it, while going offline stops the serving task before the listener goes. The desk works on its
 * own task, so tests wait for its served results before they look at its lists.
 */
#include "scheduler/schedule_channel.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "network/dispatcher.hpp"
#include "records/incoming.hpp"
#include "runtime/failure_marks.hpp"
#include "runtime/harness.hpp"
#include "safety/sharing.hpp"
#include "scheduler/cancellations.hpp"
#include "scheduler/incoming_rows.hpp"
#include "scheduler/schedule_rows.hpp"
#include "scheduler_fixture.hpp"
#include "sessions/tcp_stream.hpp"
#include "support/wait_until.hpp"

namespace schedule_channel_test {

using namespace scheduler_test;
using namespace roro::scheduler;
using roro::Status;
using roro::records::ScheduleMessage;

// Two devices paired with each other over loopback: the laptop schedules, the desk receives and
// answers on its schedule channel when it is online.
class IntegrationScheduleChannel : public ::testing::Test {
 protected:
  IntegrationScheduleChannel() {
    laptop_id = laptop.id();
    desk_id = desk.id();
    // Each device must know the other: the laptop looks up the address to dial, and the desk
    // recognises who is calling.
    desk.change([&](PersistedState &lists) { lists.peers = {laptop.as_paired()}; });
    laptop.change([&](PersistedState &lists) { lists.peers = {desk.as_paired()}; });
    // Only the dialling side needs a sharing session here; without one the exchange is refused
    // before it connects.
    laptop.state->presence.sharing.enable(60);
    row = outgoing_row("4b1c9a6e-2f43-4e0a-9d51-0c7d3e2a8f10", "Scheduled", desk_id);
    // Due in an hour, so the row is still an upcoming transfer throughout the tests.
    row.due_at = kStart + 3600;
    row.next_attempt_at = row.due_at;
    laptop.change([&](PersistedState &lists) { lists.schedules = {row}; });
  }
  ~IntegrationScheduleChannel() override { go_offline(); }

  // The desk starts listening; the laptop's record of it points there.
  void go_online() {
    // Port 0 lets the system pick a free port. It can differ each time the desk comes online,
    // hence the new address for the laptop below.
    acceptor.emplace(runtime.executor(), asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    sessions.emplace(desk.state, clock);
    table.emplace(clock);
    // The service is registered before the accept loop starts, so the first connection already
    // finds it.
    table->serve_schedules(schedule_channel_service(*sessions, *desk.state, desk.events));
    point_laptop_at(acceptor->local_endpoint().port());
    serving = runtime.spawn(serve_all());
  }
  // Does nothing when the desk is already offline, so the destructor can call it after any test.
  void go_offline() {
    if (serving) {
      serving->abort();
      // abort() only asks the task to stop. The wait makes sure serve_all() no longer uses the
      // acceptor, sessions or table when they are reset or replaced.
      serving->wait();
      serving.reset();
    }
    acceptor.reset();
  }
  void point_laptop_at(std::uint16_t port) {
    laptop.change([&](PersistedState &lists) { lists.peers[0].address = "127.0.0.1:" + std::to_string(port); });
  }

  // Serves one connection at a time: the next accept waits until the current dispatch has ended,
  // so `served` is in the order of arrival.
  asio::awaitable<void> serve_all() {
    for (;;) {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      // Read before the socket is moved into the stream, after which it has no endpoint to give.
      auto peer = roro::sessions::peer_endpoint(socket.remote_endpoint());
      auto result = co_await roro::network::dispatch_incoming_connection(
          std::make_unique<roro::sessions::TcpStream>(std::move(socket)), peer, *table);
      // Taken after the last co_await of the round and released at its end, so the lock is never
      // held while the coroutine is suspended.
      std::lock_guard lock(mutex);
      served.push_back(result ? "ok" : result.error());
    }
  }
  std::vector<std::string> served_results() {
    std::lock_guard lock(mutex);
    return served;
  }

  // Blocks the test thread until the exchange has ended, so its result can be checked directly.
  Status exchange(const ScheduledTransfer &r, ScheduleMessage message) {
    return roro::runtime::testing::run(runtime, run_schedule_exchange_while_sharing(laptop.state, r, std::move(message)));
  }
  // The id under which the desk files the laptop's row. It is made from the sender's id and the
  // row's own id, and both sides of a check have to use this form for the desk.
  std::string incoming_id() const { return *roro::records::scoped_incoming_id(laptop_id, row.id); }

  // The clock comes first because the runtime and both devices are built on it; members are
  // destroyed in reverse, so it also goes last.
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
  Device laptop{"Laptop", clock};
  Device desk{"Desk", clock};
  std::string laptop_id, desk_id;
  ScheduledTransfer row;
  // These are empty until go_online() and are built anew by each call.
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<roro::network::KestrelSessionState> sessions;
  std::optional<roro::network::ChannelTable> table;
  std::optional<roro::runtime::JoinHandle<void>> serving;
  std::mutex mutex;
  std::vector<std::string> served;
};

TEST_F(IntegrationScheduleChannel, ANewScheduleIsAnnouncedAndFiledAsAnUpcomingTransfer) {
  go_online();
  roro::runtime::testing::run(runtime, sync_new_schedule(laptop.state, laptop.events, row));
  // The laptop is done once its notice is written, which can be before the desk has filed it.
  ASSERT_TRUE(roro_test::wait_until([&] { return !served_results().empty(); }));
  EXPECT_EQ(served_results(), std::vector<std::string>{"ok"});
  EXPECT_EQ(laptop.events->names(), std::vector<std::string>{"schedules-changed"});
  EXPECT_EQ(desk.events->names(), std::vector<std::string>{"schedules-changed"});

  // Read from the desk's file, so this also shows that the mirror was saved and not just held in
  // memory.
  const auto filed = desk.saved();
  ASSERT_EQ(filed.schedules.size(), 1u);
  const auto &mirror = filed.schedules[0];
  EXPECT_EQ(mirror.id, incoming_id()) << "kept under the scoped id";
  EXPECT_EQ(mirror.direction, "Incoming");
  EXPECT_EQ(mirror.status, "Scheduled");
  EXPECT_EQ(mirror.detail, "Upcoming transfer from Laptop");
  EXPECT_EQ(mirror.peer_id, laptop_id);
  EXPECT_EQ(mirror.source_name, row.source_name);
  EXPECT_EQ(mirror.total_bytes, row.total_bytes);
  EXPECT_EQ(mirror.due_at, row.due_at);
  EXPECT_EQ(laptop.snapshot().peers[0].address, "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()))
      << "the address that worked is kept";

  // Discovery seeing the desk again announces every open user schedule once more, and nothing else.
  auto queued = row;
  queued.id = "queued";
  queued.kind = "Queued";
  auto blocked = row;
  blocked.id = "blocked";
  blocked.status = "Blocked";
  laptop.change([&](PersistedState &lists) { lists.schedules = {row, queued, blocked}; });
  desk.events->clear();
  roro::runtime::testing::run(runtime, sync_schedules_for_peer(laptop.state, desk_id));
  ASSERT_TRUE(roro_test::wait_until([&] { return served_results().size() == 2; }));
  // The repeated notice has the same scoped id, so it updates the mirror instead of adding a
  // second one.
  EXPECT_EQ(desk.snapshot().schedules.size(), 1u);
  // A wait of zero milliseconds only asks whether the wakeup has already been signalled.
  EXPECT_EQ(desk.events->names(), std::vector<std::string>{"schedules-changed"});
  EXPECT_TRUE(laptop.state->cancellation_wakeup.wait_for(std::chrono::milliseconds(0)))
      << "the cancellation notices get a pass too";
}

TEST_F(IntegrationScheduleChannel, TheDiallingSideRefusesBeforeAnyConnection) {
  auto local = row;
  local.peer_id.reset();
  auto forgotten = row;
  forgotten.peer_id = "forgotten";
  const ScheduleMessage upsert{schedule_notice_for(row)};
  EXPECT_EQ(exchange(local, upsert).error(), "Scheduled peer is missing");
  EXPECT_EQ(exchange(forgotten, upsert).error(), "The paired destination is no longer available");

  // Nobody listens at the desk's address.
  go_online();
  // Taken from a listener that is closed right after, which gives a valid address where a dial is
  // refused.
  const auto port = acceptor->local_endpoint().port();
  go_offline();
  point_laptop_at(port);
  auto unreachable = exchange(row, upsert);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().starts_with(std::string(roro::kRetryableMark) + "Could not reach Desk: "))
      << unreachable.error();

  // Ended last, because from here on the exchange reports the missing session and no longer gets
  // as far as dialling.
  laptop.state->presence.sharing.end("off");
  EXPECT_EQ(exchange(row, upsert).error(), roro::safety::kSharingOff);
}

TEST_F(IntegrationScheduleChannel, TheServingSideFilesNothingFromASendOnlyPeerAndAnswersNoBadCancel) {
  // Set in the desk's own record of the laptop; the laptop knows nothing of it and sends as usual.
  desk.change([](PersistedState &lists) { lists.peers[0].connection_mode = roro::records::ConnectionMode::send_only; });
  go_online();
  // An upsert has no answer to wait for, so the refusal shows up only in the desk's served result.
  // A cancel waits for a confirmation, as the second half shows.
  EXPECT_TRUE(exchange(row, ScheduleMessage{schedule_notice_for(row)}).ok()) << "an upsert is delivered once written";
  ASSERT_TRUE(roro_test::wait_until([&] { return served_results().size() == 1; }));
  EXPECT_EQ(served_results()[0], "The recipient configured this connection for sending only");
  EXPECT_TRUE(desk.snapshot().schedules.empty());

  auto nameless = row;
  // No scoped id can be made from an empty one, so the desk gives up without answering.
  nameless.id = "";
  auto unanswered = exchange(nameless, ScheduleMessage{roro::records::ScheduleCancel{""}});
  ASSERT_FALSE(unanswered.ok());
  // To the laptop a missing confirmation looks like a broken connection, so the failure is marked
  // as one to try again.
  EXPECT_TRUE(unanswered.error().starts_with(roro::kRetryableMark)) << unanswered.error();
  ASSERT_TRUE(roro_test::wait_until([&] { return served_results().size() == 2; }));
  EXPECT_EQ(served_results()[1], "Invalid incoming transfer ID");
  EXPECT_TRUE(desk.snapshot().incoming_cancellations.empty());
}

// The laptop cancels while the desk is off; the cancellation reaches the desk once it is back,
// is confirmed, and both devices tell the same story after each restarts.
TEST_F(IntegrationScheduleChannel, ACancellationMadeWhileTheReceiverIsOfflineArrivesLaterAndIsConfirmed) {
  go_online();
  roro::runtime::testing::run(runtime, sync_new_schedule(laptop.state, laptop.events, row));
  ASSERT_TRUE(roro_test::wait_until([&] { return served_results().size() == 1; }));
  // Must be read before go_offline(), which destroys the acceptor.
  const auto port = acceptor->local_endpoint().port();
  go_offline();
  point_laptop_at(port);

  // Recorded on the laptop alone at first; telling the desk is a separate step that may fail and
  // be repeated.
  ASSERT_TRUE(record_schedule_cancelled(*laptop.state, *laptop.events, row, "Removed from the transfer queue").ok());
  const ScheduleExchange real = [&](const ScheduledTransfer &r, ScheduleMessage message) {
    return run_schedule_exchange_while_sharing(laptop.state, r, std::move(message));
  };
  // One pass against the closed port. It has to leave the row without a receipt, or the later
  // retry would skip it.
  roro::runtime::testing::run(runtime, send_cancellation_notices(*laptop.state, *laptop.events, real));
  EXPECT_TRUE(laptop.snapshot().acknowledged_cancellations.empty()) << "no receipt while the desk is away";
  EXPECT_EQ(desk.snapshot().schedules.at(0).status, "Scheduled");

  go_online();
  auto receipts = runtime.spawn(retry_cancellation_receipts(laptop.state, laptop.events));
  // Kept in a variable instead of asserted at once: a failed ASSERT returns from the test, and the
  // retry task has to be stopped and waited for first.
  const bool confirmed = roro_test::wait_until([&] { return !laptop.snapshot().acknowledged_cancellations.empty(); });
  receipts.abort();
  receipts.wait();
  ASSERT_TRUE(confirmed);
  // With the retry task and the desk both stopped, nothing changes the lists while they are
  // compared.
  go_offline();

  const std::string mirror_id = incoming_id();
  // Compares the saved files, not memory, so the same checks can run before and after the reload.
  auto check = [&](const char *when) {
    SCOPED_TRACE(when);
    const auto sent = laptop.saved();
    // The laptop keys the cancellation by the desk and its plain row id, while the desk keys its
    // own by the laptop and the scoped id.
    EXPECT_EQ(sent.acknowledged_cancellations,
              (roro::records::CancellationSet{{desk_id, row.id}}));
    EXPECT_EQ(sent.schedules.at(0).status, "Cancelled");
    // The receipt on file settles the row, so later passes have no notice left to send for it.
    EXPECT_FALSE(needs_cancellation_receipt(sent, sent.schedules.at(0)));
    ASSERT_EQ(sent.history.size(), 1u);
    EXPECT_EQ(sent.history[0].direction, "Sent");
    EXPECT_EQ(sent.history[0].outcome, "Cancelled");
    EXPECT_EQ(sent.history[0].job_id, row.id);

    const auto received = desk.saved();
    EXPECT_EQ(received.incoming_cancellations, (roro::records::CancellationSet{{laptop_id, mirror_id}}));
    EXPECT_TRUE(is_transfer_cancelled(received, laptop_id, mirror_id));
    ASSERT_EQ(received.schedules.size(), 1u);
    EXPECT_EQ(received.schedules[0].status, "Cancelled");
    EXPECT_EQ(received.schedules[0].detail,
              "Cancelled by Laptop. Files already saved were kept; partial data was removed.");
    ASSERT_EQ(received.history.size(), 1u);
    EXPECT_EQ(received.history[0].direction, "Received");
    EXPECT_EQ(received.history[0].outcome, "Cancelled");
    // The job ids differ between the two histories in the same way as the row ids, but source and
    // planned size must agree.
    EXPECT_EQ(received.history[0].job_id, mirror_id);
    EXPECT_EQ(received.history[0].source_name, sent.history[0].source_name);
    EXPECT_EQ(received.history[0].planned_bytes, sent.history[0].planned_bytes);
  };
  check("before the restarts");
  // Loading again from the saved file stands for a restart of each device.
  laptop.load();
  desk.load();
  check("after the restarts");
  // Startup must not alter anything that was settled: memory after the load still equals the file.
  EXPECT_EQ(laptop.snapshot(), laptop.saved());
  EXPECT_EQ(desk.snapshot(), desk.saved());
}

}  // namespace schedule_channel_test
