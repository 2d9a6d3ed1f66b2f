// Tasks on the multi-threaded runtime. Runtime runs coroutines on N worker threads and blocking
// work on a separate pool. Every spawned task runs on a strand of its own (the branches of one race
// share the race's), so abort() reaches it safely from any thread: the task stops at its current
// wait (operation_aborted), its RAII clean-up runs, and nothing after that wait executes. An abort
// that arrives while the task is not parked (still starting, running, or between waits) is kept and
// stops it at its next wait. An exception that ends a task is caught and logged (target
// "rorozavari_lib::runtime"), never rethrown into the runtime.
//
// Tasks that must not outlive the code that started them are spawned into a TaskScope; run through
// with_task_scope, the scope joins them on every way out of its body, an abort of the caller included.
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
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <vector>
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
  friend class TaskScope;
  std::shared_ptr<detail::TaskState<T>> state_;
};

// The executor under the strands wrapped around `executor`. A task spawned on a strand of it runs
// beside the caller on another worker; one spawned on a strand of the caller's own strand takes
// turns with the caller.
asio::any_io_executor pool_executor(const asio::any_io_executor &executor);

// The executor of the bulk threads of the runtime that `executor` belongs to: threads of their own,
// beside the task workers, for tasks that keep a core busy while data flows (the crypto and socket
// copies of a connection's bulk stream), so they neither wait behind the other tasks nor make them
// wait. Without bulk threads (a runtime made with none, or a plain io_context) it is
// pool_executor(executor). Tasks spawned there keep every promise of this header.
asio::any_io_executor bulk_executor(const asio::any_io_executor &executor);

namespace detail {

// Starts `task` on `strand` itself.
template <class T>
JoinHandle<T> spawn_on(asio::any_io_executor strand, asio::awaitable<T> task) {
  auto state = std::make_shared<TaskState<T>>(std::move(strand));
  auto core = state->core;
  asio::co_spawn(core->strand, detail::run_task<T>(std::move(task), state),
                 asio::bind_cancellation_slot(core->cancel.slot(), [core](std::exception_ptr error) {
                   core->starting.reset();  // aborted before it ever ran
                   core->finish(error);
                 }));
  return JoinHandle<T>(std::move(state));
}

}  // namespace detail

// Starts `task` on a new strand of `executor`.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor &executor, asio::awaitable<T> task) {
  return detail::spawn_on(asio::make_strand(executor), std::move(task));
}

class TaskScope;

namespace detail {
asio::awaitable<void> run_in_scope(TaskScope &scope, std::function<asio::awaitable<void>()> body);
}  // namespace detail

// Children that never outlive their scope. A child is spawned into the scope like any task; when
// the scope closes, every child still running is aborted and the scope waits until each one has
// ended (its clean-up has run), even when the closing task is itself aborted meanwhile: that abort
// stays pending and ends the closing once the children have ended. A child spawned into a scope
// that is closing is aborted at once and waited for as well.
//
// A coroutine cannot guard its own entry: `co_await f()` with an abort pending ends the caller
// there, before f runs a line. with_task_scope is therefore the way to scope tasks that a piece of
// code starts: the scope exists only inside it, the body runs in it and the closing follows the
// body in the same frame, so no abort finds a child that nobody will wait for. A scope kept as a
// member (TaskSet) is closed with close(); an abort already pending when close() is entered ends
// the caller at that entry, and the scope's destructor then aborts its children without waiting.
class TaskScope {
 public:
  TaskScope() = default;
  ~TaskScope() { abort_all(); }
  TaskScope(const TaskScope &) = delete;
  TaskScope &operator=(const TaskScope &) = delete;

  // Starts `task` on a new strand of `executor` as a child of this scope.
  template <class T>
  JoinHandle<T> spawn(const asio::any_io_executor &executor, asio::awaitable<T> task) {
    auto handle = runtime::spawn(executor, std::move(task));
    adopt(handle.state_->core);
    return handle;
  }
  // Starts `task` as a child on `strand` itself, which it shares with the other tasks started
  // there: they take turns, as the branches of one race do, and abort() reaches each alone.
  template <class T>
  JoinHandle<T> spawn_on_strand(const asio::any_io_executor &strand, asio::awaitable<T> task) {
    auto handle = detail::spawn_on(strand, std::move(task));
    adopt(handle.state_->core);
    return handle;
  }
  // Asks every child still running to stop; returns at once.
  void abort_all();
  // Aborts every child and waits until all have ended, as above. The scope takes children again
  // afterwards.
  asio::awaitable<void> close();

 private:
  friend asio::awaitable<void> detail::run_in_scope(TaskScope &, std::function<asio::awaitable<void>()>);
  void adopt(std::shared_ptr<detail::TaskCore> child);
  // The closing, entered with the caller's abort shield already up; `checks` is the caller's own
  // setting, put back at the end.
  asio::awaitable<void> close_shielded(bool checks);

