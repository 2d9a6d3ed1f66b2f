#include "runtime/wait_slot.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <set>
#include <shared_mutex>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/clock.hpp"

namespace roro::runtime {
namespace {

// Held shared while a wake-up takes a parked task and posts it to its context, exclusively while
// a context takes its parked tasks back at shutdown: a wake-up from another thread (an alarm, a
// blocking job) never posts to a context that is already gone.
std::shared_mutex &context_shutdown_gate() {
  static std::shared_mutex gate;
  return gate;
}

}  // namespace

namespace detail {

// The tasks parked in slots on behalf of one execution context. Asio destroys the pending
// operations of a context that shuts down; parked tasks are ours to destroy, here.
class ParkedWaits : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkedWaits(asio::execution_context &context) : asio::execution_context::service(context) {}

  void add(WaitSlot *slot) {
    std::lock_guard lock(mutex_);
    slots_.insert(slot);
  }
  void remove(WaitSlot *slot) {
    std::lock_guard lock(mutex_);
    slots_.erase(slot);
  }

 private:
  void shutdown() override {
    std::vector<std::function<void(std::error_code)>> dropped;
    {
      std::unique_lock gate(context_shutdown_gate());
      std::vector<std::shared_ptr<WaitSlot>> parked;
      {
        std::lock_guard lock(mutex_);
        for (auto *slot : slots_)
          if (auto alive = slot->weak_from_this().lock()) parked.push_back(std::move(alive));
        slots_.clear();
      }
      for (auto &slot : parked) dropped.push_back(slot->take_parked_task());
    }
    // Destroying the handlers destroys the tasks' frames, running their RAII clean-up; that may
    // wake other slots, so it happens outside the gate.
    dropped.clear();
  }

  std::mutex mutex_;
  std::set<WaitSlot *> slots_;
};

}  // namespace detail

namespace {

// Turns a completion handler into a copyable resume function that runs it on its own executor.
// The activity token lives until the resumed task has parked again (the handler call returns
// only then), so the test clock does not move while the woken task is still running.
template <class Handler>
std::function<void(std::error_code)> resume_on_own_executor(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared, work](std::error_code error) {
    asio::post(work, [shared, error, token = ActivityToken()]() mutable { (*shared)(error); });
  };
}

}  // namespace

WaitSlot::~WaitSlot() {
  if (parked_in_ != nullptr) parked_in_->remove(this);
}

std::function<void(std::error_code)> WaitSlot::take_resume() {
  if (parked_in_ != nullptr) parked_in_->remove(this);
  parked_in_ = nullptr;
  return std::move(resume_);
}

std::function<void(std::error_code)> WaitSlot::take_parked_task() {
  std::lock_guard lock(mutex_);
  parked_in_ = nullptr;
  if (state_ == State::waiting) state_ = State::abandoned;
  return std::move(resume_);
}

bool WaitSlot::wake() {
  std::shared_lock gate(context_shutdown_gate());
  std::function<void(std::error_code)> resume;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return false;
    state_ = State::woken;
    resume = take_resume();
  }
  woken_.notify_all();
  if (resume) resume({});
  return true;
}

void WaitSlot::give_up() {
  std::shared_lock gate(context_shutdown_gate());
  std::function<void(std::error_code)> resume;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return;
    state_ = State::abandoned;
    resume = take_resume();
  }
  if (resume) resume(asio::error::operation_aborted);
}

void WaitSlot::park(std::function<void(std::error_code)> resume, detail::ParkedWaits *parked_in) {
  std::unique_lock lock(mutex_);
  if (state_ == State::waiting) {
    resume_ = std::move(resume);
    parked_in_ = parked_in;
    parked_in_->add(this);
    return;
  }
  bool woken = state_ == State::woken;
  lock.unlock();
  resume(woken ? std::error_code{} : std::error_code(asio::error::operation_aborted));
}

asio::awaitable<void> WaitSlot::wait() {
  auto self = shared_from_this();
  auto initiate = [self](auto handler) {
    auto cancellation = asio::get_associated_cancellation_slot(handler);
    if (cancellation.is_connected()) {
      cancellation.assign([weak = std::weak_ptr<WaitSlot>(self)](asio::cancellation_type) {
        if (auto slot = weak.lock()) slot->give_up();
      });
    }
    auto executor = asio::get_associated_executor(handler);
    auto &parked_in = asio::use_service<detail::ParkedWaits>(asio::query(executor, asio::execution::context));
    self->park(resume_on_own_executor(std::move(handler)), &parked_in);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<> &, void(std::error_code)>(initiate, asio::use_awaitable);
}

bool WaitSlot::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (woken_.wait_until(lock, deadline, [this] { return state_ != State::waiting; })) return state_ == State::woken;
  state_ = State::abandoned;
  return false;
}

void WaitSlot::wait_blocking() {
  std::unique_lock lock(mutex_);
  woken_.wait(lock, [this] { return state_ != State::waiting; });
}

std::shared_ptr<WaitSlot> WaitList::add() {
  slots_.push_back(std::make_shared<WaitSlot>());
  return slots_.back();
}

void WaitList::remove(const std::shared_ptr<WaitSlot> &slot) {
  auto found = std::find(slots_.begin(), slots_.end(), slot);
  if (found != slots_.end()) slots_.erase(found);
}

asio::awaitable<void> WaitList::wait(const std::shared_ptr<WaitSlot> &slot, std::mutex &guard) {
  try {
    co_await slot->wait();
  } catch (...) {
    std::lock_guard lock(guard);
    remove(slot);
    throw;
  }
}

bool WaitList::wake_one() {
  while (!slots_.empty()) {
    auto slot = std::move(slots_.front());
    slots_.pop_front();
    if (slot->wake()) return true;
  }
  return false;
}

void WaitList::wake_all() {
  auto slots = std::move(slots_);
  slots_.clear();
  for (auto &slot : slots) slot->wake();
}

}  // namespace roro::runtime
