/*
 * Ties a registry entry to the life of its JobRegistration and lets other threads reach a running
 * job through its shared cells. register_job stores one copy of the control in the map and one in
 * the registration. Both point at the same cells, so a flag written through the map is seen by the
 * job, and equal `cancelled` pointers show whose entry it is.
 */
#include "state/jobs.hpp"

#include <utility>

namespace roro::state {
namespace {

// The entry is this job's own while it still holds the same cells: a later job registered under
// the same id has cells of its own.
bool same_job(const JobControl &a, const JobControl &b) { return a.cancelled == b.cancelled; }

// A read lock is enough, as the map stays unchanged and the cells are atomics behind shared
// pointers. `then` runs under that lock, so it must not lock the registry for writing.
Status with_running_job(const JobRegistryLock &jobs, std::string_view job_id,
                        const std::function<void(const JobControl &)> &change, const std::function<void()> &then) {
  auto registry = jobs.read();
  if (!registry) return fail(registry.error());
  auto found = (*registry)->find(job_id);
  if (found == (*registry)->end()) return fail(std::string(kJobNotActive));
  change(found->second);
  if (then) then();
  return {};
}

}  // namespace

JobControl new_job_control() { return JobControl{}; }

asio::awaitable<void> until_flag_raised(runtime::Clock &clock, SharedFlag flag) {
  runtime::Interval interval(clock, kConnectionCheckPeriod);
  while (true) {
    co_await interval.tick();
    // A flag raised 10 ms after a check is seen about 140 ms later.
    if (flag->load()) co_return;
  }
}

JobRegistration::JobRegistration(JobRegistration &&other) noexcept
    : jobs_(std::exchange(other.jobs_, nullptr)),
      job_id_(std::move(other.job_id_)),
      control_(std::move(other.control_)) {}

JobRegistration &JobRegistration::operator=(JobRegistration &&other) noexcept {
  if (this != &other) {
    (void)release();
    jobs_ = std::exchange(other.jobs_, nullptr);
    job_id_ = std::move(other.job_id_);
    control_ = std::move(other.control_);
  }
  return *this;
}

JobRegistration::~JobRegistration() { (void)release(); }

Status JobRegistration::release() {
  if (jobs_ == nullptr) return {};
  auto registry = jobs_->lock();
  // On this failure `jobs_` stays set, so a later call tries again.
  if (!registry) return fail(registry.error());
  auto found = (*registry)->find(job_id_);
  // If jobs A and B both registered as "7", the entry holds B's cells, and A's release leaves it
  // for B.
  if (found != (*registry)->end() && same_job(found->second, control_)) (*registry)->erase(found);
  jobs_ = nullptr;
  return {};
}

Result<JobRegistration> register_job(JobRegistryLock &jobs, std::string job_id, JobControl control) {
  {
    auto registry = jobs.lock();
    if (!registry) return fail(registry.error());
    (*registry)->insert_or_assign(job_id, control);
  }
  return JobRegistration(jobs, std::move(job_id), std::move(control));
}

Result<JobControl> find_running_job(const JobRegistryLock &jobs, std::string_view job_id) {
  auto registry = jobs.read();
  if (!registry) return fail(registry.error());
  auto found = (*registry)->find(job_id);
  if (found == (*registry)->end()) return fail(std::string(kJobNotActive));
  // The copy shares the job's cells and stays usable after the entry is gone.
  return found->second;
}

Status set_job_paused(const JobRegistryLock &jobs, std::string_view job_id, bool paused,
                      const std::function<void()> &then) {
  return with_running_job(jobs, job_id, [paused](const JobControl &job) { job.paused->store(paused); }, then);
}

Status cancel_job(const JobRegistryLock &jobs, std::string_view job_id, const std::function<void()> &then) {
  return with_running_job(jobs, job_id, [](const JobControl &job) { job.cancelled->store(true); }, then);
}

}  // namespace roro::state
