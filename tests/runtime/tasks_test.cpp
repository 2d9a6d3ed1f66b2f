#include "runtime/tasks.hpp"

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/wait_until.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace roro::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Every case runs on workers that sleep as soon as they run out of handlers, and on workers that
// look for the next one for a while first.
constexpr std::chrono::microseconds kWatches[] = {0us, 200us};

std::string watch_name(const ::testing::TestParamInfo<std::chrono::microseconds> &info) {
  return info.param.count() == 0 ? "Sleeping" : "Watching";
}

class TasksOnRuntime : public ::testing::TestWithParam<std::chrono::microseconds> {
 protected:
  TasksOnRuntime() { clock.set_auto_advance(true); }
  TestClock clock;
  Runtime runtime{clock, 4, 2, 0, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Workers, TasksOnRuntime, ::testing::ValuesIn(kWatches), watch_name);

// Counts its own destruction, so a test sees that a cancelled task's clean-up ran.
struct CleanUp {
  std::atomic<int> &count;
  ~CleanUp() { ++count; }
};

asio::awaitable<std::string> wait_forever(Notify &never, std::atomic<int> &cleaned) {
  CleanUp clean_up{cleaned};
  co_await never.notified();
  co_return "unreachable";
}

asio::awaitable<int> after(Clock &clock, Duration delay, int value) {
  co_await sleep_for(clock, delay);
  co_return value;
}

TEST_P(TasksOnRuntime, RaceCancelsTheLoserAndRunsItsCleanUpBeforeReturning) {
  Notify never;
  std::atomic<int> cleaned{0};
  auto race = [](Clock &clock, Notify &never, std::atomic<int> &cleaned) -> asio::awaitable<std::pair<std::size_t, int>> {
    auto outcome = co_await first_of(wait_forever(never, cleaned), after(clock, 5s, 3));
    // Seen from inside the caller, right after the race: the loser has already unwound.
    co_return std::make_pair(outcome.index(), cleaned.load());
  };
  auto [winner, cleaned_at_return] = run(runtime, race(clock, never, cleaned));
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(cleaned_at_return, 1);
}

TEST_P(TasksOnRuntime, BiasedRacePicksTheFirstReadyBranchInArgumentOrder) {
  auto ready = [](int value) -> asio::awaitable<int> { co_return value; };
  auto ready_text = []() -> asio::awaitable<std::string> { co_return "text"; };
  auto outcome = run(runtime, first_of(ready(1), ready(2), ready_text()));
  EXPECT_EQ(outcome.index(), 0u);
  EXPECT_EQ(std::get<0>(outcome), 1);

  // Same values, later branch first: the order of the arguments decides, not their types.
  auto reversed = run(runtime, first_of(ready_text(), ready(1)));
  EXPECT_EQ(reversed.index(), 0u);

  // Two branches that end at the same instant of the clock: still the first one.
  auto tie = run(runtime, first_of(after(clock, 1s, 10), after(clock, 1s, 20)));
  EXPECT_EQ(tie.index(), 0u);
  EXPECT_EQ(std::get<0>(tie), 10);

  // A branch ready later loses to one ready earlier, whatever their order.
  auto earlier = run(runtime, first_of(after(clock, 2s, 10), after(clock, 1s, 20)));
  EXPECT_EQ(earlier.index(), 1u);
}

TEST_P(TasksOnRuntime, ExceptionOfTheWinningBranchReachesTheCaller) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("branch failed");
    co_return 0;
  };
  auto guarded = [](asio::awaitable<std::variant<int, int>> race) -> asio::awaitable<std::string> {
    try {
      co_await std::move(race);
      co_return "no exception";
    } catch (const std::runtime_error &e) {
      co_return e.what();
    }
  };
  EXPECT_EQ(run(runtime, guarded(first_of(failing(), after(clock, 1s, 1)))), "branch failed");
}

