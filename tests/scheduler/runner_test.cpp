/*
 * Drives the scheduled-transfer runner on a test clock and checks what it leaves behind in the
 * live rows, the state file, the page's progress events and the receiver. A test shapes `row` or
 * the state first, then starts the runner, which dials through a connector that takes its refusals
 * from a queue before it opens a channel pair to the scripted receiver. The runner works on its
 * own tasks, so tests poll for a result before they read the rest. What the connector and the test
 * both touch is guarded by `mutex`. The last test starts no runner and calls the outcome recording
 * directly.
 */
#include "scheduler/runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "records/status.hpp"
#include "safety/sharing.hpp"
#include "state/state_file.hpp"
#include "support/file_bytes.hpp"
#include "support/wait_until.hpp"
#include "transfer/send_fixture.hpp"

namespace runner_test {

using namespace send_fixture;
using roro_test::read_file;
using namespace std::chrono_literals;
using records::ScheduledTransfer;

// The mark at the front makes this failure one to retry. Only the text after the colon reaches the
// user, as the waiting message in the first test shows.
const std::string kStopped = "__DIRIRODEVUVORO_RETRYABLE__:Could not reach Study PC: Connection refused";
const std::string kReceiveOnly =
    "Pre-transfer checks need attention: This connection is configured for receiving only. Change its direction "
    "from Connections before sending.";

// The runner over the send tests' state, selection and page: network rows dial a connector that
// refuses as often as the test asks and then opens a connection to the scripted receiver.
class RunnerTest : public SendFixture {
 public:
  // The default row is a network send that is due at this very second, so nothing but sharing or a
  // wakeup can hold it back.
  RunnerTest() {
    row.status = std::string(records::kStatusWaiting);
    row.destination_name = device.display_name;
    row.due_at = test_clock.unix_seconds();
    row.created_at = row.due_at - 60;
  }
  // The runner has to end first: its connector appends to `serving`, and the loop below walks that
  // vector without the lock.
  ~RunnerTest() override {
    if (runner) {
      runner->abort();
      (void)runner->wait();
    }
    for (auto &task : serving) {
      task.abort();
      (void)task.wait();
    }
  }

  void start_runner() {
    // A test that has to alter the state before the first look calls make_state() itself; that
    // state is then kept.
    if (!shared) make_state();
    TransferConnector connect = [this](const records::PairedDevice &) -> asio::awaitable<Result<TransferConnection>> {
      // The guard is held to the end of the coroutine body. That works because nothing in here
      // suspends with co_await while the lock is taken.
      std::lock_guard lock(mutex);
      // Noted before the refusal check, so refused attempts count too: one refusal followed by a
      // success gives two times.
      connect_times.push_back(clock.unix_seconds());
      if (!refusals.empty()) {
        std::string refusal = refusals.front();
        refusals.pop_front();
        co_return fail(std::move(refusal));
      }
      // `pairs` is a list so that adding a later pair leaves references to this one valid while
      // its receiving end is still being served.
      auto &opened = pairs.emplace_back(channel_pair());
      serving.push_back(runtime.spawn(receiver.serve(*opened.receiver)));
      TransferConnection connection{std::move(*opened.sender), receiver_version};
      // The sending end has been moved into the connection, so the emptied holder is dropped and
      // the job alone decides when the channel closes.
      opened.sender.reset();
      co_return connection;
    };
    runner.emplace(runtime.spawn(scheduler::run_scheduled_transfers({shared, page, &runtime, std::move(connect)})));
  }

