// Waiting primitives shared by tasks and plain threads. Every operation may be called from any
// thread; a task waiting in one of them that is cancelled ends its wait with operation_aborted
// (thrown inside the task) and takes nothing with it: no permit, lock or value is lost.
// Blocking waits of plain threads use real time; tasks measure time through a Clock.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "runtime/wait_slot.hpp"

namespace roro::runtime {

// A wake-up call holding at most one permit: any number of notify_one() with nobody waiting make
// exactly one later wait end at once. Waiters are woken one per call, in the order they came.
class Notify {
 public:
  void notify_one();
  asio::awaitable<void> notified();
  void wait_blocking();
  // False when the time-out passed first.
  bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<WaitSlot> take_permit_or_park();
  std::mutex mutex_;
  bool permit_ = false;
  WaitList waiters_;
};

// A mutual-exclusion lock that a task may keep across its waits. Released by the guard; handed to
// waiters in the order they came.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard &&other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard &operator=(Guard &&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex &owner) : owner_(&owner) {}
    AsyncMutex *owner_;
  };

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  std::mutex mutex_;
  bool locked_ = false;
  WaitList waiters_;
};

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class OneShotReceiver;

// The sending half of a one-shot value: set() once, from any thread. Dropping it unset ends the
// receiver's wait with no value.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender &&) noexcept = default;
  OneShotSender &operator=(OneShotSender &&) noexcept = default;
  ~OneShotSender() { finish(std::nullopt); }

  // False when the value was already set or the receiver is gone.
  bool set(T value) { return finish(std::move(value)); }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (state->sender_gone) return false;
    state->sender_gone = true;
    bool delivered = value.has_value() && !state->receiver_gone;
    if (delivered) state->value = std::move(value);
    state->waiters.wake_all();
    return delivered;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver &&) noexcept = default;
  OneShotReceiver &operator=(OneShotReceiver &&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value, or none when the sender went away without setting it.
  asio::awaitable<std::optional<T>> receive() {
    while (true) {
      std::shared_ptr<WaitSlot> slot;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->sender_gone) co_return std::move(state_->value);
        slot = state_->waiters.add();
      }
      co_await state_->waiters.wait(slot, state_->mutex);
    }
  }
  // Plain threads: none on time-out or when the sender went away without a value.
  std::optional<T> receive_for(std::chrono::steady_clock::duration timeout) {
    std::shared_ptr<WaitSlot> slot;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sender_gone) return std::move(state_->value);
      slot = state_->waiters.add();
    }
    slot->wait_until(std::chrono::steady_clock::now() + timeout);
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(slot);
    return state_->sender_gone ? std::move(state_->value) : std::nullopt;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

namespace detail {

// What Watch shares with its subscriptions, apart from the value itself.
struct WatchCore {
  mutable std::shared_mutex mutex;
  std::uint64_t revision = 0;
  bool closed = false;
  std::mutex waiters_mutex;
  WaitList waiters;

  void wake_subscribers();
  // Parks until the revision passes `seen` or the sender closes; the new revision, or none when closed.
  asio::awaitable<std::optional<std::uint64_t>> wait_past(std::uint64_t seen);
};

template <class T>
struct WatchState {
  WatchCore core;
  T value;
};

}  // namespace detail

template <class T>
class WatchSubscription;

