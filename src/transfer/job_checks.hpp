// The three places where a running job obeys its JobControl: the cancel watchdog around a whole job, the check a
// send makes between files and reads, and the pause wait of a local copy. Every period runs on the given clock.
//
// Promises:
// - the cells are looked at in the order connection_disabled, cancelled, paused: a disabled connection fails with
//   the retryable connection text even when the job is also cancelled or paused; a cancel fails with "Transfer
//   cancelled";
// - run_with_cancel_watchdog never starts a job that is already cancelled, looks again every 150 ms while it runs and
//   on a cancel drops the job at its current wait (its clean-up runs, nothing more is sent); the job's own result
//   passes through unchanged;
// - wait_while_paused holds a paused job and looks again every 150 ms, so a resume, a cancel or a disabled
//   connection is seen within that period;
// - check_transfer_cancelled tells the receiver about a pause with SenderPaused {paused: true} every 3 seconds while
//   it lasts and once with {paused: false} when it ends; a pause lifted before the call looks sends nothing. A
//   failed send ends the check with the send's text.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "records/wire_transfer.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"
#include "sessions/secure_session.hpp"
#include "state/jobs.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::transfer {

inline constexpr std::chrono::milliseconds kCancelCheckPeriod{150};
inline constexpr std::chrono::milliseconds kPausePollPeriod{150};
inline constexpr std::chrono::seconds kPauseNoticePeriod{3};

template <class T>
asio::awaitable<Result<T>> run_with_cancel_watchdog(runtime::Clock &clock, const state::JobControl &control,
                                                    asio::awaitable<Result<T>> job) {
  if (control.cancelled->load()) co_return fail(std::string(kTransferCancelled));
  auto outcome = co_await runtime::first_of(std::move(job), state::until_flag_raised(clock, control.cancelled));
  if (outcome.index() == 1) co_return fail(std::string(kTransferCancelled));
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Status> wait_while_paused(runtime::Clock &clock, const state::JobControl &control);

// How a check reaches the receiver; the channel form below sends with the 12-second limit.
using SendControl = std::function<asio::awaitable<Status>(records::TransferControl)>;

asio::awaitable<Status> check_transfer_cancelled(runtime::Clock &clock, const state::JobControl &control,
                                                 const SendControl &send);
asio::awaitable<Status> check_transfer_cancelled(runtime::Clock &clock, const state::JobControl &control,
                                                 sessions::SecureChannel &channel);

}  // namespace roro::transfer