TEST_P(TasksOnRuntime, CancellingTheRaceItselfCancelsEveryBranch) {
  Notify never;
  std::atomic<int> cleaned{0};
  auto inner = [](Notify &never, std::atomic<int> &cleaned) -> asio::awaitable<void> {
    co_await first_of(wait_forever(never, cleaned), wait_forever(never, cleaned));
  };
  auto outcome = run(runtime, with_timeout(clock, inner(never, cleaned), 1min));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(cleaned.load(), 2);
}

TEST_P(TasksOnRuntime, AbortStopsATaskAtItsWaitAndJoinReportsNoValue) {
  Notify never;
  Notify parked;
  std::atomic<int> cleaned{0};
  std::atomic<bool> went_past_the_wait{false};
  auto parks = [](Notify &parked, Notify &never, std::atomic<int> &cleaned, std::atomic<bool> &past) -> asio::awaitable<int> {
    CleanUp clean_up{cleaned};
    parked.notify_one();  // the task parks on `never` before its strand runs anything else
    co_await never.notified();
    past = true;
    co_return 1;
  };
  auto handle = runtime.spawn(parks(parked, never, cleaned, went_past_the_wait));
  ASSERT_TRUE(parked.wait_for(testing::hang_limit));

  handle.abort();
  EXPECT_EQ(run(runtime, handle.join()), std::nullopt);
  EXPECT_TRUE(handle.finished());
  EXPECT_EQ(cleaned.load(), 1);
  never.notify_one();  // nobody waits any more: the permit stays unused
  EXPECT_FALSE(went_past_the_wait.load());

  // Aborted before it ever ran, or at its first wait: no value either.
  Notify unused;
  std::atomic<int> unstarted_cleaned{0};
  auto unstarted = runtime.spawn(wait_forever(unused, unstarted_cleaned));
  unstarted.abort();
  EXPECT_EQ(unstarted.wait(), std::nullopt);

  auto finished_value = runtime.spawn(after(clock, 1s, 5));
  EXPECT_EQ(finished_value.wait(), std::optional<int>(5));
  finished_value.abort();  // after the end: no effect
  EXPECT_EQ(finished_value.wait(), std::optional<int>(5));
}

TEST_P(TasksOnRuntime, ExceptionEndingATaskIsContained) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::logic_error("bug");
    co_return 1;
  };
  auto handle = runtime.spawn(failing());
  EXPECT_EQ(handle.wait(), std::nullopt);
  // The runtime keeps working.
  EXPECT_EQ(run(runtime, after(clock, 1s, 9)), 9);
}

TEST_P(TasksOnRuntime, TaskSetShutdownAbortsEveryTaskAndWaitsForAll) {
  Notify never;
  std::atomic<int> cleaned{0};
  auto member = [](Notify &never, std::atomic<int> &cleaned) -> asio::awaitable<void> {
    CleanUp clean_up{cleaned};
    co_await never.notified();
  };
  auto scenario = [&]() -> asio::awaitable<std::pair<std::size_t, int>> {
    TaskSet set(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) set.spawn(member(never, cleaned));
    co_await sleep_for(clock, 1s);
    auto running = set.size();
    co_await set.shutdown();
    // Every task has ended by now, so every clean-up has run.
    co_return std::make_pair(running + set.size() * 100, cleaned.load());
  };
  auto [running, cleaned_after] = run(runtime, scenario());
  EXPECT_EQ(running, 5u);
  EXPECT_EQ(cleaned_after, 5);
}

TEST_P(TasksOnRuntime, TaskSetReportsEachEndedTaskOnce) {
  auto scenario = [&]() -> asio::awaitable<std::vector<int>> {
    TaskSet set(co_await asio::this_coro::executor);
    std::vector<int> log;
    bool from_empty = co_await set.join_next();
    EXPECT_FALSE(from_empty);  // empty: false at once
    set.spawn([](Clock &clock) -> asio::awaitable<void> { co_await sleep_for(clock, 2s); }(clock));
    set.spawn([](Clock &clock) -> asio::awaitable<void> { co_await sleep_for(clock, 1s); }(clock));
    set.spawn([]() -> asio::awaitable<void> {
      throw std::runtime_error("ends badly");
      co_return;
    }());
    for (;;) {
      bool ended = co_await set.join_next();
      if (!ended) break;
      log.push_back(static_cast<int>(set.size()));
    }
    co_return log;
  };
  EXPECT_EQ(run(runtime, scenario()), (std::vector<int>{2, 1, 0}));
}

