// A SHA-256 fed on the blocking pool in the order its parts are queued.
//
// One job at a time takes the queued parts in order and ends when none is left, so a caller can
// queue the next part while earlier ones are still being hashed, and no pool thread sits idle
// waiting for more. A part is a closure that feeds the digest: it keeps alive and unchanged what
// it reads until its answer comes. The answer is true once the part was hashed; it comes with no
// value when the job could not run (the runtime stopping).
#pragma once

#include <functional>
#include <memory>

#include "platform/crypto.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"

namespace roro::transfer {

class OrderedHashing {
 public:
  explicit OrderedHashing(runtime::Runtime &runtime);
  OrderedHashing(const OrderedHashing &) = delete;
  OrderedHashing &operator=(const OrderedHashing &) = delete;

  // Queues `part` after every part queued before.
  runtime::OneShotReceiver<bool> queue(std::function<void(platform::Sha256 &)> part);

  // The digest, to feed or finish here and now: only while no queued part is still unanswered.
  platform::Sha256 &digest();

 private:
  struct Shared;
  static void hash_queued(Shared &state);

  runtime::Runtime &runtime_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace roro::transfer
