/*
 * Holds one system power request for as long as some running job needs the machine awake. Jobs are
 * registered as activities, each ended by its guard, and progress statuses mark them as moving
 * data or not. Changes to the setting, the sharing state, a status or the set of ended activities
 * are made under the mutex and finish with apply_rule, which acquires or drops the request. Pause
 * and cancel flags belong to the jobs and are read when that rule runs, so flipping one takes
 * effect at the next such change.
 */
#include "power/keep_awake.hpp"

#include <utility>

#include "records/status.hpp"
#include "runtime/log.hpp"

namespace roro::power {
namespace {

bool is_moving_data(std::string_view status) {
  return status == records::kProgressChecking || status == records::kProgressPreparing ||
         status == records::kProgressTransferring;
}

// A job without flags, or with a flag left unset, counts as neither paused nor cancelled.
bool is_held_back(const std::optional<JobFlags> &control) {
  if (!control) return false;
  bool paused = control->paused && control->paused->load();
  bool cancelled = control->cancelled && control->cancelled->load();
  return paused || cancelled;
}

}  // namespace

KeepAwakeGuard::KeepAwakeGuard(std::shared_ptr<KeepAwake> owner, std::uint64_t id)
    : owner_(std::move(owner)), id_(id) {}

// Moving empties the source's owner, so only the new guard ends the activity.
KeepAwakeGuard::KeepAwakeGuard(KeepAwakeGuard &&other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_) {}

KeepAwakeGuard &KeepAwakeGuard::operator=(KeepAwakeGuard &&other) noexcept {
  // Without this check a self-move would end the guard's own activity.
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
  }
  return *this;
}

KeepAwakeGuard::~KeepAwakeGuard() { release(); }

void KeepAwakeGuard::release() {
  if (owner_) owner_->end_activity(id_);
  // Makes a second release do nothing. Until here the guard's share keeps the owner alive, so the
  // activity can still be ended.
  owner_.reset();
}

KeepAwake::KeepAwake(bool enabled, AcquirePowerRequest acquire)
    : enabled_(enabled), acquire_(std::move(acquire)) {}

std::shared_ptr<KeepAwake> KeepAwake::create(bool enabled, AcquirePowerRequest acquire) {
  // The object must be owned by a shared_ptr, because begin_activity and begin call
  // shared_from_this.
  return std::shared_ptr<KeepAwake>(new KeepAwake(enabled, std::move(acquire)));
}

void KeepAwake::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  // Forgetting the last failure lets the rule try again, even when the setting is switched on
  // while already on.
  last_error_.reset();
  apply_rule();
}

void KeepAwake::set_sharing_active(bool active) {
  std::lock_guard lock(mutex_);
  sharing_active_ = active;
  apply_rule();
}

KeepAwakeGuard KeepAwake::begin_activity(std::string job_id, std::string direction,
                                         std::optional<JobFlags> control) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = ++next_id_;
  // The activity starts as not moving data, so it cannot change the outcome and the rule need not
  // run yet.
  activities_[id] = Activity{std::move(job_id), std::move(direction), std::move(control), false};
  return KeepAwakeGuard(shared_from_this(), id);
}

namespace {

// An activity begun through the events handle: the guard ends it, the status goes to the
// activities of the same job and direction, as progress reports do.
class GuardedActivity final : public runtime::AwakeActivity {
 public:
  GuardedActivity(std::shared_ptr<KeepAwake> owner, KeepAwakeGuard guard, std::string job_id, std::string direction)
      : owner_(std::move(owner)), guard_(std::move(guard)), job_id_(std::move(job_id)), direction_(std::move(direction)) {}
  void set_status(std::string_view status) override { owner_->update_activity(job_id_, direction_, status); }

 private:
  std::shared_ptr<KeepAwake> owner_;
  KeepAwakeGuard guard_;
  std::string job_id_;
  std::string direction_;
};

}  // namespace

std::unique_ptr<runtime::AwakeActivity> KeepAwake::begin(std::string job_id, std::string direction,
                                                         std::optional<JobFlags> control) {
  // Job and direction are copied here because the moves below still need them.
  auto guard = begin_activity(job_id, direction, std::move(control));
  return std::make_unique<GuardedActivity>(shared_from_this(), std::move(guard), std::move(job_id),
                                           std::move(direction));
}

void KeepAwake::update_activity(std::string_view job_id, std::string_view direction,
                                std::string_view status) {
  std::lock_guard lock(mutex_);
  for (auto &[id, activity] : activities_) {
    if (activity.job_id == job_id && activity.direction == direction) {
      activity.active = is_moving_data(status);
    }
  }
  apply_rule();
}

void KeepAwake::end_activity(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  activities_.erase(id);
  apply_rule();
}

KeepAwakeStatus KeepAwake::status() const {
  std::lock_guard lock(mutex_);
  // The second value tells whether a request is held now, not whether one is wanted.
  return KeepAwakeStatus{enabled_, request_ != nullptr, last_error_};
}

bool KeepAwake::someone_needs_it() const {
  if (!enabled_) return false;
  for (const auto &[id, activity] : activities_) {
    if (!activity.active || is_held_back(activity.control)) continue;
    // Local jobs count by themselves; the others count only while sharing is active. With sharing
    // off, a moving local job gives true and a moving job of another direction gives false.
    if (sharing_active_ || activity.direction == records::kLocal) return true;
  }
  return false;
}

// Expects the caller to hold the mutex.
void KeepAwake::apply_rule() {
  if (!someone_needs_it()) {
    request_.reset();
    last_error_.reset();
    return;
  }
  // A remembered failure blocks further attempts, so frequent progress reports do not retry and
  // log each time. It is cleared when nobody needs the request any more or the setting is set
  // again.
  if (request_ || last_error_) return;
  auto acquired = acquire_();
  if (acquired) {
    request_ = std::move(*acquired);
    return;
  }
  last_error_ = acquired.error();
  log::warn("rorozavari_lib::power", "Keep-awake unavailable: " + acquired.error());
}

Result<KeepAwakeStatus> change_keep_awake(KeepAwake &keep_awake, KeepAwakeSetting &setting,
                                          bool enabled) {
  // Stored first: if that fails, the running state stays as it was and still matches the saved
  // setting.
  RORO_TRY(setting.store(enabled));
  keep_awake.set_enabled(enabled);
  return keep_awake.status();
}

}  // namespace roro::power