  // The receiver's records may be read once every connection it served has ended.
  void wait_for_receiver() {
    // The handles are copied under the lock and waited for outside it, so a connector call is not
    // held up meanwhile.
    std::vector<runtime::JoinHandle<Status>> tasks;
    {
      std::lock_guard lock(mutex);
      tasks = serving;
    }
    for (const auto &task : tasks) (void)task.wait();
  }
  std::vector<std::int64_t> connected_at() {
    std::lock_guard lock(mutex);
    return connect_times;
  }
  // A failed read counts as "not yet", which lets wait_until simply ask again. An index past the
  // end throws.
  bool row_has_status(std::string_view status, std::size_t index = 0) {
    auto persisted = shared->persisted.read();
    return persisted.ok() && (*persisted)->schedules.at(index).status == status;
  }
  // Reads the rows in memory, not the file, and returns a copy that stays fixed while the runner
  // goes on.
  ScheduledTransfer live_row(std::size_t index = 0) {
    auto persisted = shared->persisted.read();
    EXPECT_TRUE(persisted.ok());
    return (*persisted)->schedules.at(index);
  }
  // Whether the state file holds `count` history records: the last step of a finished row.
  bool saved_history_has(std::size_t count) {
    // A file that cannot be read or parsed gives false rather than a test failure, since this is
    // polled while the runner may still be saving.
    auto text = state::read_whole_file(shared->state_path);
    if (!text) return false;
    auto read = state::read_state_document(*text);
    return read.ok() && read->history.size() == count;
  }
  // Expects a state file that is already there. One that does not parse is reported and becomes an
  // empty state, so the caller can go on to its own checks.
  state::PersistedState saved_document() {
    auto read = state::read_state_document(*state::read_whole_file(shared->state_path));
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : state::PersistedState{};
  }
  // Keeps the order in which the page got the events, so at(0) is the earliest with that status.
  std::vector<records::TransferProgress> progress_with_status(std::string_view status) {
    std::vector<records::TransferProgress> found;
    for (const auto &event : page->progress()) {
      if (event.status == status) found.push_back(event);
    }
    return found;
  }

  std::mutex mutex;
  std::deque<std::string> refusals;        // under mutex
  std::vector<std::int64_t> connect_times;  // under mutex
  std::list<ChannelPair> pairs;             // under mutex
  // Filled by the connector and copied by wait_for_receiver() under the mutex; the destructor
  // reads it without, once the runner has ended.
  std::vector<runtime::JoinHandle<Status>> serving;
  // Stays empty in a test that never starts the runner, which the destructor allows for.
  std::optional<runtime::JoinHandle<void>> runner;
};

TEST_F(RunnerTest, AQueuedSendWaitsForSharingRetriesFiveSecondsAfterAFailureAndCompletes) {
  // One refusal is queued, so the first dial fails and the second goes through.
  refusals.push_back(kStopped);
  const std::int64_t started = test_clock.unix_seconds();
  start_runner();

  // Sharing is off: the row is never chosen, however long the runner keeps looking.
  ASSERT_TRUE(roro_test::wait_until([&] { return test_clock.unix_seconds() >= started + 60; }));
  EXPECT_TRUE(connected_at().empty());
  EXPECT_EQ(live_row().status, "Waiting");
  // Being passed over for lack of sharing does not count as an attempt.
  EXPECT_EQ(live_row().attempts, 0u);

  shared->presence.sharing.enable(60);
  shared->schedule_wakeup.notify_one();  // as the start of a sharing session does
  // Waits for the history record in the file, not for the row's status, because that record is
  // written last and the checks below need all of it.
  ASSERT_TRUE(roro_test::wait_until([&] { return saved_history_has(1); }));

  const auto times = connected_at();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 5) << "the retry waits its 5 seconds";
  // The clock is read in whole seconds, so a wait of 5 may show up as 6.
  EXPECT_LE(times[1] - times[0], 6);
  std::vector<records::TransferProgress> waiting;  // the runner's, not the job's own waiting phase
  for (const auto &event : progress_with_status("Waiting")) {
    if (event.current_file == "Waiting for connection") waiting.push_back(event);
  }
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].message,
            "Waiting to reconnect to Study PC. Last connection attempt: Could not reach Study PC: Connection refused. "
            "Retrying in 5 seconds; keep both apps open.");

  const auto saved = saved_document();
  ASSERT_EQ(saved.schedules.size(), 1u);
  const auto &done = saved.schedules[0];
  EXPECT_EQ(done.status, "Completed");
  // The refused dial and the successful one both count: 1 + 1 = 2.
  EXPECT_EQ(done.attempts, 2u);
  EXPECT_EQ(done.transferred_bytes, row.total_bytes);
  EXPECT_EQ(done.transferred_files, 2u);
  ASSERT_TRUE(done.finished_at.has_value());
  ASSERT_EQ(saved.history.size(), 1u);
  EXPECT_EQ(saved.history[0].job_id, "job-1");
  EXPECT_EQ(saved.history[0].outcome, "Completed");
  EXPECT_EQ(saved.history[0].direction, "Sent");
  EXPECT_EQ(saved.history[0].peer_name, "Study PC");
  EXPECT_FALSE(saved.history[0].scheduled) << "a queued send";
  // A completed row only says that the sender is done. The serving tasks must end before
  // `receiver.files` is read from this thread.
  wait_for_receiver();
  EXPECT_EQ(receiver.files.size(), 2u);
}

