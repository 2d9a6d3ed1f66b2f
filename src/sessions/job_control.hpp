// JobControl: the shared control cells of one running job (a network send or receive, a local
// or NAS copy), and the watchdog that stops a send once its device connection is disabled.
//
// Promises:
// - every copy of a JobControl shares the same five cells; each cell is read and written whole,
//   lock-free, from any thread, with no ordering between different cells;
// - watch_connection_permission never starts a job whose connection is already disabled, checks
//   the flag every 150 ms while the job runs (the first check at once), and on a raised flag
//   drops the job at its current wait and fails with the retryable connection-disabled text; the
//   job's own result, success or text, passes through unchanged.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"
#include "sessions/failure_marks.hpp"

namespace roro::sessions {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct JobControl {
  SharedFlag connection_disabled;
  SharedFlag paused;
  SharedFlag cancelled;
  SharedCounter transferred_bytes;
  SharedCounter transferred_files;
};

// Three flags false, both counters 0, each cell its own.
JobControl new_job_control();

inline constexpr std::chrono::milliseconds kConnectionCheckPeriod{150};
inline constexpr std::string_view kConnectionDisabled =
    "Connection disabled or permissions changed. Verified files and saved partial data are kept; "
    "enable the connection to resume safely.";

// Ends once a check (at once, then every 150 ms) finds the flag raised.
asio::awaitable<void> until_flag_raised(runtime::Clock &clock, SharedFlag flag);

template <class T>
asio::awaitable<Result<T>> watch_connection_permission(runtime::Clock &clock, SharedFlag connection_disabled,
                                                       asio::awaitable<Result<T>> job) {
  if (connection_disabled->load()) co_return fail(retryable_error(kConnectionDisabled));
  auto outcome = co_await runtime::first_of(std::move(job), until_flag_raised(clock, connection_disabled));
  if (outcome.index() == 1) co_return fail(retryable_error(kConnectionDisabled));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace roro::sessions
