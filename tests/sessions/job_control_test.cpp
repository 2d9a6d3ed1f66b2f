/*
 * Checks the control cells of a transfer job and the watchdog that stops a send when its
 * connection is disabled. The fixture wraps a timed send in the watchdog, with a test clock
 * driving both the send and the alarm that flips the flag. Counters for starts and clean-ups show
 * whether the send ran at all and whether it was torn down.
 */
#include <gtest/gtest.h>

#include "runtime/time.hpp"
#include "sessions/job_control.hpp"
#include "task_helpers.hpp"

namespace {

using namespace roro::sessions;
using namespace std::chrono_literals;
using roro::Result;
using roro::runtime::sleep_for;

const std::string kDisabled =
    "__DIRIRODEVUVORO_RETRYABLE__:Connection disabled or permissions changed. Verified files and saved partial data "
    "are kept; enable the connection to resume safely.";

TEST(JobControlCells, FreshAndSharedByEveryCopy) {
  JobControl control = new_job_control();
  EXPECT_FALSE(control.connection_disabled->load() || control.paused->load() || control.cancelled->load());
  EXPECT_EQ(control.transferred_bytes->load() + control.transferred_files->load(), 0u);
  // Copying the control copies pointers to the cells, so a store through either copy is seen by
  // both.
  JobControl copy = control;
  copy.paused->store(true);
  copy.transferred_bytes->store(42);
  EXPECT_TRUE(control.paused->load());
  EXPECT_FALSE(control.cancelled->load()) << "cells are independent";
  EXPECT_EQ(control.transferred_bytes->load(), 42u);
  EXPECT_NE(new_job_control().paused.get(), control.paused.get());
}

class ConnectionWatchdogTest : public ::testing::Test {
 protected:
  ConnectionWatchdogTest() { clock.set_auto_advance(true); }

  // A send that takes `duration` and counts its starts and clean-ups.
  asio::awaitable<Result<int>> send(roro::runtime::Duration duration) {
    // An asio coroutine does not run its body until it is awaited, so building the send in watch()
    // leaves this counter at zero.
    ++starts;
    // The destructor also runs when the suspended coroutine is destroyed, so a send cut off during
    // its sleep is still counted.
    struct CleanUp {
      int &count;
      ~CleanUp() { ++count; }
    } clean_up{clean_ups};
    co_await sleep_for(clock, duration);
    co_return 7;
  }
  Result<int> watch(roro::runtime::Duration send_takes) {
    return roro::sessions::testing::run_to_end(runtime, watch_connection_permission(clock, control.connection_disabled, send(send_takes)));
  }
  void disable_after(roro::runtime::Duration delay) {
    // The alarm captures its own copy of the flag pointer and sets the same cell that the watchdog
    // reads.
    clock.set_alarm(clock.now() + delay, [flag = control.connection_disabled] { flag->store(true); });
  }

  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
  JobControl control = new_job_control();
  int starts = 0;
  int clean_ups = 0;
};

TEST_F(ConnectionWatchdogTest, AnAlreadyDisabledConnectionNeverStartsTheSend) {
  control.connection_disabled->store(true);
  auto result = watch(1s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kDisabled);
  EXPECT_EQ(starts, 0);
}

TEST_F(ConnectionWatchdogTest, DisablingMidSendStopsItAtTheNextTick) {
  // Ticks fall at 900 ms and 1050 ms, so a flag set at 1000 ms is noticed at 1050 ms, long before
  // the 60-second send would end.
  disable_after(1000ms);
  const auto started = clock.now();
  auto result = watch(60s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kDisabled);
  EXPECT_EQ(clock.now() - started, 1050ms) << "ticks come every 150 ms from the start";
  EXPECT_EQ(clean_ups, 1) << "the send was dropped where it stood";
}

TEST_F(ConnectionWatchdogTest, ASendThatEndsBetweenTicksKeepsItsResult) {
  // The tick at 150 ms still finds the connection enabled and the send ends at 155 ms. The flag
  // changes at 160 ms, too late to replace a finished result.
  disable_after(160ms);
  auto result = watch(155ms);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, 7);
}

}  // namespace