TEST_F(RunnerTest, AConnectionSwitchedToReceiveOnlyAfterQueueingBlocksTheRow) {
  make_state();
  // Sharing is on, so the connection's direction is the one thing left that can stop the row.
  shared->presence.sharing.enable(60);
  {
    auto persisted = shared->persisted.lock();
    ASSERT_TRUE(persisted.ok());
    (*persisted)->peers[0].connection_mode = records::ConnectionMode::receive_only;
    (*persisted)->schedules[0].transferred_bytes = 1000;
  }
  start_runner();
  ASSERT_TRUE(roro_test::wait_until([&] { return row_has_status("Blocked"); }));

  const auto blocked_row = live_row();
  EXPECT_EQ(blocked_row.detail, kReceiveOnly);
  // The attempt is counted although the checks fail before anything is dialled.
  EXPECT_EQ(blocked_row.attempts, 1u);
  EXPECT_EQ(blocked_row.transferred_bytes, 1000u) << "saved progress stays";
  EXPECT_TRUE(connected_at().empty());
  // The row's status and the page's event are separate steps, so seeing the first does not mean
  // the second has arrived.
  ASSERT_TRUE(roro_test::wait_until([&] { return !progress_with_status("Blocked").empty(); }));
  const auto event = progress_with_status("Blocked").at(0);
  EXPECT_EQ(event.job_id, "job-1");
  EXPECT_EQ(event.direction, "Sent");
  EXPECT_EQ(event.current_file, "Pre-transfer checks need attention");
  EXPECT_EQ(event.message, kReceiveOnly);
  EXPECT_EQ(event.bytes_done, 1000u);
  EXPECT_EQ(event.total_files, 2u);
  EXPECT_TRUE(saved_document().history.empty()) << "a blocked row is not finished";
}

TEST_F(RunnerTest, ARestartTurnsRunningRowsBackIntoWaitingOnesAndRunsTheCopyAtOnce) {
  // Taken before the start, because the restarted row's next attempt is set to the moment of the
  // restart.
  const std::int64_t restarted = test_clock.unix_seconds();
  row.status = "Running";
  // 2048 bytes are 2 * 1024, which the restart message below shows as "2.0 KB".
  row.transferred_bytes = 2048;
  // Copied after the status was set, so both rows look as if they were interrupted in the middle
  // of a run.
  ScheduledTransfer copy = row;
  copy.id = "copy-1";
  copy.kind = "Scheduled";
  // A row without a peer is a local copy. It needs no sharing, which is why it can run while the
  // network row waits.
  copy.peer_id.reset();
  copy.destination = (folder.path() / "Backup").string();
  copy.destination_name = "Local folder";
  copy.transferred_bytes = 0;
  make_state();
  {
    auto persisted = shared->persisted.lock();
    ASSERT_TRUE(persisted.ok());
    (*persisted)->schedules.push_back(copy);
  }
  start_runner();
  // Index 1 is the copy, pushed behind the network row that make_state() put first.
  ASSERT_TRUE(roro_test::wait_until([&] { return row_has_status("Completed", 1); }));

  // Sharing is off at every start: the network row waits with its saved progress.
  const auto network = live_row(0);
  EXPECT_EQ(network.status, "Waiting");
  EXPECT_EQ(network.detail, "Rorozavari restarted; 2.0 KB is saved and will resume automatically");
  EXPECT_EQ(network.next_attempt_at, restarted);
  EXPECT_TRUE(connected_at().empty());
  // The interrupted run left no attempt in the row, so this one is the run after the restart.
  EXPECT_EQ(live_row(1).attempts, 1u);
  EXPECT_EQ(read_file(folder.path() / "Backup" / "Photos" / "a.txt"), a_bytes);
}

