#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "runtime/sync.hpp"

namespace roro::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(TestClock, RingsAlarmsInDeadlineOrderAtTheirOwnTime) {
  TestClock clock;
  auto start = clock.now();
  std::vector<std::pair<std::string, Duration>> rung;
  auto record = [&](std::string name) { return [&, name] { rung.emplace_back(name, clock.now() - start); }; };
  // A closing alarm rings after the plain ones of its instant, whichever was set first, and
  // before any later instant.
  clock.set_closing_alarm(start + 3s, record("closes 3s"));
  clock.set_alarm(start + 3s, record("c"));
  clock.set_alarm(start + 1s, record("a"));
  auto cancelled = clock.set_alarm(start + 2s, record("never"));
  clock.set_alarm(start + 9s, record("later"));
  clock.set_alarm(start + 4s, record("d"));
  EXPECT_TRUE(clock.cancel_alarm(cancelled));
  EXPECT_FALSE(clock.cancel_alarm(cancelled));

  clock.advance(5s);

  std::vector<std::pair<std::string, Duration>> expected{{"a", 1s}, {"c", 3s}, {"closes 3s", 3s}, {"d", 4s}};
  EXPECT_EQ(rung, expected);
  EXPECT_EQ(clock.now() - start, 5s);
  EXPECT_EQ(clock.pending_alarms(), 1u);
}

TEST(TestClock, WallTimeMovesWithSteadyTimeAndCanBeSet) {
  TestClock clock;
  EXPECT_EQ(clock.unix_seconds(), 1767225600);
  clock.advance(90s);
  EXPECT_EQ(clock.unix_seconds(), 1767225690);
  clock.set_wall(WallTime{} - 1500ms);
  EXPECT_EQ(clock.unix_seconds(), -2);  // rounded down, not toward zero
}

TEST(RealClock, AlarmRingsAfterItsDeadline) {
  auto &clock = real_clock();
  Notify rung;
  auto deadline = clock.now() + 20ms;
  clock.set_alarm(deadline, [&] { rung.notify_one(); });
  ASSERT_TRUE(rung.wait_for(testing::hang_limit));
  EXPECT_GE(clock.now(), deadline);
}

// The alarm thread sleeps until its earliest deadline: a sooner alarm set later still wakes it,
// and a later one set meanwhile rings after the earlier ones, at its own time.
TEST(RealClock, AlarmsRingInDeadlineOrderWhateverOrderTheyAreSetIn) {
  auto &clock = real_clock();
  std::mutex mutex;
  std::vector<std::string> rung;
  Notify last;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      rung.push_back(name);
      if (name == "latest") last.notify_one();
    };
  };
  auto start = clock.now();
  auto far = clock.set_alarm(start + 1h, record("far"));
  clock.set_alarm(start + 60ms, record("latest"));
  clock.set_alarm(start + 20ms, record("soonest"));
  clock.set_alarm(start + 40ms, record("between"));

  ASSERT_TRUE(last.wait_for(testing::hang_limit));
  EXPECT_GE(clock.now(), start + 60ms);
  EXPECT_TRUE(clock.cancel_alarm(far));
  std::lock_guard lock(mutex);
  EXPECT_EQ(rung, (std::vector<std::string>{"soonest", "between", "latest"}));
}

// What a ring holds (a race's state, its executor) may need what the canceller is about to
// destroy: cancelling an alarm that is ringing waits until the ring has run and been dropped.
TEST(RealClock, CancellingARingingAlarmWaitsUntilTheRingIsDone) {
  auto &clock = real_clock();
  struct Held {
    std::atomic<bool> &dropped;
    ~Held() { dropped = true; }
  };
  std::atomic<bool> dropped{false};
  std::promise<void> ringing, release;
  auto released = release.get_future().share();
  auto alarm = clock.set_alarm(clock.now(), [&, held = std::make_shared<Held>(dropped), released] {
    ringing.set_value();
    released.wait();
  });
  ringing.get_future().wait();

  std::atomic<bool> dropped_at_return{false};
  std::thread canceller([&] {
    EXPECT_FALSE(clock.cancel_alarm(alarm));
    dropped_at_return = dropped.load();
  });
  std::this_thread::sleep_for(50ms);  // room for a cancel that does not wait to return early
  release.set_value();
  canceller.join();
  EXPECT_TRUE(dropped_at_return);
}

