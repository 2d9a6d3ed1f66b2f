#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "sessions/task_helpers.hpp"
#include "support/wait_until.hpp"
#include "transfer/fake_reception.hpp"
#include "transfer/receive/incoming_connection.hpp"

namespace {

using namespace roro::transfer;
using namespace roro::transfer::testing;
using roro::Status;
using roro::sessions::testing::FakeSessionState;
using roro::sessions::testing::make_identity;
using roro::sessions::testing::run_to_end;

class SenderCancellationTest : public ::testing::Test {
 protected:
  SenderCancellationTest() : state(make_identity("me", "Me"), clock), reception(state) {}

  // A receiving job that waits for `release` and counts its starts and its clean-ups.
  asio::awaitable<Status> job() {
    ++starts;
    struct CleanUp {
      std::atomic<int> &count;
      ~CleanUp() { ++count; }
    } clean_up{clean_ups};
    co_await release.notified();
    co_return roro::fail("engine result");
  }

  Status run(asio::awaitable<Status> work) { return run_to_end(runtime, std::move(work)); }

  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
  FakeSessionState state;
  FakeReception reception;
  roro::runtime::Notify release;
  std::atomic<int> starts{0};
  std::atomic<int> clean_ups{0};
};

TEST_F(SenderCancellationTest, ACancellationRecordedBeforehandNeverStartsTheJob) {
  reception.cancel("dev", "incoming-x");
  auto result = run(run_unless_cancelled_by_sender(reception, "dev", "incoming-x", job()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Transfer cancelled by sender");
  EXPECT_EQ(starts, 0);
}

TEST_F(SenderCancellationTest, ACancellationDuringTheJobDropsItAtItsWait) {
  roro::sessions::testing::Slot<Status> outcome;
  auto handle = roro::sessions::testing::spawn_into(
      runtime, run_unless_cancelled_by_sender(reception, "dev", "incoming-x", job()), outcome);
  ASSERT_TRUE(roro_test::wait_until([&] { return starts > 0; }));
  reception.cancel("dev", "someone-else's");  // a change that is not ours: the job goes on
  ASSERT_TRUE(roro_test::wait_until([&] { return reception.cancellation_checks >= 2; }));
  EXPECT_FALSE(handle.finished());
  reception.cancel("dev", "incoming-x");
  handle.wait();
  ASSERT_FALSE(outcome.value->ok());
  EXPECT_EQ(outcome.value->error(), "Transfer cancelled by sender");
  EXPECT_EQ(starts, 1) << "the job is never started again";
  EXPECT_EQ(clean_ups, 1);
}

TEST_F(SenderCancellationTest, AnAbortedHandlingEndsOnlyAfterTheJobsCleanUp) {
  // The clean-up takes a while, so a handling that does not wait for it ends first.
  auto slow_job = [this]() -> asio::awaitable<Status> {
    ++starts;
    struct CleanUp {
      std::atomic<int> &count;
      ~CleanUp() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++count;
      }
    } clean_up{clean_ups};
    co_await release.notified();
    co_return roro::fail("engine result");
  };
  roro::sessions::testing::Slot<Status> outcome;
  auto handle = roro::sessions::testing::spawn_into(
      runtime, run_unless_cancelled_by_sender(reception, "dev", "incoming-x", slow_job()), outcome);
  ASSERT_TRUE(roro_test::wait_until([&] { return starts > 0; }));
  handle.abort();
  handle.wait();
  EXPECT_EQ(clean_ups, 1) << "the job outlived the handling that started it";
  EXPECT_FALSE(outcome.value.has_value());
}

// A change of the watch that lands as the job ends is looked at first; the job's end, already
// announced by then, still ends the handling, with the job's own result: also when the change is
// the sender cancelling this very transfer, which came too late to stop it.
TEST_F(SenderCancellationTest, AJobEndingAsTheWatchChangesEndsWithItsOwnResult) {
  for (const char *cancelled : {"someone-else's", "incoming-x"}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(cancelled) + ", round " + std::to_string(round));
      reception.cancellations.clear();
      auto ends_with_a_change = [&]() -> asio::awaitable<Status> {
        reception.cancel("dev", cancelled);
        co_return roro::fail("engine result");
      };
      auto result = run(run_unless_cancelled_by_sender(reception, "dev", "incoming-x", ends_with_a_change()));
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "engine result");
    }
  }
}

TEST_F(SenderCancellationTest, TheJobsOwnResultPassesThrough) {
  release.notify_one();
  auto result = run(run_unless_cancelled_by_sender(reception, "dev", "incoming-x", job()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "engine result");

  reception.poisoned = true;
  auto poisoned = run(run_unless_cancelled_by_sender(reception, "dev", "incoming-x", job()));
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "State lock poisoned");
}

}  // namespace
