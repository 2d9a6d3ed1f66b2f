// Tasks on the multi-threaded runtime. Runtime runs coroutines on N worker threads and blocking
// work on a separate pool. Every spawned task runs on a strand of its own, so abort() reaches it
// safely from any thread: the task stops at its current wait (operation_aborted), its RAII
// clean-up runs, and nothing after that wait executes. An abort that arrives while the task is not
// parked (still starting, running, or between waits) is kept and stops it at its next wait. An exception that ends a task is caught
// and logged (target "rorozavari_lib::runtime"), never rethrown into the runtime.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/wait_slot.hpp"

namespace roro::runtime {

// What a task of type T yields once it ends normally; void tasks yield std::monostate.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// The part of a task's shared state that does not depend on its value type.
struct TaskCore {
  explicit TaskCore(asio::any_io_executor strand) : strand(std::move(strand)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal cancel;  // used on the strand only
  std::optional<ActivityToken> starting{std::in_place};  // until the task first parks
  std::mutex mutex;
  bool finished = false;
  WaitList joiners;

  void request_abort(const std::shared_ptr<TaskCore> &self);
  // Records the end of the task; logs the exception that ended it, if any.
  void finish(std::exception_ptr error);
  std::shared_ptr<WaitSlot> park_unless_finished();
  void forget(const std::shared_ptr<WaitSlot> &slot);
};

template <class T>
struct TaskState {
  explicit TaskState(asio::any_io_executor strand) : core(std::make_shared<TaskCore>(std::move(strand))) {}
  std::shared_ptr<TaskCore> core;
  std::optional<Value<T>> value;  // written on the task's strand before core->finish
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, std::shared_ptr<TaskState<T>> state) {
  // co_spawn may start a task inline when its strand sits on the caller's own strand; yielding
  // first means spawn() never runs task code inside the caller (which may hold a lock).
  auto own = co_await asio::this_coro::executor;
  co_await asio::post(own, asio::use_awaitable);
  // Runs on our strand once this task first parks.
  asio::post(own, [core = state->core] { core->starting.reset(); });
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

}  // namespace detail

// The handle of a spawned task. Dropping it leaves the task running (detached).
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Asks the task to stop at its current wait; returns at once.
  void abort() const { state_->core->request_abort(state_->core); }
  bool finished() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->core->finished;
  }
  // The task's value, or none when it was aborted or ended by an exception.
  asio::awaitable<std::optional<Value<T>>> join() const {
    if (auto slot = state_->core->park_unless_finished()) {
      try {
        co_await slot->wait();
      } catch (...) {
        state_->core->forget(slot);
        throw;
      }
    }
    co_return state_->value;
  }
  // Plain threads: like join(), blocking.
  std::optional<Value<T>> wait() const {
    if (auto slot = state_->core->park_unless_finished()) slot->wait_blocking();
    return state_->value;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

// Waiting for tasks one has started must not be cut short by an abort of one's own task, or they
// would outlive the wait. Such a wait runs between `co_await asio::this_coro::throw_if_cancelled(
// false)` and end_abort_shield(previous setting); inside it, join_through_aborts joins again after
// every abort that breaks off the join. An abort stays pending throughout: end_abort_shield ends
// with it (operation_aborted) when the task was aborted before or during the wait. The shield is
// raised inline in the waiting coroutine, never inside a helper coroutine: entering one with an
// abort pending ends the caller at that entry, before the shield is up.
asio::awaitable<void> join_through_aborts(const JoinHandle<void> &task);
asio::awaitable<void> end_abort_shield(bool throw_if_aborted);

}  // namespace detail

// The executor under the strands wrapped around `executor`. A task spawned on a strand of it runs
// beside the caller on another worker; one spawned on a strand of the caller's own strand takes
// turns with the caller.
asio::any_io_executor pool_executor(const asio::any_io_executor &executor);

// Starts `task` on a new strand of `executor`.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor &executor, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(executor));
  auto core = state->core;
  asio::co_spawn(core->strand, detail::run_task<T>(std::move(task), state),
                 asio::bind_cancellation_slot(core->cancel.slot(), [core](std::exception_ptr error) {
                   core->starting.reset();  // aborted before it ever ran
                   core->finish(error);
                 }));
  return JoinHandle<T>(std::move(state));
}

// The executor: worker threads running tasks, and the blocking pool.
class Runtime {
 public:
  // workers == 0 takes the number of processors.
  explicit Runtime(Clock &clock, unsigned workers = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;

  Clock &clock() const { return clock_; }
  asio::any_io_executor executor() const;

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    return runtime::spawn(executor(), std::move(task));
  }
  // Runs `task` on the runtime and waits for it on this (plain) thread.
  template <class T>
  std::optional<Value<T>> block_on(asio::awaitable<T> task) {
    return spawn(std::move(task)).wait();
  }

  // Runs `work` on the blocking pool and resumes the awaiting task with its result (or its
  // exception). A cancelled waiter leaves the work to finish on the pool; its result is dropped.
  template <class F>
  auto blocking(F work) -> asio::awaitable<std::invoke_result_t<F &>> {
    using R = std::invoke_result_t<F &>;
    struct Outcome {
      std::optional<Value<R>> value;
      std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto slot = std::make_shared<WaitSlot>();
    auto job = std::make_shared<F>(std::move(work));
    post_blocking([outcome, slot, job] {
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          outcome->value.emplace();
        } else {
          outcome->value.emplace((*job)());
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
      slot->wake();
    });
    co_await slot->wait();
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
  }

  // Stops the workers and the pool and joins their threads; tasks still waiting are dropped, their
  // frames destroyed (RAII clean-up runs) when the runtime is destroyed. Call it from outside the
  // runtime's own threads.
  void stop();

 private:
  void post_blocking(std::function<void()> job);
  struct Threads;
  Clock &clock_;
  std::unique_ptr<Threads> threads_;
};

// A set of void tasks that can be awaited one by one and aborted together. Dropping the set
// aborts the tasks still running without waiting for them.
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet &) = delete;
  TaskSet &operator=(const TaskSet &) = delete;

  void spawn(asio::awaitable<void> task);
  // Tasks still running.
  std::size_t size() const;
  // Waits until some task has ended (normally, aborted or by an exception) that was not yet
  // reported; false at once when no task is running and none is unreported.
  asio::awaitable<bool> join_next();
  void abort_all();
  // Aborts every task and waits until every one has ended, even when the caller is aborted
  // meanwhile (it then ends with its abort after the wait).
  asio::awaitable<void> shutdown();

  struct State;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace roro::runtime