// A ring cancelling its own alarm, on the thread that rings it, does not wait for itself.
TEST(TestClock, ARingCancellingItsOwnAlarmGoesOn) {
  TestClock clock;
  std::optional<bool> cancelled;
  Clock::AlarmId alarm = 0;
  alarm = clock.set_alarm(clock.now() + 1s, [&] { cancelled = clock.cancel_alarm(alarm); });
  clock.advance(2s);
  EXPECT_EQ(cancelled, std::optional<bool>(false));
}

class TimeOnTestClock : public ::testing::Test {
 protected:
  TimeOnTestClock() { clock.set_auto_advance(true); }
  TestClock clock;
  Runtime runtime{clock, 3, 1};
};

asio::awaitable<int> answer_after(Clock &clock, Duration delay, int answer) {
  co_await sleep_for(clock, delay);
  co_return answer;
}

TEST_F(TimeOnTestClock, SixtyMinuteTimeOutFiresWithoutWaitingAnHour) {
  Notify never;
  auto started = clock.now();
  auto wall_start = std::chrono::steady_clock::now();

  auto outcome = run(runtime, with_timeout(clock, never.notified(), 60min));

  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(clock.now() - started, 60min);
  EXPECT_LT(std::chrono::steady_clock::now() - wall_start, testing::hang_limit);
}

TEST_F(TimeOnTestClock, WorkThatEndsFirstBeatsTheTimeOut) {
  auto started = clock.now();
  auto outcome = run(runtime, with_timeout(clock, answer_after(clock, 59min, 42), 60min));

  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 42);
  EXPECT_EQ(clock.now() - started, 59min);
  EXPECT_EQ(clock.pending_alarms(), 0u);  // the time-out's alarm went with it
}

TEST_F(TimeOnTestClock, WorkEndingAtTheSameInstantAsTheTimeOutWins) {
  auto outcome = run(runtime, with_timeout(clock, answer_after(clock, 10s, 7), 10s));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 7);
}

TEST_F(TimeOnTestClock, SeveralSleepsInSequenceAreNotCutShortByTheTimeOut) {
  auto steps = [](Clock &clock) -> asio::awaitable<int> {
    int done = 0;
    for (int i = 0; i < 5; ++i) {
      co_await sleep_for(clock, 10min);
      ++done;
    }
    co_return done;
  };
  auto outcome = run(runtime, with_timeout(clock, steps(clock), 51min));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 5);
}

// Counts its own destruction, so a test sees that a stopped work's clean-up ran.
struct CountsItsEnd {
  std::atomic<int> &count;
  ~CountsItsEnd() { ++count; }
};

asio::awaitable<int> park_forever(Notify &never, std::atomic<int> &cleaned, Notify *parked = nullptr) {
  CountsItsEnd clean_up{cleaned};
  if (parked != nullptr) parked->notify_one();
  co_await never.notified();
  co_return 0;
}

TEST_F(TimeOnTestClock, TimedOutWorkHasUnwoundWhenTheTimeOutReturns) {
  Notify never;
  std::atomic<int> cleaned{0};
  auto timed = [](Clock &clock, Notify &never, std::atomic<int> &cleaned) -> asio::awaitable<std::pair<bool, int>> {
    auto outcome = co_await with_timeout(clock, park_forever(never, cleaned), 5s);
    co_return std::make_pair(outcome.has_value(), cleaned.load());
  };
  auto [answered, cleaned_at_return] = run(runtime, timed(clock, never, cleaned));
  EXPECT_FALSE(answered);
  EXPECT_EQ(cleaned_at_return, 1);
  EXPECT_EQ(clock.pending_alarms(), 0u);
}

