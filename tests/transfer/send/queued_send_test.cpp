/*
 * Drives start_queued_send against a scripted receiver and checks three outcomes: the returned
 * result or error text, the figures written to the state file, and the release of what the send
 * registered. A test prepares the row and the shared state, queues the receiver's answers by
 * message type, then runs the send to its end. Actions placed inside those answers let a test
 * inspect or disturb the job at a known point of the conversation. Tests that loop over cases
 * replace the receiver, the channel pair and the shared state before preparing the next case, so
 * nothing carries over. The last test runs in real time and stops the job from outside while it
 * waits.
 */
#include "transfer/send/queued_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "safety/sharing.hpp"
#include "state/state_file.hpp"
#include "support/wait_until.hpp"
#include "transfer/send_fixture.hpp"

namespace queued_send_test {

using namespace send_fixture;
using namespace std::chrono_literals;

const std::string kSharingOff(safety::kSharingOff);
// Expected when the connection is disabled under a running job. A device that is already disabled
// when the send starts is refused with a different text, listed in the refusal cases below.
const std::string kDisabledConnection =
    kRetry + "Connection disabled or permissions changed. Verified files and saved partial data are kept; enable "
             "the connection to resume safely.";

// Leaves the guarded part poisoned by throwing while its guard is held, so the guard is destroyed
// during unwinding. The catch keeps the exception from ending the test. The part must be lockable
// beforehand; otherwise the assertion returns from this helper without poisoning anything.
template <class T>
void poison(runtime::Guarded<T> &part) {
  try {
    auto guard = part.lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error &) {
  }
}

class QueuedSendTest : public SendFixture {
 public:
  explicit QueuedSendTest(bool real_time = false) : SendFixture(real_time) {}

  // The state with sharing on, as a queued send normally finds it.
  void share() {
    // An existing state is kept, so a test may call make_state() or share() itself, alter the
    // result, and still call start(). Changes to the row have to come before the state is made if
    // they are to be in it.
    if (!shared) make_state();
    shared->presence.sharing.enable(60);
  }

  // Turns sharing on only when no state exists yet. A test that made the state without sharing
  // therefore keeps it off through this call.
  Result<records::SendResult> start() {
    if (!shared) share();
    auto served = services();
    return exchange<records::SendResult>(
        [&] { return start_queued_send(served, QueuedSend{device.id, row.id, row.paths, false}); });
  }

  // The control cells of the running job, as the pause and cancel commands find them.
  state::JobControl running_job() {
    // Looks the job up in the registry, so it succeeds only while the send is running; tests call
    // it from inside a receiver's answer. A miss is recorded as a failure and yields an empty
    // JobControl, because a fatal assertion cannot be used in a function that returns a value.
    auto found = state::find_running_job(shared->jobs, row.id);
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : state::JobControl{};
  }

  // Reads the file back from disk rather than looking at the state in memory, so a figure that was
  // updated but never saved is noticed.
  records::ScheduledTransfer saved_row() {
    auto read = state::read_state_document(*state::read_whole_file(shared->state_path));
    EXPECT_TRUE(read.ok());
    return read.ok() ? read->schedules.at(0) : records::ScheduledTransfer{};
  }

  // Nothing of the send stays registered.
  void expect_nothing_registered() {
    auto found = state::find_running_job(shared->jobs, row.id);
    EXPECT_FALSE(found.ok());
    // Registering the same device and row again is the probe: it is refused while an earlier
    // registration is alive, as the first test shows. The probe's own registration is held by this
    // local and goes with it.
    auto again = shared->transfer_sessions.register_session(device.id, row.id);
    EXPECT_TRUE(again.ok()) << "the connection registration was released";
    EXPECT_EQ(keep_awake->live.load(), 0);
  }
};

TEST_F(QueuedSendTest, RunsTheJobWithItsRegistrationsAndSavesTheFiguresItReached) {
  int seen_while_running = 0;
  // The action runs before the approval is sent, so the job is registered but no file data has
  // moved: the byte count is still 0 and a second registration for the same transfer is refused.
  receiver.on("Start", {act([&] {
                          auto job = running_job();
                          EXPECT_EQ(job.transferred_bytes->load(), 0u);
                          EXPECT_FALSE(shared->transfer_sessions.register_session(device.id, row.id).ok())
                              << "one connection per transfer";
                          seen_while_running = keep_awake->live.load();
                        }),
                        say(message(records::ControlIncomingApproval{true, false, "Accepted"}))});
  auto result = start();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->job_id, "job-1");
  // The variable starts at 0, so this also proves that the action in the answer really ran.
  EXPECT_EQ(seen_while_running, 1);
  const auto begun = keep_awake->begun();
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0].job_id, "job-1");
  EXPECT_EQ(begun[0].direction, "Sent");
  EXPECT_TRUE(begun[0].with_flags);
  EXPECT_EQ(saved_row().transferred_bytes, row.total_bytes);
  EXPECT_EQ(saved_row().transferred_files, 2u);
  const auto starts = receiver.of_type("Start");
  const auto &offer = std::get<records::TransferStart>(starts.at(0).value);
  EXPECT_EQ(offer.source_name, "Photos") << "named after the selection";
  EXPECT_FALSE(offer.scheduled);
  expect_nothing_registered();
}