// A watched value: one current value with a revision raised by every send. The sender may send
// from any thread; each subscription remembers the last revision it saw. Dropping the Watch closes
// it: waiting subscriptions end with false.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>()) { state_->value = std::move(initial); }
  Watch(Watch &&) noexcept = default;
  Watch &operator=(Watch &&) = delete;
  ~Watch() {
    if (!state_) return;
    {
      std::unique_lock lock(state_->core.mutex);
      state_->core.closed = true;
    }
    state_->core.wake_subscribers();
  }

  void send(T value) {
    modify([&](T &current) { current = std::move(value); });
  }
  // Changes the value in place under the write lock, raises the revision, then wakes subscribers.
  template <class Change>
  void modify(Change &&change) {
    {
      std::unique_lock lock(state_->core.mutex);
      change(state_->value);
      ++state_->core.revision;
    }
    state_->core.wake_subscribers();
  }
  T get() const {
    std::shared_lock lock(state_->core.mutex);
    return state_->value;
  }
  std::uint64_t revision() const {
    std::shared_lock lock(state_->core.mutex);
    return state_->core.revision;
  }
  // Sees changes made after this call.
  WatchSubscription<T> subscribe() const { return WatchSubscription<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchSubscription {
 public:
  // The value under the read lock, with its revision; hold it only to copy what is needed.
  class Borrow {
   public:
    const T &operator*() const { return state_->value; }
    const T *operator->() const { return &state_->value; }
    std::uint64_t revision() const { return state_->core.revision; }

   private:
    friend class WatchSubscription;
    explicit Borrow(const detail::WatchState<T> &state) : state_(&state), lock_(state.core.mutex) {}
    const detail::WatchState<T> *state_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  explicit WatchSubscription(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    seen_ = borrow().revision();
  }

  Borrow borrow() const { return Borrow(*state_); }
  // Like borrow(), and marks the revision read as seen.
  Borrow borrow_and_update() {
    Borrow current(*state_);
    seen_ = current.revision();
    return current;
  }
  T get() const { return *borrow(); }
  std::uint64_t seen_revision() const { return seen_; }

  // Waits for a revision newer than the one last seen and marks it seen; false once the Watch is
  // gone and every revision has been seen.
  asio::awaitable<bool> changed() {
    auto revision = co_await state_->core.wait_past(seen_);
    if (!revision) co_return false;
    seen_ = *revision;
    co_return true;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

namespace detail {

struct ChannelCore {
  std::mutex mutex;
  bool closed = false;
  WaitList receivers;
};

template <class T>
struct ChannelState {
  ChannelCore core;
  std::deque<T> queue;
};

}  // namespace detail

// An unbounded first-in first-out queue between any threads and tasks. Copies share one queue.
// After close() sends are refused and receivers drain what is left, then get none.
template <class T>
class Channel {
 public:
  Channel() : state_(std::make_shared<detail::ChannelState<T>>()) {}

  // False when the channel is closed.
  bool send(T value) {
    std::lock_guard lock(state_->core.mutex);
    if (state_->core.closed) return false;
    state_->queue.push_back(std::move(value));
    state_->core.receivers.wake_one();
    return true;
  }
  void close() {
    std::lock_guard lock(state_->core.mutex);
    state_->core.closed = true;
    state_->core.receivers.wake_all();
  }
  bool closed() const {
    std::lock_guard lock(state_->core.mutex);
    return state_->core.closed;
  }

  asio::awaitable<std::optional<T>> receive() {
    while (true) {
      std::shared_ptr<WaitSlot> slot;
      {
        std::lock_guard lock(state_->core.mutex);
        if (auto value = take_locked()) co_return value;
        if (state_->core.closed) co_return std::nullopt;
        slot = state_->core.receivers.add();
      }
      co_await park(slot);
    }
  }

  // Plain threads: the next value, or none when the time-out passed first or the channel is
  // closed and empty (closed() tells which).
  std::optional<T> receive_for(std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::shared_ptr<WaitSlot> slot;
      {
        std::lock_guard lock(state_->core.mutex);
        if (auto value = take_locked()) return value;
        if (state_->core.closed) return std::nullopt;
        slot = state_->core.receivers.add();
      }
      if (!slot->wait_until(deadline)) {
        std::lock_guard lock(state_->core.mutex);
        state_->core.receivers.remove(slot);
        return take_locked();
      }
    }
  }

 private:
  std::optional<T> take_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }
  // A cancelled receiver takes its slot out of the queue of receivers.
  asio::awaitable<void> park(std::shared_ptr<WaitSlot> slot) {
    try {
      co_await slot->wait();
    } catch (...) {
      std::lock_guard lock(state_->core.mutex);
      state_->core.receivers.remove(slot);
      throw;
    }
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace roro::runtime
