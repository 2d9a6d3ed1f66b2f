/*
 * Implements the waits of Notify, AsyncMutex and Watch on one pattern: under a lock, take what is
 * already available or add a slot to a waiter list. The wait itself starts after that lock is
 * released, so wakers can get in. Checking and parking share the lock, so a wake-up cannot fall
 * between them.
 */
#include "runtime/sync.hpp"

namespace roro::runtime {

std::shared_ptr<WaitSlot> Notify::take_permit_or_park() {
  std::lock_guard lock(mutex_);
  if (permit_) {
    permit_ = false;
    return nullptr;
  }
  return waiters_.add();
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  if (!waiters_.wake_one()) permit_ = true;
}

asio::awaitable<void> Notify::notified() {
  auto slot = take_permit_or_park();
  if (!slot) co_return;
  try {
    co_await slot->wait();
  } catch (...) {
    std::lock_guard lock(mutex_);
    waiters_.remove(slot);
    throw;
  }
}

void Notify::wait_blocking() {
  if (auto slot = take_permit_or_park()) slot->wait_blocking();
}

bool Notify::wait_for(std::chrono::steady_clock::duration timeout) {
  auto slot = take_permit_or_park();
  if (!slot) return true;
  if (slot->wait_until(std::chrono::steady_clock::now() + timeout)) return true;
  std::lock_guard lock(mutex_);
  waiters_.remove(slot);
  return false;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<WaitSlot> slot;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(*this);
    }
    slot = waiters_.add();
  }
  try {
    co_await slot->wait();
  } catch (...) {
    std::lock_guard lock(mutex_);
    waiters_.remove(slot);
    throw;
  }
  // unlock() handed the mutex over to this waiter without releasing it.
  co_return Guard(*this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(*this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  // With a waiter woken, locked_ stays true, so neither try_lock() nor a new lock() can get in
  // ahead of it.
  if (!waiters_.wake_one()) locked_ = false;
}

namespace detail {

void WatchCore::wake_subscribers() {
  std::lock_guard lock(waiters_mutex);
  waiters.wake_all();
}

asio::awaitable<std::optional<std::uint64_t>> WatchCore::wait_past(std::uint64_t seen) {
  while (true) {
    std::shared_ptr<WaitSlot> slot;
    {
      // Parking under the value lock means no send can slip between the check and the wait.
      std::shared_lock lock(mutex);
      // Tested before closed, so a last send is still reported after closing. With seen 3 and
      // revision 5 this returns 5 at once, skipping 4.
      if (revision > seen) co_return revision;
      if (closed) co_return std::nullopt;
      // Subscribers hold the value lock only shared, so several may park at once and the list
      // needs its own mutex.
      std::lock_guard park_lock(waiters_mutex);
      slot = waiters.add();
    }
    co_await waiters.wait(slot, waiters_mutex);
  }
}

}  // namespace detail
}  // namespace roro::runtime