// Each case leaves the device, the state or the registries in a state that refuses the send before
// any connection is opened.
TEST_F(QueuedSendTest, RefusesBeforeConnectingWhenTheDeviceOrTheStateDoNotAllowIt) {
  struct Case {
    const char *name;
    std::function<void(QueuedSendTest &)> before;
    std::string expected;
  };
  // Declared outside the cases so that the registration outlives the callback that makes it and is
  // still held when the send starts.
  std::shared_ptr<state::TransferSession> alive;
  const std::vector<Case> cases = {
      {"forgotten device", [](QueuedSendTest &t) { t.device.id = "peer-2"; }, "Select a paired destination device"},
      {"disabled device", [](QueuedSendTest &t) { t.device.enabled = false; },
       kRetry + "This device connection is temporarily disabled. Enable it to resume queued transfers."},
      {"receive-only", [](QueuedSendTest &t) { t.device.connection_mode = records::ConnectionMode::receive_only; },
       kAttention + "This connection no longer allows sending."},
      {"previous connection alive",
       [&](QueuedSendTest &t) {
         t.share();
         alive = *t.shared->transfer_sessions.register_session("peer-1", "job-1");
       },
       kRetry + "This transfer is finishing its previous connection. Saved progress is kept; retry shortly."},
      {"state lock poisoned",
       [](QueuedSendTest &t) {
         // The state has to exist before it can be poisoned, and having sharing on rules that out
         // as the reason for the refusal.
         t.share();
         poison(t.shared->persisted);
       },
       "State lock poisoned"},
      {"job lock poisoned",
       [](QueuedSendTest &t) {
         t.share();
         poison(t.shared->jobs);
       },
       "Job lock poisoned"},
      {"sharing off", [](QueuedSendTest &t) { t.make_state(); }, kSharingOff},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    receiver = ScriptedReceiver(clock);
    pair = channel_pair();
    shared.reset();
    alive.reset();
    // The device is rebuilt before the case's callback runs, because earlier cases change its id,
    // enabled flag or connection mode.
    device = records::PairedDevice{.id = "peer-1", .display_name = "Study PC", .os = "linux",
                                   .public_key = "S2V5IG9mIHRoZSBzdHVkeSBQQw=="};
    connects = 0;
    c.before(*this);
    // The row's device stays "peer-1": a forgotten device is missing from the paired list.
    const std::string asked = "peer-1";
    auto served = services();
    auto result = exchange<records::SendResult>(
        [&] { return start_queued_send(served, QueuedSend{asked, row.id, row.paths, true}); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(connects.load(), 0);
    // Releases the registration held by the "previous connection alive" case; otherwise the probe
    // below would be refused by the test's own session.
    alive.reset();
    // With a poisoned lock, a failed lookup could come from the lock rather than from the job's
    // absence, so the check would prove nothing.
    if (!shared->persisted.poisoned() && !shared->jobs.poisoned()) expect_nothing_registered();
  }
}

TEST_F(QueuedSendTest, ACancelBeforeTheJobFirstRunsEndsItBeforeAnyConnection) {
  share();
  // The hook fires when the keep-awake request begins. The cancel must succeed there, which
  // requires the job to be registered before that request, while the connection count below shows
  // that connecting comes later.
  keep_awake->on_begin = [&] { ASSERT_TRUE(state::cancel_job(shared->jobs, row.id).ok()); };
  auto result = start();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Transfer cancelled");
  EXPECT_EQ(connects.load(), 0);
  expect_nothing_registered();
}

TEST_F(QueuedSendTest, AJobErrorAfterTheUserCancelledReadsAsCancelled) {
  // The two parts form one answer played in order: the cancel is recorded first, then the receiver
  // reports its error. The user's cancel must win over "Disk is full".
  receiver.on("PreflightEntries", Answer{act([&] { (void)state::cancel_job(shared->jobs, row.id); })} +
                                      blocked("Disk is full"));
  auto result = start();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Transfer cancelled");
}

TEST_F(QueuedSendTest, TheSharingGuardEndsTheJobWhenItsSessionEndsOrIsReplaced) {
  struct Case {
    const char *name;
    bool enable_again;
    bool cancelled_after;  // so a scan still running stops
  };
  for (const Case c : {Case{"turned off", false, true}, Case{"off and on again", true, false}}) {
    SCOPED_TRACE(c.name);
    receiver = ScriptedReceiver(clock);
    pair = channel_pair();
    shared.reset();
    share();
    // A copy taken during the run. Its cells are reached through pointers, so the cancel flag can
    // still be read after the job has left the registry.
    state::JobControl seen;
    receiver.on("Start", {act([&] {
                            seen = running_job();
                            shared->presence.sharing.end("Turned off");
                            // Sharing is on again at once, yet the job must still end: it belongs
                            // to the session it started under, not to whichever one is current. In
                            // this case the cancel flag stays unset.
                            if (c.enable_again) shared->presence.sharing.enable(60);
                          }),
                          fall_silent()});
    auto result = start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kSharingOff);
    EXPECT_EQ(seen.cancelled->load(), c.cancelled_after);
    expect_nothing_registered();
  }
}

TEST_F(QueuedSendTest, AnExpiredSessionEndsTheJob) {
  share();  // one hour, of which only the last 30 seconds are left
  // Sharing was enabled for 60 minutes, or 3600 s; moving the wall clock on by 3570 s leaves 30 s.
  // The move must follow share(), or the session would be counted from the later time.
  test_clock.set_wall(test_clock.wall_now() + 3570s);
  receiver.on("Start", keep_alives(10, 10s));  // the receiver keeps the sender's wait alive meanwhile
  const auto began = clock.now();
  auto result = start();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSharingOff);
  EXPECT_GE(clock.now() - began, 30s);
  // Without the expiry the receiver's keep-alives would hold the job for 100 s.
  EXPECT_LE(clock.now() - began, 40s);
}