TEST_F(RunnerTest, ACopyRowRunsTheCopyJobAndLeavesOneHistoryRecord) {
  // The missing peer selects the copy job. The kind only decides the history's `scheduled` flag:
  // true here, false for the queued send in the first test.
  row.peer_id.reset();
  row.kind = "Scheduled";
  row.destination = (folder.path() / "Backup").string();
  row.destination_name = "Local folder";
  start_runner();
  ASSERT_TRUE(roro_test::wait_until([&] { return saved_history_has(1); }));

  EXPECT_EQ(read_file(folder.path() / "Backup" / "Photos" / "a.txt"), a_bytes);
  EXPECT_EQ(read_file(folder.path() / "Backup" / "Photos" / "sub" / "b.bin"), b_bytes);
  const auto saved = saved_document();
  EXPECT_EQ(saved.schedules[0].transferred_files, 2u);
  ASSERT_EQ(saved.history.size(), 1u) << "the copy job writes none of its own";
  EXPECT_EQ(saved.history[0].direction, "Local");
  EXPECT_EQ(saved.history[0].peer_name, "Local folder");
  EXPECT_EQ(saved.history[0].local_path, row.destination);
  EXPECT_TRUE(saved.history[0].scheduled);
  EXPECT_TRUE(connected_at().empty());
}

// Without time moving, only a save can wake the sleeping runner.
TEST_F(RunnerTest, ASaveWakesTheSleepingRunnerAndRowsRunInDueOrder) {
  // With the clock frozen no alarm can go off, so a timed wakeup cannot pass for the one caused by
  // the save.
  test_clock.set_auto_advance(false);
  make_state();
  {
    auto persisted = shared->persisted.lock();
    ASSERT_TRUE(persisted.ok());
    (*persisted)->schedules.clear();
  }
  start_runner();
  // The receipt task's alarm and the runner's.
  ASSERT_TRUE(roro_test::wait_until([&] { return test_clock.pending_alarms() >= 2; })) << "the runner sleeps";
  // Compared at the end to prove that the rows ran without the clock having moved.
  const auto asleep_since = clock.now();

  // Two rows with nowhere to go: each ends "Failed" at once, the earlier due one first.
  ScheduledTransfer later = row;
  later.id = "later";
  later.peer_id.reset();
  ScheduledTransfer earlier = later;
  earlier.id = "earlier";
  // Both rows are due, one now and one 30 seconds ago. They are stored in the opposite order, so
  // running them in list order would fail the test.
  earlier.due_at = later.due_at - 30;
  {
    auto persisted = shared->persisted.lock();
    ASSERT_TRUE(persisted.ok());
    (*persisted)->schedules = {later, earlier};
  }
  // Changing the rows in memory leaves the runner asleep; it is this save that wakes it.
  ASSERT_TRUE(state::save_persisted_state(*shared).ok());
  ASSERT_TRUE(roro_test::wait_until([&] { return row_has_status("Failed", 0) && row_has_status("Failed", 1); }));

  EXPECT_EQ(clock.now(), asleep_since);
  EXPECT_EQ(live_row(0).detail, "Scheduled destination is missing");
  EXPECT_EQ(live_row(0).attempts, 1u);
  ASSERT_TRUE(roro_test::wait_until([&] { return saved_history_has(2); }));
  const auto history = saved_document().history;  // newest first
  // Newest first, so the row that ran last is at index 0: "earlier" ran first and ended up at
  // index 1.
  EXPECT_EQ(history[0].job_id, "later");
  EXPECT_EQ(history[1].job_id, "earlier");
}