  std::mutex mutex_;
  std::vector<std::shared_ptr<detail::TaskCore>> children_;  // ended ones are dropped as new ones come
  bool closing_ = false;
};

// Runs `body(scope)` with a scope of its own and returns what the body returns, once every child
// the body spawned into the scope has ended: children still running when the body ends, in any
// way, are aborted and waited for. The body's exception is rethrown after that wait; a caller
// aborted before or during it ends with its abort (operation_aborted) after that wait. `body` is
// kept until then, so a coroutine lambda's captures stay valid while it runs.
template <class Body>
auto with_task_scope(Body body) -> asio::awaitable<typename std::invoke_result_t<Body &, TaskScope &>::value_type> {
  using R = typename std::invoke_result_t<Body &, TaskScope &>::value_type;
  TaskScope scope;
  std::optional<Value<R>> value;
  // Named rather than built inside the co_await below (see blocking).
  std::function<asio::awaitable<void>()> run_body = [&]() -> asio::awaitable<void> {
    if constexpr (std::is_void_v<R>) {
      co_await body(scope);
      value.emplace();
    } else {
      value.emplace(co_await body(scope));
    }
  };
  co_await detail::run_in_scope(scope, std::move(run_body));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

namespace detail {

template <class F>
auto call_blocking(F &work, std::stop_token stop) {
  if constexpr (std::is_invocable_v<F &, std::stop_token>) return work(std::move(stop));
  else return work();
}

template <class F>
using BlockingResult = decltype(call_blocking(std::declval<F &>(), std::stop_token{}));

}  // namespace detail

// How long a program's workers look for their next handler before they sleep. Waking a sleeping
// thread takes an interrupt and a trip through the kernel's scheduler, tens of microseconds and
// far more on a busy virtual machine; in an exchange of request and answer, such as a transfer's
// small files, every message waits for one. Zero where the machine has no cores to spare for it.
std::chrono::microseconds default_worker_watch();

// The executor: worker threads running tasks, and the blocking pool.
class Runtime {
 public:
  // workers == 0 takes the number of processors; bulk_threads == 0 runs bulk tasks on the workers.
  // A worker that ran a handler looks for the next one for `worker_watch` before it sleeps (zero:
  // it sleeps at once).
  explicit Runtime(Clock &clock, unsigned workers = 0, unsigned blocking_threads = 4, unsigned bulk_threads = 0,
                   std::chrono::microseconds worker_watch = {});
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
  // exception). `work` takes no argument, or a std::stop_token that asks it to stop early.
  // The work always runs to its end, and the awaiting task never ends before it: when the task is
  // aborted meanwhile, stop is requested on the token, the task goes on waiting until the work has
  // returned, and then ends with its abort, the work's result dropped. So whatever the work refers
  // to in the task's frame outlives the work. Work that does not look at its token keeps an aborted
  // task waiting for as long as it runs.
  template <class F>
  auto blocking(F work) -> asio::awaitable<detail::BlockingResult<F>> {
    using R = detail::BlockingResult<F>;
    struct Outcome {
      std::optional<Value<R>> value;
      std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto job = std::make_shared<F>(std::move(work));
    // A named function, not a temporary inside the co_await: GCC 12 destroys the captures of such a
    // temporary twice.
    std::function<void(std::stop_token)> call = [outcome, job](std::stop_token stop) {
      try {
        if constexpr (std::is_void_v<R>) {
          detail::call_blocking(*job, std::move(stop));
          outcome->value.emplace();
        } else {
          outcome->value.emplace(detail::call_blocking(*job, std::move(stop)));
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
    };
    co_await run_blocking(std::move(call));
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
  }

  // Stops the workers and the pool and joins their threads; tasks still waiting are dropped, their
  // frames destroyed (RAII clean-up runs) when the runtime is destroyed. Call it from outside the
  // runtime's own threads.
  void stop();

 private:
  // Posts `work` to the pool and waits until it has returned, through aborts (see blocking).
  asio::awaitable<void> run_blocking(std::function<void(std::stop_token)> work);
  void post_blocking(std::function<void()> job);
  struct Threads;
  Clock &clock_;
  std::unique_ptr<Threads> threads_;
};

// A set of void tasks that can be awaited one by one and aborted together. Dropping the set
// aborts the tasks still running without waiting for them. Its tasks are children of a scope the
// set keeps, so a shutdown is that scope's closing.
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
  // meanwhile (it then ends with its abort after the wait); the ends are reported by then.
  asio::awaitable<void> shutdown();

  struct State;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  TaskScope scope_;
};

}  // namespace roro::runtime