TEST_F(QueuedSendTest, TheFiguresAreSavedHoweverTheJobEnds) {
  struct Case {
    const char *name;
    std::function<void(QueuedSendTest &)> script;
    std::uint64_t bytes, files;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"completed", [](QueuedSendTest &) {}, row.total_bytes, 2, true},
      {"second file refused",
       [](QueuedSendTest &t) {
         // Two answers queued for the same message type are used in turn, so the first file is
         // accepted and the second refused.
         t.receiver.on("FileEnd", file_ack(true));
         t.receiver.on("FileEnd", file_ack(false, "Disk error"));
       },
       row.total_bytes, 1, false},  // the streamed bytes count, the refused file does not
      {"cancelled by the user",
       [](QueuedSendTest &t) {
         // Finish arrives after both files have been acknowledged, so the full byte count and 2
         // files are expected although the send fails.
         t.receiver.on("Finish", {act([&t] { (void)state::cancel_job(t.shared->jobs, t.row.id); }), fall_silent()});
       },
       row.total_bytes, 2, false},
      {"sharing ended",
       [](QueuedSendTest &t) {
         t.receiver.on("Finish", {act([&t] { t.shared->presence.sharing.end("Turned off"); }), fall_silent()});
       },
       row.total_bytes, 2, false},
      {"saved progress above the row's totals is capped",
       [](QueuedSendTest &t) {
         // Only the stored row is lowered; the fixture's row keeps its real totals. The job still
         // moves both files, but the saved figures stop at 1000 bytes and 1 file. The lock is
         // released when this callback returns, before the send starts.
         auto persisted = t.shared->persisted.lock();
         (*persisted)->schedules[0].total_bytes = 1000;
         (*persisted)->schedules[0].file_count = 1;
       },
       1000, 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    receiver = ScriptedReceiver(clock);
    pair = channel_pair();
    shared.reset();
    share();
    // Runs after the receiver is replaced and the state is made, since the scripts queue answers
    // on the one and edit the other.
    c.script(*this);
    auto result = start();
    EXPECT_EQ(result.ok(), c.succeeds) << (result.ok() ? "" : result.error());
    const auto saved = saved_row();
    EXPECT_EQ(saved.transferred_bytes, c.bytes);
    EXPECT_EQ(saved.transferred_files, c.files);
    expect_nothing_registered();
  }
}

