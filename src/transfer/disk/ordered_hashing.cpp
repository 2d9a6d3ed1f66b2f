/*
 * Feeds one SHA-256 from queued closures through a single OrderedJobs, which runs them one at a
 * time, so the shared digest needs no lock.
 */
#include "transfer/disk/ordered_hashing.hpp"

namespace roro::transfer {

OrderedHashing::OrderedHashing(runtime::Runtime &runtime)
    : digest_(std::make_shared<platform::Sha256>()), jobs_(runtime) {}

runtime::OneShotReceiver<bool> OrderedHashing::queue(std::function<void(platform::Sha256 &)> part) {
  return jobs_.queue([digest = digest_, part = std::move(part)] {
    part(*digest);
    return true;
  });
}

platform::Sha256 &OrderedHashing::digest() { return *digest_; }

}  // namespace roro::transfer
