// Aborts that reach a task at every step of what it is doing. Every task here runs on strands
// nested in one task's strand, so their steps pass through one queue in a fixed order: an abort
// re-posted `hops` times to that queue lands after exactly `hops` more steps, and sweeping `hops`
// puts it between every pair of steps in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

#include "harness.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"
#include "runtime/time.hpp"

namespace roro::runtime {
namespace {

using testing::run;

constexpr int kMaxHops = 40;
constexpr int kRoundsPerHop = 5;

struct Target {
  asio::any_io_executor strand;  // the aborted task's own strand
  std::optional<JoinHandle<void>> handle;
  Notify go;  // set once `handle` is known
  Notify never;
  std::atomic<int> cleaned{0};
  std::atomic<int> cleaned_at_end{-1};
  std::atomic<int> steps{0};
  std::atomic<int> steps_at_abort{-1};
  Notify step_done;  // may be notified after the task has ended
};

void abort_after(Target &target, int hops) {
  if (hops > 0) {
    asio::post(target.strand, [&target, hops] { abort_after(target, hops - 1); });
    return;
  }
  target.steps_at_abort = target.steps.load();
  target.handle->abort();
}

struct CleanUp {
  std::atomic<int> &count;
  ~CleanUp() { ++count; }
};

// Notes, as the task unwinds, how many of the tasks it started had ended.
struct Snapshot {
  Target &target;
  ~Snapshot() { target.cleaned_at_end = target.cleaned.load(); }
};

// The clean-up is a parameter, so it is part of the frame from the start: it runs even when the
// task is aborted before its body has begun.
asio::awaitable<void> held_with(Target &target, std::shared_ptr<CleanUp>) { co_await target.never.notified(); }

asio::awaitable<void> held(Target &target) { return held_with(target, std::make_shared<CleanUp>(target.cleaned)); }

asio::awaitable<void> aborts_then_ends(Target &target, int hops) {
  co_await target.go.notified();
  abort_after(target, hops);
}

// Starts `body` as a task, lets it know its own handle and waits for its end.
void run_aborted(Runtime &runtime, Target &target, asio::awaitable<void> body) {
  target.handle.emplace(runtime.spawn(std::move(body)));
  target.go.notify_one();
  EXPECT_EQ(run(runtime, target.handle->join()), std::nullopt);
}

asio::awaitable<void> races(Target &target, int hops) {
  target.strand = co_await asio::this_coro::executor;
  Snapshot snapshot{target};
  co_await first_of(aborts_then_ends(target, hops), held(target), held(target));
  co_await target.never.notified();
}

asio::awaitable<void> shuts_down_a_set(Target &target, int hops) {
  target.strand = co_await asio::this_coro::executor;
  Snapshot snapshot{target};
  TaskSet set(target.strand);
  for (int i = 0; i < 3; ++i) set.spawn(held(target));
  co_await target.go.notified();
  abort_after(target, hops);
  co_await set.shutdown();
  co_await target.never.notified();
}

// The body ends by itself right after the abort is on its way, so the abort lands at every step
// of the scope's closing as well as before it.
asio::awaitable<void> closes_a_scope(Target &target, int hops) {
  target.strand = co_await asio::this_coro::executor;
  Snapshot snapshot{target};
  co_await with_task_scope([&](TaskScope &scope) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) scope.spawn(target.strand, held(target));
    co_await target.go.notified();
    abort_after(target, hops);
  });
  co_await target.never.notified();
}

constexpr int kSteps = 12;

// Steps alternate between a wait nobody can cancel (a post) and a wait whose wake-up is already
// queued when the task parks, so the abort also lands while no cancellation handler is installed
// and while a wake-up is on its way.
asio::awaitable<void> steps(Target &target, int hops) {
  target.strand = co_await asio::this_coro::executor;
  co_await target.go.notified();
  abort_after(target, hops);
  for (int step = 0; step < kSteps; ++step) {
    if (step % 2 == 0) {
      co_await asio::post(target.strand, asio::use_awaitable);
    } else {
      asio::post(target.strand, [&target] { target.step_done.notify_one(); });
      co_await target.step_done.notified();
    }
    ++target.steps;
  }
  co_await target.never.notified();
}

class AbortOnRuntime : public ::testing::Test {
 protected:
  // Targets outlive the runtime: a task left running by a fault must not reach a target already
  // gone. What they keep of the runtime goes before it does.
  ~AbortOnRuntime() override {
    runtime.stop();
    for (auto &target : targets) {
      target.handle.reset();
      target.strand = {};
    }
  }
  Target &next_target() { return targets.emplace_back(); }
  std::deque<Target> targets;
  TestClock clock;
  Runtime runtime{clock, 4, 2};
};

TEST_F(AbortOnRuntime, RaceEndsEveryBranchBeforeItsAbortedCallerUnwinds) {
  for (int hops = 0; hops <= kMaxHops; ++hops) {
    for (int round = 0; round < kRoundsPerHop; ++round) {
      Target &target = next_target();
      run_aborted(runtime, target, races(target, hops));
      EXPECT_EQ(target.cleaned_at_end.load(), 2) << "abort after " << hops << " hops";
    }
  }
}

TEST_F(AbortOnRuntime, TaskSetShutdownWaitsForEveryTaskWhenItsCallerIsAborted) {
  // From one hop on, the abort lands once the shutdown has begun.
  for (int hops = 1; hops <= kMaxHops; ++hops) {
    for (int round = 0; round < kRoundsPerHop; ++round) {
      Target &target = next_target();
      run_aborted(runtime, target, shuts_down_a_set(target, hops));
      EXPECT_EQ(target.cleaned_at_end.load(), 3) << "abort after " << hops << " hops";
    }
  }
}

TEST_F(AbortOnRuntime, ScopeEndsEveryChildBeforeItsAbortedCallerUnwinds) {
  for (int hops = 0; hops <= kMaxHops; ++hops) {
    for (int round = 0; round < kRoundsPerHop; ++round) {
      Target &target = next_target();
      run_aborted(runtime, target, closes_a_scope(target, hops));
      EXPECT_EQ(target.cleaned_at_end.load(), 3) << "abort after " << hops << " hops";
    }
  }
}

TEST_F(AbortOnRuntime, AbortLandingBetweenWaitsEndsTheTaskAtItsNextWait) {
  for (int hops = 0; hops <= 2 * kSteps; ++hops) {
    Target &target = next_target();
    run_aborted(runtime, target, steps(target, hops));
    ASSERT_GE(target.steps_at_abort.load(), 0);
    EXPECT_LE(target.steps.load(), target.steps_at_abort.load() + 1) << "abort after " << hops << " hops";
  }
}

}  // namespace
}  // namespace roro::runtime
