/*
 * Checks the two ways in which progress reaches the page: events emitted at once on a change of
 * status, and events that a ProgressTicker gathers between ticks. The recorder keeps events and
 * keep-awake updates in one sequence, so their relative order can be asserted. The ticker runs on
 * the runtime's threads, so a test waits until it sleeps on the clock before moving time or
 * reading results. Destroying the ticker flushes what is still pending, which is why tickers live
 * in inner scopes. The last test covers the reuse figures kept in the persisted state.
 */
#include "transfer/progress_events.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/json.hpp"
#include "runtime/time.hpp"
#include "support/wait_until.hpp"

namespace roro::transfer {
namespace {

using namespace std::chrono_literals;
using records::TransferProgress;

// Records the events and the statuses keep-awake was told, in one sequence.
class Recorder final : public runtime::KeepAwakeActivities {
 public:
  // Reads the payload back from its JSON, so the tests compare what a listener could read from it.
  // A payload that cannot be read adds the line "event ?" but no entry in events_, and fails the
  // test.
  void record(std::string_view event, const nlohmann::json &payload) {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(event, "transfer-progress");
    auto read = records::read_json_value<TransferProgress>(payload);
    EXPECT_TRUE(read.ok()) << payload.dump();
    if (read) events_.push_back(*read);
    lines_.push_back("event " + std::string(read ? read->status : "?"));
  }
  // Progress may only update an activity that some other part has begun, so a call here is a
  // failure.
  std::unique_ptr<runtime::AwakeActivity> begin(std::string, std::string,
                                                std::optional<runtime::ActivityFlags>) override {
    ADD_FAILURE() << "progress begins no activity";
    return nullptr;
  }
  // Goes into the same list as the events under the same lock, which makes "awake before event"
  // something a test can check.
  void update_activity(std::string_view job_id, std::string_view direction, std::string_view status) override {
    std::lock_guard lock(mutex_);
    lines_.push_back("awake " + std::string(job_id) + " " + std::string(direction) + " " + std::string(status));
  }

