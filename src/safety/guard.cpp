/*
 * Waits for the end of one sharing session by racing a sleep up to its expiry against a loop that
 * watches the session record for changes.
 */
#include "safety/guard.hpp"

#include <algorithm>
#include <chrono>

namespace roro::safety {
namespace {

// Measured on the steady clock from now, so a wall clock set back cannot stretch the session.
asio::awaitable<void> expiry(NetworkSharingState &sharing, std::int64_t expires_at) {
  // An expiry already past gives a zero wait: 100 - 130 is raised to 0.
  auto remaining = std::max<std::int64_t>(0, expires_at - sharing.now());
  co_await runtime::sleep_for(sharing.clock(), std::chrono::seconds(remaining));
}

asio::awaitable<void> replaced_or_ended(NetworkSharingState &sharing,
                                        runtime::WatchSubscription<SharingSession> subscription,
                                        std::uint64_t revision) {
  while (co_await subscription.changed()) {
    SharingSession now = subscription.get();
    // A moved revision ends the wait even when the new session is active, since the caller waits
    // on the old one.
    if (now.revision != revision || !is_active(now, sharing.now())) co_return;
  }
}

}  // namespace

asio::awaitable<void> session_over(NetworkSharingState &sharing,
                                   runtime::WatchSubscription<SharingSession> subscription, SharingSession seen) {
  if (!seen.expires_at) {
    co_await replaced_or_ended(sharing, std::move(subscription), seen.revision);
    co_return;
  }
  co_await runtime::first_of(expiry(sharing, *seen.expires_at),
                             replaced_or_ended(sharing, std::move(subscription), seen.revision));
}

}  // namespace roro::safety
