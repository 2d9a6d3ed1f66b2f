// Work on the blocking pool done in the order it is queued: OrderedJobs for any jobs of one kind,
// OrderedHashing for the parts of one SHA-256.
//
// One job on the pool at a time takes the queued jobs in order and ends when none is left, so a
// caller can queue the next job while earlier ones still run, and no pool thread sits idle
// waiting for more. A job keeps alive and unchanged what it uses until its answer comes. The
// answer is what the job returned; it comes with no value when the job could not run (the
// runtime stopping).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/crypto.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"

namespace roro::transfer {

template <class T>
class OrderedJobs {
 public:
  explicit OrderedJobs(runtime::Runtime &runtime) : runtime_(runtime), shared_(std::make_shared<Shared>()) {}
  OrderedJobs(const OrderedJobs &) = delete;
  OrderedJobs &operator=(const OrderedJobs &) = delete;

  // Queues `job` after every job queued before.
  runtime::OneShotReceiver<T> queue(std::function<T()> job) {
    auto [done, answer] = runtime::make_oneshot<T>();
    bool start = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->queued.push_back(Pending{std::move(job), std::move(done)});
      start = !std::exchange(shared_->running, true);
    }
    if (start) runtime_.spawn(runtime_.blocking([shared = shared_] { run_queued(*shared); }));
    return std::move(answer);
  }

 private:
  struct Pending {
    std::function<T()> job;
    runtime::OneShotSender<T> done;
  };
  struct Shared {
    std::mutex mutex;  // guards the two below
    std::deque<Pending> queued;
    bool running = false;  // a job on the pool runs and takes what is queued
  };

  static void run_queued(Shared &state) {
    std::unique_lock lock(state.mutex);
    while (!state.queued.empty()) {
      Pending next = std::move(state.queued.front());
      state.queued.pop_front();
      lock.unlock();
      next.done.set(next.job());
      lock.lock();
    }
    state.running = false;
  }

  runtime::Runtime &runtime_;
  std::shared_ptr<Shared> shared_;
};

class OrderedHashing {
 public:
  explicit OrderedHashing(runtime::Runtime &runtime);
  OrderedHashing(const OrderedHashing &) = delete;
  OrderedHashing &operator=(const OrderedHashing &) = delete;

  // Queues `part`, a closure that feeds the digest, after every part queued before. The answer is
  // true once the part was hashed.
  runtime::OneShotReceiver<bool> queue(std::function<void(platform::Sha256 &)> part);

  // The digest, to feed or finish here and now: only while no queued part is still unanswered.
  platform::Sha256 &digest();

 private:
  // Shared with the queued parts, which may outlive this instance.
  std::shared_ptr<platform::Sha256> digest_;
  OrderedJobs<bool> jobs_;
};

}  // namespace roro::transfer
