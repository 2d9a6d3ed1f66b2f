// The cancel watchdog of a network send, which lets a streaming job tell its receiver.
//
// Promises:
// - a job that is already cancelled never starts ("Transfer cancelled");
// - the cancel flag is looked at every 150 ms; once it is raised, a job whose data phase is not
//   streaming is dropped at its current wait at once, as the plain watchdog does;
// - a streaming job sees the cancel itself (between reads, and within 150 ms while it is paused)
//   and sends Cancel before it ends, so the receiver removes its checkpoint and temporaries; it is
//   given kCancelNoticeGrace to do so and dropped at its current wait after that;
// - a job that ends on its own passes its result through; any other end reads "Transfer cancelled".
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"
#include "state/jobs.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::transfer {

inline constexpr std::chrono::milliseconds kCancelNoticeGrace{2000};

// Ends once the job is cancelled and, while it streams, the grace has passed as well.
asio::awaitable<void> until_cancel_overdue(runtime::Clock &clock, state::SharedFlag cancelled,
                                           state::SharedFlag streaming);

template <class T>
asio::awaitable<Result<T>> run_with_cancel_notice(runtime::Clock &clock, const state::JobControl &control,
                                                  state::SharedFlag streaming, asio::awaitable<Result<T>> job) {
  if (control.cancelled->load()) co_return fail(std::string(kTransferCancelled));
  auto outcome =
      co_await runtime::first_of(std::move(job), until_cancel_overdue(clock, control.cancelled, std::move(streaming)));
  if (outcome.index() == 1) co_return fail(std::string(kTransferCancelled));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace roro::transfer
