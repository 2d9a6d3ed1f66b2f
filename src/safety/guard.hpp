// The sharing guard inside which every network job runs.
//
// run_while_sharing refuses to start a job while sharing is off and drops a running job at its
// current wait as soon as its session expires or changes in any way (ended, or ended and started
// again: the revision moved on). The caller then receives exactly kSharingOff. Whatever the job
// stored before it was dropped stays stored. A job that ends at the same moment as its session is
// reported as stopped. Otherwise the job's own result comes back unchanged.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <utility>

#include "runtime/result.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "safety/sharing.hpp"

namespace roro::safety {

// Ends when the session `seen` is over: expired, ended or replaced.
asio::awaitable<void> session_over(NetworkSharingState &sharing,
                                   runtime::WatchSubscription<SharingSession> subscription, SharingSession seen);

template <class T>
asio::awaitable<Result<T>> run_while_sharing(NetworkSharingState &sharing, asio::awaitable<Result<T>> job) {
  auto subscription = sharing.subscribe();
  SharingSession seen = *subscription.borrow_and_update();
  if (!is_active(seen, sharing.now())) co_return fail(std::string(kSharingOff));
  // The session's end is listed first so that it wins a tie with the job.
  auto outcome = co_await runtime::first_of(session_over(sharing, std::move(subscription), seen), std::move(job));
  if (outcome.index() == 0) co_return fail(std::string(kSharingOff));
  co_return std::move(std::get<1>(outcome));
}

}  // namespace roro::safety