TEST_F(TimeOnTestClock, AnExceptionThatEndsTheWorkComesOutOfTheTimeOut) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("work failed");
    co_return 0;
  };
  auto guarded = [](Clock &clock, asio::awaitable<int> work) -> asio::awaitable<std::string> {
    try {
      co_await with_timeout(clock, std::move(work), 1min);
      co_return "no exception";
    } catch (const std::runtime_error &e) {
      co_return e.what();
    }
  };
  EXPECT_EQ(run(runtime, guarded(clock, failing())), "work failed");
  EXPECT_EQ(clock.pending_alarms(), 0u);
}

// The task that won a race runs on with the clock held still until it waits again, even when
// nothing else is under way: another task's far alarm is not rung meanwhile.
TEST_F(TimeOnTestClock, ARacesCallerRunsOnWithTheClockStillUntilItWaitsAgain) {
  Notify never;
  auto far = runtime.spawn(with_timeout(clock, never.notified(), 12s));
  auto racing = [](Clock &clock) -> asio::awaitable<Duration> {
    co_await sleep_for(clock, 1s);  // the far alarm is set by now
    const SteadyTime before = clock.now();
    (void)co_await with_timeout(clock, answer_after(clock, 0s, 1), 5s);
    // Longer than the clock's wait for quiet: a clock that thought nothing ran would move on.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    co_return clock.now() - before;
  };
  EXPECT_EQ(run(runtime, racing(clock)), Duration::zero());
  far.abort();
  (void)far.wait();
}

// A caller aborted while it waits ends only after its work has unwound, with its time-out gone.
TEST_F(TimeOnTestClock, AnAbortedCallerEndsAfterItsWorkAndLeavesNoAlarm) {
  clock.set_auto_advance(false);
  Notify never;
  Notify parked;
  std::atomic<int> cleaned{0};
  auto handle = runtime.spawn(with_timeout(clock, park_forever(never, cleaned, &parked), 60min));
  ASSERT_TRUE(parked.wait_for(testing::hang_limit));
  EXPECT_EQ(clock.pending_alarms(), 1u);

  handle.abort();
  EXPECT_EQ(handle.wait(), std::nullopt);
  EXPECT_EQ(cleaned.load(), 1);
  EXPECT_EQ(clock.pending_alarms(), 0u);
}

TEST(Interval, FirstTickIsImmediateAndMissedTicksComeInABurst) {
  TestClock clock;
  Runtime runtime(clock, 2, 1);
  auto start = clock.now();
  Interval interval(clock, 1s);

  // Ticks as scheduled, relative to the start, and the clock's time when each was returned.
  auto take = [](Interval &interval, int count, Clock &clock, SteadyTime start) -> asio::awaitable<std::vector<std::pair<Duration, Duration>>> {
    std::vector<std::pair<Duration, Duration>> ticks;
    for (int i = 0; i < count; ++i) {
      auto at = co_await interval.tick();
      ticks.emplace_back(at - start, clock.now() - start);
    }
    co_return ticks;
  };

  auto first = run(runtime, take(interval, 1, clock, start));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], std::make_pair(Duration(0s), Duration(0s)));

  clock.advance(3500ms);  // the owner was busy: ticks at 1 s, 2 s and 3 s were missed
  auto burst = run(runtime, take(interval, 3, clock, start));
  std::vector<std::pair<Duration, Duration>> expected{{1s, 3500ms}, {2s, 3500ms}, {3s, 3500ms}};
  EXPECT_EQ(burst, expected);

  clock.set_auto_advance(true);
  auto after = run(runtime, take(interval, 1, clock, start));
  EXPECT_EQ(after[0], std::make_pair(Duration(4s), Duration(4s)));
}

}  // namespace
}  // namespace roro::runtime