TEST_P(TasksOnRuntime, BlockingPoolRunsWorkOffTheWorkersAndReturnsItsResult) {
  auto scenario = [](Runtime &runtime) -> asio::awaitable<std::pair<bool, int>> {
    auto worker = std::this_thread::get_id();
    auto [other_thread, value] = co_await runtime.blocking([worker] {
      return std::make_pair(std::this_thread::get_id() != worker, 6 * 7);
    });
    co_return std::make_pair(other_thread, value);
  };
  auto [other_thread, value] = run(runtime, scenario(runtime));
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(value, 42);

  auto throwing = [](Runtime &runtime) -> asio::awaitable<std::string> {
    try {
      co_await runtime.blocking([] { throw std::runtime_error("disk gone"); });
      co_return "no exception";
    } catch (const std::runtime_error &e) {
      co_return e.what();
    }
  };
  EXPECT_EQ(run(runtime, throwing(runtime)), "disk gone");
}

// A task waiting on a socket resumes when the peer writes, whether the workers sleep in the
// reactor or poll it while they look for work; the writes come from a plain thread, both at
// once and after the workers have had time to fall asleep.
TEST_P(TasksOnRuntime, ATaskWaitingOnASocketResumesWhenThePeerWrites) {
  asio::local::stream_protocol::socket ours(runtime.executor());
  asio::local::stream_protocol::socket theirs(runtime.executor());
  asio::local::connect_pair(ours, theirs);
  auto read_two = [](asio::local::stream_protocol::socket &socket) -> asio::awaitable<std::string> {
    std::string text;
    for (int i = 0; i < 2; ++i) {
      char byte = 0;
      co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
      text += byte;
    }
    co_return text;
  };
  std::thread writer([&theirs] {
    asio::write(theirs, asio::buffer("a", 1));
    std::this_thread::sleep_for(20ms);
    asio::write(theirs, asio::buffer("b", 1));
  });
  EXPECT_EQ(run(runtime, read_two(ours)), "ab");
  writer.join();
}

TEST_P(TasksOnRuntime, BlockingWorkMayTakeAStopToken) {
  EXPECT_EQ(run(runtime, runtime.blocking([](std::stop_token stop) { return stop.stop_requested() ? 0 : 7; })), 7);
}

// An aborted waiter asks its work to stop and still waits for it to return, so what the work
// refers to in the waiter's frame outlives it; work that ignores the token is waited for all the same.
TEST_P(TasksOnRuntime, AbortedBlockingWaiterRequestsStopAndEndsOnlyAfterTheWork) {
  for (bool takes_token : {true, false}) {
    SCOPED_TRACE(takes_token ? "work taking a stop token" : "work taking nothing");
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> returned{false};
    std::atomic<int> returned_at_unwind{-1};
    auto waiter = [&]() -> asio::awaitable<void> {
      struct Snapshot {
        std::atomic<bool> &returned;
        std::atomic<int> &seen;
        ~Snapshot() { seen = returned ? 1 : 0; }
      } snapshot{returned, returned_at_unwind};
      if (takes_token) {
        co_await runtime.blocking([&](std::stop_token stop) {
          started = true;
          while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
          saw_stop = true;
          std::this_thread::sleep_for(20ms);  // a waiter that does not wait has unwound by now
          returned = true;
        });
      } else {
        co_await runtime.blocking([&] {
          started = true;
          while (!released) std::this_thread::sleep_for(1ms);
          returned = true;
        });
      }
    };
    auto handle = runtime.spawn(waiter());
    ASSERT_TRUE(roro_test::wait_until([&] { return started.load(); }));
    handle.abort();
    if (!takes_token) {
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(handle.finished());
      released = true;
    }
    EXPECT_EQ(run(runtime, handle.join()), std::nullopt);
    EXPECT_EQ(returned_at_unwind.load(), 1) << "the waiter unwound before its work returned";
    EXPECT_EQ(saw_stop.load(), takes_token);
  }
}