TEST_F(QueuedSendTest, TheJobStartsFromTheRowsSavedFigures) {
  // Set before share(), so that the state is made with these figures. The job's counter then reads
  // 1234 at Start, and the refusal leaves 1234 in the file.
  row.transferred_bytes = 1234;
  row.transferred_files = 1;
  share();
  std::uint64_t seeded = 0;
  receiver.on("Start", {act([&] { seeded = running_job().transferred_bytes->load(); }),
                        say(message(records::ControlIncomingApproval{false, false, "Not now"}))});
  auto result = start();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "__DIRIRODEVUVORO_RECIPIENT_DECLINED__:Not now");
  EXPECT_EQ(seeded, 1234u);
  EXPECT_EQ(saved_row().transferred_bytes, 1234u) << "a declined attempt keeps the saved figures";
}

// Real time, so that the watchdogs' reaction is measured as the user sees it.
class IntegrationQueuedSendWatchdogs : public QueuedSendTest {
 public:
  IntegrationQueuedSendWatchdogs() : QueuedSendTest(true) {}
};

TEST_F(IntegrationQueuedSendWatchdogs, CancelAndADisabledConnectionStopTheJobAtTheWatchdogsNextLook) {
  struct Case {
    const char *name;
    std::function<void(IntegrationQueuedSendWatchdogs &)> stop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"cancel", [](auto &t) { ASSERT_TRUE(state::cancel_job(t.shared->jobs, t.row.id).ok()); }, "Transfer cancelled"},
      // What disabling, reconfiguring or forgetting the device does to its live connections (the
      // state file's save that follows is not the watchdog's to measure).
      {"device disabled", [](auto &t) { ASSERT_TRUE(t.shared->transfer_sessions.disable_peer_connections("peer-1").ok()); },
       kDisabledConnection},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    receiver = ScriptedReceiver(clock);
    pair = channel_pair();
    shared.reset();
    share();
    // Atomic because the runtime sets it while the test's own thread polls it.
    std::atomic<bool> offered{false};
    // The receiver takes the offer and then says nothing: the sender waits for its decision.
    receiver.on("Start", {act([&] { offered = true; }), fall_silent()});
    auto served = services();
    // The receiver and the send are spawned separately instead of going through exchange(), which
    // returns only once the send is over; here the test has to act in the middle of it.
    auto serving = runtime.spawn(receiver.serve(*pair.receiver));
    auto [sender, answer] = runtime::make_oneshot<Result<records::SendResult>>();
    // The coroutine takes its inputs as parameters, which are kept in its frame. Captures would
    // live in the temporary lambda object, which is gone once this statement ends while the
    // coroutine may still be running.
    runtime.spawn([](SendServices served, QueuedSend send,
                     runtime::OneShotSender<Result<records::SendResult>> out) -> asio::awaitable<void> {
      out.set(co_await start_queued_send(served, std::move(send)));
    }(served, QueuedSend{device.id, row.id, row.paths, false}, std::move(sender)));
    // Stopping before the offer has arrived would exercise an earlier stage of the send instead of
    // the wait for the receiver's decision.
    ASSERT_TRUE(roro_test::wait_until([&] { return offered.load(); }));

    const auto stopped_at = std::chrono::steady_clock::now();
    c.stop(*this);
    auto result = answer.receive_for(5s);
    const auto reaction = std::chrono::steady_clock::now() - stopped_at;
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), c.expected);
    // The watchdogs look every 150 ms; a job that missed the flag would wait for the receiver's
    // decision until the 5-second limit above. A loaded machine may add some delay to the look.
    EXPECT_LT(reaction, 2s);
    // The sender's end is given up first so that the silent receiver can finish. Its task is then
    // joined before the next case replaces the receiver and the channel pair it refers to.
    pair.sender.reset();
    (void)runtime::testing::run(runtime, serving.join());
  }
}

}  // namespace queued_send_test
