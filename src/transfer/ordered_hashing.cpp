/*
 * Feeds parts into one SHA-256 state on the blocking pool, in the order they were queued. Queuing
 * starts a job only when none is running, and that job drains the queue before it ends. The state
 * is shared by pointer, so a running job can outlast its owner.
 */
#include "transfer/ordered_hashing.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace roro::transfer {

struct OrderedHashing::Shared {
  struct Pending {
    std::function<void(platform::Sha256 &)> part;
    runtime::OneShotSender<bool> hashed;
  };
  platform::Sha256 digest;  // fed by the job, or by the caller while nothing is queued
  std::mutex mutex;         // guards the two below
  std::deque<Pending> queued;
  bool hashing = false;  // a job runs and takes what is queued
};

OrderedHashing::OrderedHashing(runtime::Runtime &runtime) : runtime_(runtime), shared_(std::make_shared<Shared>()) {}

runtime::OneShotReceiver<bool> OrderedHashing::queue(std::function<void(platform::Sha256 &)> part) {
  auto [hashed, answer] = runtime::make_oneshot<bool>();
  bool start = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queued.push_back(Shared::Pending{std::move(part), std::move(hashed)});
    // True only for the caller that found no job running; a second job could feed the digest out
    // of order.
    start = !std::exchange(shared_->hashing, true);
  }
  if (start) runtime_.spawn(runtime_.blocking([shared = shared_] { hash_queued(*shared); }));
  return std::move(answer);
}

platform::Sha256 &OrderedHashing::digest() { return shared_->digest; }

void OrderedHashing::hash_queued(Shared &state) {
  std::unique_lock lock(state.mutex);
  while (!state.queued.empty()) {
    Shared::Pending next = std::move(state.queued.front());
    state.queued.pop_front();
    // Released while hashing, so that queue() need not wait for a part to finish.
    lock.unlock();
    next.part(state.digest);
    next.hashed.set(true);
    lock.lock();
  }
  // Cleared under the lock that saw the queue empty; otherwise a part queued in between would find
  // no job to take it.
  state.hashing = false;
}

}  // namespace roro::transfer