asio::awaitable<int> returns_after(Notify &go, int value) {
  co_await go.notified();
  co_return value;
}

TEST_P(TasksOnRuntime, ScopeEndsItsChildrenBeforeReturningTheBodysValue) {
  Notify never;
  Notify go;
  std::atomic<int> cleaned{0};
  auto scenario = [&]() -> asio::awaitable<std::pair<int, int>> {
    auto executor = co_await asio::this_coro::executor;
    int value = co_await with_task_scope([&](TaskScope &scope) -> asio::awaitable<int> {
      scope.spawn(executor, wait_forever(never, cleaned));
      scope.spawn(pool_executor(executor), wait_forever(never, cleaned));
      auto child = scope.spawn(executor, returns_after(go, 5));
      go.notify_one();
      auto joined = co_await child.join();
      co_return joined ? *joined + 1 : -1;
    });
    co_return std::make_pair(value, cleaned.load());
  };
  EXPECT_EQ(run(runtime, scenario()), std::make_pair(6, 2));
}

TEST_P(TasksOnRuntime, ScopeRethrowsTheBodysExceptionOnceItsChildrenHaveEnded) {
  Notify never;
  std::atomic<int> cleaned{0};
  auto scenario = [&]() -> asio::awaitable<std::pair<std::string, int>> {
    auto executor = co_await asio::this_coro::executor;
    try {
      co_await with_task_scope([&](TaskScope &scope) -> asio::awaitable<void> {
        scope.spawn(executor, wait_forever(never, cleaned));
        co_await sleep_for(clock, 1s);
        throw std::runtime_error("body failed");
      });
    } catch (const std::runtime_error &e) {
      co_return std::make_pair(std::string(e.what()), cleaned.load());
    }
    co_return std::make_pair(std::string("no exception"), cleaned.load());
  };
  EXPECT_EQ(run(runtime, scenario()), std::make_pair(std::string("body failed"), 1));
}

// A child whose clean-up starts a sibling while the scope closes: the sibling is aborted at once
// and waited for as well.
TEST_P(TasksOnRuntime, ChildSpawnedWhileTheScopeClosesIsAbortedAndWaitedFor) {
  Notify never;
  std::atomic<int> cleaned{0};
  struct SpawnsOnUnwind {
    TaskScope &scope;
    asio::any_io_executor executor;
    Notify &never;
    std::atomic<int> &cleaned;
    ~SpawnsOnUnwind() { scope.spawn(executor, wait_forever(never, cleaned)); }
  };
  auto first = [](std::shared_ptr<SpawnsOnUnwind>, Notify &never) -> asio::awaitable<void> {
    co_await never.notified();
  };
  auto scenario = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    co_await with_task_scope([&](TaskScope &scope) -> asio::awaitable<void> {
      scope.spawn(executor, first(std::make_shared<SpawnsOnUnwind>(scope, executor, never, cleaned), never));
      co_return;
    });
    co_return cleaned.load();
  };
  EXPECT_EQ(run(runtime, scenario()), 1);
}

TEST(Runtime, StopWithTasksStillWaitingEndsCleanly) {
  auto clock = std::make_unique<TestClock>();
  Notify never;
  Notify parked;
  std::atomic<int> cleaned{0};
  auto parks = [](Notify &parked, Notify &never, std::atomic<int> &cleaned) -> asio::awaitable<void> {
    CleanUp clean_up{cleaned};
    parked.notify_one();
    co_await never.notified();
  };
  for (const auto watch : kWatches) {
    SCOPED_TRACE(watch.count());
    {
      Runtime runtime(*clock, 2, 1, 0, watch);
      runtime.spawn(parks(parked, never, cleaned));
      runtime.spawn(sleep_for(*clock, 1h));
      ASSERT_TRUE(parked.wait_for(testing::hang_limit));
      runtime.stop();
    }
  }
  EXPECT_EQ(cleaned.load(), 2);  // each dropped task's frame was destroyed, running its clean-up
  never.notify_one();            // and nothing is left parked that could be resumed
  clock.reset();                 // the sleeper's alarm rings nothing
}