// The outcome of one run, recorded for a network row and for a copy row.
TEST_F(RunnerTest, EachOutcomeIsRecordedByTheFirstRuleThatMatches) {
  // Keeps the text alive for the c_str() pointer in the table below.
  const std::string sharing_off(safety::kSharingOff);
  // The copy row's detail is not compared, so the table holds only its status.
  struct Case {
    const char *text;
    std::string network_status, network_detail;
    std::string copy_status;
  };
  const std::vector<Case> cases = {
      {"Pre-transfer checks need attention: Disk is full", "Blocked",
       "Pre-transfer checks need attention: Disk is full", "Blocked"},
      {"__DIRIRODEVUVORO_RECIPIENT_DECLINED__:Not now", "Declined", "Not now. No file payload was sent.", "Declined"},
      {"Transfer cancelled", "Cancelled",
       "Cancelled while the transfer was running. Sent 0 bytes of 263.7 KB and verified 0 of 2 files; completed files "
       "remain on the receiver.",
       "Cancelled"},
      // A mark or prefix counts only at the start.
      {"__DIRIRODEVUVORO_RETRYABLE__:Pre-transfer checks need attention: Disk is full", "Waiting",
       "Waiting to reconnect to Study PC. Last connection attempt: Pre-transfer checks need attention: Disk is "
       "full. Retrying in 5 seconds; keep both apps open.",
       "Failed"},
      {"Transfer cancelled by sender", "Failed", "Transfer cancelled by sender", "Failed"},
      {"__DIRIRODEVUVORO_RETRYABLE__:Transfer cancelled", "Waiting",
       "Waiting to reconnect to Study PC. Last connection attempt: Transfer cancelled. Retrying in 5 seconds; keep "
       "both apps open.",
       "Failed"},
      {sharing_off.c_str(), "Waiting", sharing_off, "Failed"},
      {"Disk error", "Failed", "Disk error", "Failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    for (const bool network : {true, false}) {
      // Drops the state of the round before, so that the outcome is recorded on a fresh "Running"
      // row.
      shared.reset();
      row.status = "Running";
      row.peer_id = network ? std::optional<std::string>(device.id) : std::nullopt;
      make_state();
      // The page is shared by all rounds and keeps its events, so only the growth since this point
      // belongs to the current one.
      const auto before = page->progress().size();
      scheduler::record_schedule_outcome(*shared, *page, row, fail(std::string(c.text)));
      const auto after = live_row();
      EXPECT_EQ(after.status, network ? c.network_status : c.copy_status) << (network ? "network" : "copy");
      if (network) {
        EXPECT_EQ(after.detail, c.network_detail);
      }
      // Blocked, declined and waiting rows tell the page; the others only change the list.
      const auto events = page->progress();
      const bool announced = after.status == "Blocked" || after.status == "Declined" || after.status == "Waiting";
      ASSERT_EQ(events.size() - before, announced ? 1u : 0u);
      if (after.status == "Blocked") {
        EXPECT_EQ(events.back().direction, network ? "Sent" : "Local");
        EXPECT_EQ(events.back().current_file, "Pre-transfer checks need attention");
        // The blocked event carries the whole text with its prefix, unlike a decline, whose mark
        // is cut off in the row's detail.
        EXPECT_EQ(events.back().message, c.text);
      }
      if (after.status == "Waiting") {
        // The sharing-off case gets the same 5 seconds as a retryable failure, although its
        // message does not mention a retry.
        EXPECT_EQ(after.next_attempt_at, test_clock.unix_seconds() + 5);
        EXPECT_EQ(events.back().message, after.detail);
      }
    }
  }
}

}  // namespace runner_test