  // Returns a copy made under the lock, so a test can inspect it while the ticker goes on
  // recording.
  std::vector<TransferProgress> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TransferProgress> events_;
  std::vector<std::string> lines_;
};

class RecordingSink final : public runtime::EventSink {
 public:
  // The base is constructed first and takes a copy of the pointer; only then is the parameter
  // moved into the member. One recorder thus serves as both the keep-awake side and the event log.
  RecordingSink(runtime::Runtime *runtime, std::shared_ptr<Recorder> recorder)
      : EventSink(runtime, recorder), recorder_(std::move(recorder)) {}
  Status emit(std::string_view event, const nlohmann::json &payload) override {
    recorder_->record(event, payload);
    return fail("the page is gone");  // every emitter ignores it
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

const ProgressSubject kSubject{.job_id = "job-1", .direction = "Sent", .source_name = "Photos",
                               .peer_name = "Desk", .total_bytes = 5000, .total_files = 3};

class ProgressEventsTest : public ::testing::Test {
 protected:
  // The ticker has looked and is waiting for its next tick.
  void wait_for_ticker_parked() {
    // One pending alarm means the ticker is asleep. If the clock moved before that alarm was set,
    // the ticker would count its interval from the later time and miss the tick.
    ASSERT_TRUE(roro_test::wait_until([&] { return clock.pending_alarms() == 1; }));
  }
  void tick_and_settle() {
    // Once the ticker has set its next alarm, its work for this tick is done and its event, if
    // there was one, has been recorded.
    clock.advance(kProgressTick);
    wait_for_ticker_parked();
  }

  runtime::TestClock clock;
  runtime::Runtime runtime{clock, 2, 1};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>(&runtime, recorder);
};

TEST_F(ProgressEventsTest, ImmediateAndTickedEventsInOrder) {
  // The delta of 9 is passed in on purpose, to show that an immediate event drops it.
  emit_transfer_progress(*events, {.payload_delta = 9, .job_id = "job-1", .direction = "Sent", .status = "Checking",
                                   .source_name = "Photos", .peer_name = "Desk", .current_file = "Checking files",
                                   .total_bytes = 5000, .total_files = 3});
  {
    auto ticker = ProgressTicker::start(events, kSubject);
    wait_for_ticker_parked();  // the first tick came at once, with nothing moved
    tick_and_settle();
    EXPECT_EQ(recorder->events().size(), 1u) << "no data moved, no ticked event";

    ticker.progress().set_detail("Photos/a.jpg", "Transferring", "");
    // The arguments are the total bytes, the total files and the bytes added. The two calls, 1000
    // and 500, come out as one event with a delta of 1500, a total of 1500 and 1 file.
    ticker.progress().record_moved(1000, 0, 1000);
    ticker.progress().record_moved(1500, 1, 500);
    tick_and_settle();
    tick_and_settle();  // nothing since

    // Immediate events do not wait for a tick, and they tell keep-awake the status before the
    // event goes out. Ticked events leave keep-awake alone, so they appear below without an
    // "awake" line.
    emit_transfer_progress(*events, {.job_id = "job-1", .direction = "Sent", .status = "Paused",
                                     .source_name = "Photos", .peer_name = "Desk", .bytes_done = 1500,
                                     .total_bytes = 5000, .files_done = 1, .total_files = 3});
    emit_transfer_progress(*events, {.job_id = "job-1", .direction = "Sent", .status = "Transferring",
                                     .source_name = "Photos", .peer_name = "Desk", .bytes_done = 1500,
                                     .total_bytes = 5000, .files_done = 1, .total_files = 3});
    ticker.progress().set_detail("Photos/b.jpg", "Transferring", "Sending b.jpg");
    // No tick follows in this scope, so these 200 bytes can be reported only by the ticker's
    // destructor.
    ticker.progress().record_moved(1700, 1, 200);
  }  // the job ends inside an interval: its last bytes are flushed, then nothing more
  // A ticker still running would add lines here.
  clock.advance(3 * kProgressTick);

  EXPECT_EQ(recorder->lines(), (std::vector<std::string>{
                                   "awake job-1 Sent Checking", "event Checking",
                                   "event Transferring",
                                   "awake job-1 Sent Paused", "event Paused",
                                   "awake job-1 Sent Transferring", "event Transferring",
                                   "event Transferring"}));
  auto seen = recorder->events();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].payload_delta, 0u) << "an immediate event never carries a delta";
  EXPECT_EQ(seen[1], (TransferProgress{.payload_delta = 1500, .job_id = "job-1", .direction = "Sent",
                                       .status = "Transferring", .source_name = "Photos", .peer_name = "Desk",
                                       .current_file = "Photos/a.jpg", .bytes_done = 1500, .total_bytes = 5000,
                                       .files_done = 1, .total_files = 3, .message = ""}))
      << "two additions between ticks make one event";
  EXPECT_EQ(seen[4], (TransferProgress{.payload_delta = 200, .job_id = "job-1", .direction = "Sent",
                                       .status = "Transferring", .source_name = "Photos", .peer_name = "Desk",
                                       .current_file = "Photos/b.jpg", .bytes_done = 1700, .total_bytes = 5000,
                                       .files_done = 1, .total_files = 3, .message = "Sending b.jpg"}));
}

TEST_F(ProgressEventsTest, AJobThatEndsWithNothingPendingEmitsNothing) {
  {
    auto ticker = ProgressTicker::start(events, kSubject);
    wait_for_ticker_parked();
    // The tick reports these 10 bytes and takes them off the pending count, so the destructor has
    // nothing left to send.
    ticker.progress().record_moved(10, 0, 10);
    tick_and_settle();
    ASSERT_EQ(recorder->events().size(), 1u);
  }
  EXPECT_EQ(recorder->events().size(), 1u) << "the last flush found nothing to report";
}

TEST_F(ProgressEventsTest, DeltasAddUpToTheBytesMoved) {
  clock.set_auto_advance(true);  // ticks run as fast as the tasks allow while data moves
  constexpr std::uint64_t kPieces = 20000;
  std::uint64_t moved = 0;
  {
    auto ticker = ProgressTicker::start(events, kSubject);
    std::thread data_path([&] {
      for (std::uint64_t piece = 1; piece <= kPieces; ++piece) {
        // `piece` stays below 61441, so the sizes are 1, 2, 3 up to 20000 and add up to 200010000
        // bytes. Only this thread touches `moved` until the join.
        moved += piece % 61441;
        ticker.progress().record_moved(moved, piece / 1000, piece % 61441);
      }
    });
    // Joined while the ticker is alive, so its last flush comes after the last recorded byte.
    // Without that order, the tail of the data could be missing from the sum.
    data_path.join();
  }
  std::uint64_t reported = 0;
  auto seen = recorder->events();
  for (const auto &event : seen) reported += event.payload_delta;
  EXPECT_EQ(reported, moved);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().bytes_done, moved) << "the final flush reports the final totals";
  EXPECT_EQ(seen.back().files_done, kPieces / 1000);
}

TEST(UpdateRecordCounters, SetsTheReusedFiguresOfTheJobsRowOnly) {
  records::ScheduledTransfer first, second;
  first.id = "s-1";
  second.id = "s-2";
  // Starts with figures of its own to show that an update replaces them: adding would give 4097
  // bytes and 3 files.
  second.reused = {.bytes = 1, .files = 1};
  state::PersistedState document;
  document.schedules = {first, second};
  state::KestrelState state("/nonexistent/state.json", state::StateServices{}, state::LoadedIdentity{},
                            std::move(document));

  ASSERT_TRUE(update_record_counters(state, "s-2", 4096, 2).ok());
  ASSERT_TRUE(update_record_counters(state, "s-9", 7, 7).ok()) << "no such row: nothing changes";
  {
    // The read guard sits in its own scope and is released before the same lock is taken again
    // below.
    auto persisted = state.persisted.read();
    ASSERT_TRUE(persisted.ok());
    EXPECT_EQ((*persisted)->schedules[0].reused, (records::ReuseStats{}));
    EXPECT_EQ((*persisted)->schedules[1].reused, (records::ReuseStats{.bytes = 4096, .files = 2}));
  }

  try {
    // The exception unwinds through the guard, which marks the lock as poisoned. Later updates
    // then return an error and do not touch the document.
    auto guard = state.persisted.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error &) {
  }
  auto poisoned = update_record_counters(state, "s-1", 1, 1);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "State lock poisoned");
}

}  // namespace
}  // namespace roro::transfer