// A task spawned on pool_executor() runs at the same time as its spawner, on another worker, also
// when the spawner is a branch of a race (a strand inside a strand). Each side holds its worker
// until it hears from the other: a task run inline by spawn(), or one taking turns with its
// spawner, never hears back.
asio::awaitable<bool> spawn_beside_and_hold_the_worker(
    asio::any_io_executor (*beside_of)(const asio::any_io_executor &) = pool_executor) {
  struct Flags {
    std::atomic<bool> go{false};
    std::atomic<bool> answered{false};
  };
  auto flags = std::make_shared<Flags>();
  auto hold_until = [](const std::atomic<bool> &flag) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;  // generous for a loaded machine
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return flag.load();
  };
  auto beside = spawn(beside_of(co_await asio::this_coro::executor),
                      [](std::shared_ptr<Flags> flags, auto hold_until) -> asio::awaitable<void> {
                        flags->answered = hold_until(flags->go);
                        co_return;
                      }(flags, hold_until));
  flags->go = true;
  const bool answered = hold_until(flags->answered);
  co_await beside.join();
  co_return answered;
}

TEST_P(TasksOnRuntime, APoolExecutorTaskRunsBesideItsSpawner) {
  EXPECT_TRUE(run(runtime, spawn_beside_and_hold_the_worker())) << "spawned by a task";
  Notify never;
  auto raced = run(runtime, first_of(spawn_beside_and_hold_the_worker(), [](Notify &never) -> asio::awaitable<bool> {
    co_await never.notified();
    co_return false;
  }(never)));
  ASSERT_EQ(raced.index(), 0u);
  EXPECT_TRUE(std::get<0>(raced)) << "spawned by a branch of a race";
}

// With bulk threads, a bulk task runs beside its spawner even on a runtime of one worker, and is
// aborted, scoped and dropped at stop like any task; without them it runs on the workers.
TEST(Runtime, BulkTasksRunOnThreadsOfTheirOwnAndEndLikeAnyTask) {
  TestClock clock;
  clock.set_auto_advance(true);
  {
    Runtime without(clock, 2, 1);
    const auto executor = without.executor();
    EXPECT_TRUE(bulk_executor(executor) == pool_executor(executor));
    EXPECT_TRUE(bulk_executor(asio::make_strand(executor)) == pool_executor(executor));
  }
  auto clock_for_stop = std::make_unique<TestClock>();
  Notify never;
  Notify parked;
  std::atomic<int> cleaned{0};
  {
    Runtime runtime(*clock_for_stop, 1, 1, 1);
    EXPECT_FALSE(bulk_executor(runtime.executor()) == pool_executor(runtime.executor()));
    EXPECT_TRUE(testing::run(runtime, spawn_beside_and_hold_the_worker(bulk_executor))) << "spawned by a task";

    auto parks = [](Notify &parked, Notify &never, std::atomic<int> &cleaned) -> asio::awaitable<void> {
      CleanUp clean_up{cleaned};
      parked.notify_one();
      co_await never.notified();
    };
    auto scoped = [&]() -> asio::awaitable<int> {
      const auto bulk = bulk_executor(co_await asio::this_coro::executor);
      co_await with_task_scope([&](TaskScope &scope) -> asio::awaitable<void> {
        scope.spawn(bulk, parks(parked, never, cleaned));
        co_await parked.notified();
      });
      co_return cleaned.load();
    };
    EXPECT_EQ(testing::run(runtime, scoped()), 1) << "a scope ends its bulk children before it returns";

    spawn(bulk_executor(runtime.executor()), parks(parked, never, cleaned));
    ASSERT_TRUE(parked.wait_for(testing::hang_limit));
    runtime.stop();
  }
  EXPECT_EQ(cleaned.load(), 2);  // the bulk task left parked at the stop was destroyed with its runtime
  never.notify_one();
}

}  // namespace
}  // namespace roro::runtime
