// Running jobs (a queued network send, a local or NAS copy): the shared control cells of each job,
// the watchdog that stops a send once its device connection is disabled, and the registry through
// which the pause and cancel commands reach a job by its id.
//
// Promises:
// - every copy of a JobControl shares the same five cells; each cell is read and written whole,
//   lock-free, from any thread, with no ordering between different cells. A JobControl made by
//   `new_job_control` (or default-made) has its own fresh cells: flags false, counters 0;
// - watch_connection_permission never starts a job whose connection is already disabled, checks
//   the flag every 150 ms while the job runs (the first check at once), and on a raised flag
//   drops the job at its current wait and fails with the retryable connection-disabled text; the
//   job's own result, success or text, passes through unchanged;
// - a job is in the registry exactly while its JobRegistration lives (or until `release`):
//   registering under an id that is already there replaces that entry, and a registration only
//   ever removes its own entry, never a later job's under the same id;
// - every registry operation answers "Job lock poisoned" on a poisoned registry and changes
//   nothing; looking up, pausing or cancelling an id that is not registered answers
//   "That transfer is no longer active". Ids compare whole, byte for byte;
// - the flags are the only thing pause and cancel write: cancel is one-way, pause toggles.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/failure_marks.hpp"
#include "runtime/guarded.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"

namespace roro::state {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct JobControl {
  // A queued send swaps in its transfer connection's own flag, so disabling the device reaches
  // the job without the registry.
  SharedFlag connection_disabled = std::make_shared<std::atomic<bool>>(false);
  SharedFlag paused = std::make_shared<std::atomic<bool>>(false);
  SharedFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  SharedCounter transferred_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedCounter transferred_files = std::make_shared<std::atomic<std::uint64_t>>(0);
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

// ---- the registry of running jobs ----

inline constexpr std::string_view kJobNotActive = "That transfer is no longer active";

using JobRegistry = std::map<std::string, JobControl, std::less<>>;  // by job id
using JobRegistryLock = runtime::Guarded<JobRegistry>;

// One job's entry in the registry. Dropping it removes the entry, so a job that ends on any path
// (an error, a cancelled task) leaves nothing behind; a poisoned registry keeps the entry then.
class JobRegistration {
 public:
  JobRegistration(JobRegistration &&other) noexcept;
  JobRegistration &operator=(JobRegistration &&other) noexcept;
  JobRegistration(const JobRegistration &) = delete;
  JobRegistration &operator=(const JobRegistration &) = delete;
  ~JobRegistration();

  const std::string &job_id() const { return job_id_; }
  const JobControl &control() const { return control_; }

  // Removes the entry now and says whether it could: "Job lock poisoned" leaves it in place. A
  // second call, or a call after a later job took the id over, changes nothing and succeeds.
  Status release();

 private:
  friend Result<JobRegistration> register_job(JobRegistryLock &jobs, std::string job_id, JobControl control);
  JobRegistration(JobRegistryLock &jobs, std::string job_id, JobControl control)
      : jobs_(&jobs), job_id_(std::move(job_id)), control_(std::move(control)) {}

  JobRegistryLock *jobs_;  // null once released or moved from
  std::string job_id_;
  JobControl control_;
};

// Stores a copy of `control` under `job_id`, replacing any entry with that id.
Result<JobRegistration> register_job(JobRegistryLock &jobs, std::string job_id, JobControl control);

// A copy of the running job's control cells.
Result<JobControl> find_running_job(const JobRegistryLock &jobs, std::string_view job_id);

// Write one flag of a running job. `then`, when given, runs after the flag is written and while
// the registry is still held for reading, so a decision that reads the flags (keep-awake) is
// taken again before the job can leave the registry.
Status set_job_paused(const JobRegistryLock &jobs, std::string_view job_id, bool paused,
                      const std::function<void()> &then = {});
Status cancel_job(const JobRegistryLock &jobs, std::string_view job_id, const std::function<void()> &then = {});

}  // namespace roro::state
