#include "runtime/tasks.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <stop_token>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "runtime/log.hpp"

namespace roro::runtime {
namespace {

constexpr const char *log_target = "rorozavari_lib::runtime";

bool is_abort(const std::system_error &error) { return error.code() == asio::error::operation_aborted; }

// The abort shield: a task that must wait for something to end (children, pool work) sets
// `co_await asio::this_coro::throw_if_cancelled(false)`, inline in its own frame, so that an abort
// already pending does not end it at the entry of every coroutine it awaits; parked waits still
// break off when an abort arrives. lower_abort_shield puts the task's own setting back and, when
// that setting checks for aborts, ends the task with the abort it received meanwhile.
asio::awaitable<void> lower_abort_shield(bool checks) {
  co_await asio::this_coro::throw_if_cancelled(checks);
  auto state = co_await asio::this_coro::cancellation_state;
  if (checks && state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

// Waits until `task` has ended, parking again after every abort that breaks the wait off; call it
// under the abort shield.
asio::awaitable<void> join_through_aborts(detail::TaskCore &task) {
  for (;;) {
    auto slot = task.park_unless_finished();
    if (!slot) break;
    try {
      co_await slot->wait();
    } catch (const std::system_error &error) {
      if (!is_abort(error)) throw;
      task.forget(slot);
    }
  }
}

bool is_cancellation(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error &e) {
    return is_abort(e);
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

asio::awaitable<void> run_in_scope(TaskScope &scope, std::function<asio::awaitable<void>()> body) {
  std::exception_ptr thrown;
  try {
    co_await body();
  } catch (...) {
    thrown = std::current_exception();
  }
  // Raised here, in the frame that ran the body: an abort that ended the body, or is still pending,
  // must not end the wait for the children below.
  const bool checks = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await scope.close_shielded(checks);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace detail

// Tells a runtime's task context where its bulk threads are.
class BulkThreads : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BulkThreads(asio::execution_context &context) : asio::execution_context::service(context) {}
  asio::any_io_executor executor;  // set once, before any task runs

 private:
  void shutdown() override {}
};

namespace {

// Runs `context` until it stops. A thread that ran a handler polls for the next one (a posted
// handler, a socket that became ready, a timer that rang) for `watch` before it sleeps again.
void run_watching(asio::io_context &context, std::chrono::microseconds watch) {
  if (watch <= std::chrono::microseconds::zero()) {
    context.run();
    return;
  }
  auto ran = std::chrono::steady_clock::now();
  while (!context.stopped()) {
    if (context.poll_one() != 0) {
      ran = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - ran < watch) {
      std::this_thread::yield();
    } else if (context.run_one() != 0) {
      ran = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace

std::chrono::microseconds default_worker_watch() {
  using namespace std::chrono_literals;
  return std::thread::hardware_concurrency() >= 4 ? 200us : 0us;
}

struct Runtime::Threads {
  Threads(unsigned workers, unsigned blocking_threads, unsigned bulk_threads, std::chrono::microseconds watch)
      : bulk_guard(asio::make_work_guard(bulk)),
        guard(asio::make_work_guard(context)),
        pool(blocking_threads == 0 ? 1 : blocking_threads) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    if (bulk_threads > 0) asio::use_service<BulkThreads>(context).executor = bulk.get_executor();
    for (unsigned i = 0; i < bulk_threads; ++i) runners.emplace_back([this] { bulk.run(); });
    for (unsigned i = 0; i < workers; ++i) runners.emplace_back([this, watch] { run_watching(context, watch); });
  }
  // Declared first, so it goes last: tasks of the workers' context may hold work on it.
  asio::io_context bulk;
  asio::executor_work_guard<asio::io_context::executor_type> bulk_guard;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool pool;
  std::vector<std::thread> runners;
  bool stopped = false;
};

Runtime::Runtime(Clock &clock, unsigned workers, unsigned blocking_threads, unsigned bulk_threads,
                 std::chrono::microseconds worker_watch)
    : clock_(clock), threads_(std::make_unique<Threads>(workers, blocking_threads, bulk_threads, worker_watch)) {}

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

asio::any_io_executor bulk_executor(const asio::any_io_executor &executor) {
  auto pool = pool_executor(executor);
  auto &context = asio::query(pool, asio::execution::context);
  if (asio::has_service<BulkThreads>(context)) return asio::use_service<BulkThreads>(context).executor;
  return pool;
}

asio::any_io_executor Runtime::executor() const { return threads_->context.get_executor(); }

namespace {

// One call of Runtime::blocking, shared by the awaiting task and the pool job.
struct BlockingCall {
  std::stop_source stop;
  std::mutex mutex;
  bool returned = false;
  std::shared_ptr<WaitSlot> waiter;

  void work_returned() {
    std::shared_ptr<WaitSlot> woken;
    {
      std::lock_guard lock(mutex);
      returned = true;
      woken = std::move(waiter);
    }
    if (woken) woken->wake();
  }
  // A slot to wait in, or none once the work has returned.
  std::shared_ptr<WaitSlot> park() {
    std::lock_guard lock(mutex);
    if (returned) return nullptr;
    waiter = std::make_shared<WaitSlot>();
    return waiter;
  }
};

}  // namespace

asio::awaitable<void> Runtime::run_blocking(std::function<void(std::stop_token)> work) {
  const bool checks = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto call = std::make_shared<BlockingCall>();
  // Posted only now that the shield is up: nothing below can end this task before the work returns.
  post_blocking([call, work = std::move(work)]() mutable {
    work(call->stop.get_token());
    work = nullptr;  // what the work holds goes before the waiter learns it has returned
    call->work_returned();
  });
  bool aborted = false;
  for (;;) {
    auto slot = call->park();
    if (!slot) break;
    try {
      co_await slot->wait();
    } catch (const std::system_error &error) {
      if (!is_abort(error)) throw;
      aborted = true;
      call->stop.request_stop();
    }
  }
  co_await lower_abort_shield(checks);
  if (aborted) throw std::system_error(asio::error::operation_aborted);
}

void Runtime::post_blocking(std::function<void()> job) {
  asio::post(threads_->pool, [job = std::move(job), token = ActivityToken()] { job(); });
}

void Runtime::stop() {
  if (threads_->stopped) return;
  threads_->stopped = true;
  threads_->guard.reset();
  threads_->bulk_guard.reset();
  threads_->context.stop();
  threads_->bulk.stop();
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

void TaskScope::adopt(std::shared_ptr<detail::TaskCore> child) {
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](const auto &core) {
    std::lock_guard core_lock(core->mutex);
    return core->finished;
  });
  if (closing_) child->request_abort(child);
  children_.push_back(std::move(child));
}

void TaskScope::abort_all() {
  std::lock_guard lock(mutex_);
  for (auto &child : children_) child->request_abort(child);
}

asio::awaitable<void> TaskScope::close() {
  const bool checks = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await close_shielded(checks);
}

asio::awaitable<void> TaskScope::close_shielded(bool checks) {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  abort_all();
  for (;;) {
    std::shared_ptr<detail::TaskCore> child;
    {
      std::lock_guard lock(mutex_);
      if (children_.empty()) {
        closing_ = false;
        break;
      }
      child = std::move(children_.back());
      children_.pop_back();
    }
    co_await join_through_aborts(*child);
  }
  co_await lower_abort_shield(checks);
}

TaskSet::TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(state_->mutex);
  auto id = state_->next_id++;
  // Registered before it can run, so its end always finds its entry.
  state_->running.emplace(id, scope_.spawn(executor_, run_member(std::move(task), state_, id)));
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
    co_await state_->waiters.wait(slot, state_->mutex);
  }
}

void TaskSet::abort_all() { scope_.abort_all(); }

asio::awaitable<void> TaskSet::shutdown() {
  // Every member has ended once the scope has closed: the shutdown takes their reports, as a
  // caller of join_next would have.
  struct TakeReports {
    State &state;
    ~TakeReports() {
      std::lock_guard lock(state.mutex);
      state.unreported = 0;
    }
  } take_reports{*state_};
  co_await scope_.close();
}

}  // namespace roro::runtime
