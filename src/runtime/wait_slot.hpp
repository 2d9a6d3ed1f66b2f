// WaitSlot: one parked waiter, a task or a plain thread, woken at most once. Every waiting
// primitive of the runtime (Notify, Watch, the async mutex, one-shot values, channels, sleeps,
// joins) parks its waiters in slots; wake() may come from any thread.
//
// A task parked in a slot resumes on its own executor. When the task is cancelled first, its
// wait ends with asio::error::operation_aborted (thrown) and a later wake() reports false, so the
// owner hands what it had to the next waiter instead.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

namespace roro::runtime {

namespace detail {
class ParkedWaits;
}

class WaitSlot : public std::enable_shared_from_this<WaitSlot> {
 public:
  // False when the waiter was already woken or has given up.
  bool wake();
  // Task side.
  asio::awaitable<void> wait();
  // Plain-thread side: true when woken before the deadline; after a time-out the slot has given up.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  void wait_blocking();

  ~WaitSlot();

  // For the asynchronous initiation inside the runtime. `parked_in` drops the parked task when its
  // execution context shuts down, so a task left waiting is destroyed with its runtime.
  void park(std::function<void(std::error_code)> resume, detail::ParkedWaits *parked_in);
  void give_up();
  // At shutdown of the task's context: the parked task, taken out; the slot has given up.
  std::function<void(std::error_code)> take_parked_task();

 private:
  enum class State { waiting, woken, abandoned };
  std::mutex mutex_;
  std::condition_variable woken_;
  State state_ = State::waiting;
  std::function<void(std::error_code)> resume_;
  detail::ParkedWaits *parked_in_ = nullptr;

  std::function<void(std::error_code)> take_resume();
};

// The waiters of one primitive, first come first served. Not locked: its owner's mutex guards it.
class WaitList {
 public:
  std::shared_ptr<WaitSlot> add();
  void remove(const std::shared_ptr<WaitSlot> &slot);
  // Task side: waits on a slot added to this list under `guard`. A wait that ends otherwise than
  // woken (an abort) takes the slot out under `guard` before it goes on, so a wait raced against a
  // timer leaves no slot behind for every round it lost.
  asio::awaitable<void> wait(const std::shared_ptr<WaitSlot> &slot, std::mutex &guard);
  // Wakes the longest-waiting slot that is still waiting; false when there is none.
  bool wake_one();
  void wake_all();
  bool empty() const { return slots_.empty(); }

 private:
  std::deque<std::shared_ptr<WaitSlot>> slots_;
};

}  // namespace roro::runtime
