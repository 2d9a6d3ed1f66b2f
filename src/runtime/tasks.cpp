#include "runtime/tasks.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "runtime/log.hpp"

namespace roro::runtime {
namespace {

constexpr const char *log_target = "rorozavari_lib::runtime";

bool is_cancellation(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error &e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

namespace detail {

void TaskCore::request_abort(const std::shared_ptr<TaskCore> &self) {
  // The token keeps the test clock still until the cancellation has reached the task's wait.
  asio::dispatch(strand, [self, token = ActivityToken()] { self->cancel.emit(asio::cancellation_type::all); });
}

void TaskCore::finish(std::exception_ptr error) {
  if (error) {
    if (is_cancellation(error)) log::debug(log_target, "Task stopped at a wait after being aborted");
    else log::error(log_target, "Task ended by an exception: " + describe(error));
  }
  std::lock_guard lock(mutex);
  finished = true;
  joiners.wake_all();
}

std::shared_ptr<WaitSlot> TaskCore::park_unless_finished() {
  std::lock_guard lock(mutex);
  if (finished) return nullptr;
  return joiners.add();
}

void TaskCore::forget(const std::shared_ptr<WaitSlot> &slot) {
  std::lock_guard lock(mutex);
  joiners.remove(slot);
}

asio::awaitable<void> join_through_aborts(const JoinHandle<void> &task) {
  for (bool ended = false; !ended;) {
    try {
      co_await task.join();
      ended = true;
    } catch (const std::system_error &error) {
      if (error.code() != asio::error::operation_aborted) throw;
    }
  }
}

asio::awaitable<void> end_abort_shield(bool throw_if_aborted) {
  co_await asio::this_coro::throw_if_cancelled(throw_if_aborted);
  auto state = co_await asio::this_coro::cancellation_state;
  if (throw_if_aborted && state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

}  // namespace detail

struct Runtime::Threads {
  Threads(unsigned workers, unsigned blocking_threads)
      : guard(asio::make_work_guard(context)), pool(blocking_threads == 0 ? 1 : blocking_threads) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) runners.emplace_back([this] { context.run(); });
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool pool;
  std::vector<std::thread> runners;
  bool stopped = false;
};

Runtime::Runtime(Clock &clock, unsigned workers, unsigned blocking_threads)
    : clock_(clock), threads_(std::make_unique<Threads>(workers, blocking_threads)) {}

Runtime::~Runtime() { stop(); }

asio::any_io_executor pool_executor(const asio::any_io_executor &executor) {
  using AnyStrand = asio::strand<asio::any_io_executor>;
  using ContextStrand = asio::strand<asio::io_context::executor_type>;
  asio::any_io_executor inner = executor;
  for (;;) {
    // target<T>() does not check the type here, so the type is compared first. The strand lives
    // inside `inner`: its inner executor is copied out before `inner` changes.
    asio::any_io_executor next;
    if (inner.target_type() == typeid(AnyStrand)) {
      next = inner.target<AnyStrand>()->get_inner_executor();
    } else if (inner.target_type() == typeid(ContextStrand)) {
      next = inner.target<ContextStrand>()->get_inner_executor();
    } else {
      return inner;
    }
    inner = std::move(next);
  }
}

asio::any_io_executor Runtime::executor() const { return threads_->context.get_executor(); }

void Runtime::post_blocking(std::function<void()> job) {
  asio::post(threads_->pool, [job = std::move(job), token = ActivityToken()] { job(); });
}

void Runtime::stop() {
  if (threads_->stopped) return;
  threads_->stopped = true;
  threads_->guard.reset();
  threads_->context.stop();
  for (auto &runner : threads_->runners) runner.join();
  threads_->pool.stop();
  threads_->pool.join();
}

struct TaskSet::State {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, JoinHandle<void>> running;
  std::size_t unreported = 0;
  WaitList waiters;

  void ended(std::uint64_t id) {
    std::lock_guard lock(mutex);
    running.erase(id);
    ++unreported;
    waiters.wake_all();
  }
};

namespace {

// Reports the end of a member task to its set however the task ends, unwinding included.
asio::awaitable<void> run_member(asio::awaitable<void> task, std::weak_ptr<TaskSet::State> set, std::uint64_t id) {
  struct Report {
    std::weak_ptr<TaskSet::State> set;
    std::uint64_t id;
    ~Report() {
      if (auto state = set.lock()) state->ended(id);
    }
  } report{std::move(set), id};
  co_await std::move(task);
}

}  // namespace

TaskSet::TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(state_->mutex);
  auto id = state_->next_id++;
  // Registered before it can run, so its end always finds its entry.
  state_->running.emplace(id, runtime::spawn(executor_, run_member(std::move(task), state_, id)));
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

asio::awaitable<bool> TaskSet::join_next() {
  while (true) {
    std::shared_ptr<WaitSlot> slot;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->unreported > 0) {
        --state_->unreported;
        co_return true;
      }
      if (state_->running.empty()) co_return false;
      slot = state_->waiters.add();
    }
    try {
      co_await slot->wait();
    } catch (...) {
      std::lock_guard lock(state_->mutex);
      state_->waiters.remove(slot);
      throw;
    }
  }
}

void TaskSet::abort_all() {
  std::lock_guard lock(state_->mutex);
  for (auto &[id, handle] : state_->running) handle.abort();
}

asio::awaitable<void> TaskSet::shutdown() {
  abort_all();
  bool checks = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // Not `while (co_await ...)`: GCC 12 miscompiles a co_await in a loop condition.
    bool ended = false;
    bool broken_off = false;
    try {
      ended = co_await join_next();
    } catch (const std::system_error &error) {
      if (error.code() != asio::error::operation_aborted) throw;
      broken_off = true;
    }
    if (!ended && !broken_off) break;
  }
  co_await detail::end_abort_shield(checks);
}

}  // namespace roro::runtime
