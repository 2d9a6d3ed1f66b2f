// Keep-awake: while a transfer is really moving data and the user's setting is on, the computer
// holds one power request (never more), and releases it as soon as that stops being true.
//
// The rule, applied after every change: a request is held exactly when the setting is on and some
// activity is active (its last status was "Checking", "Preparing" or "Transferring"), its job is
// neither paused nor cancelled, and it is a local copy or network sharing is on. A failed
// acquisition is remembered as the last error and not retried until no activity qualifies any
// more or the setting changes. Every operation is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "power/power_request.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"

namespace roro::power {

struct KeepAwakeStatus {
  bool enabled = false;                // the user's setting
  bool active = false;                 // a power request is held now
  std::optional<std::string> error;    // why the last acquisition failed
};

// The pause and cancel flags of a running job, shared with the job and read without a lock.
using JobFlags = runtime::ActivityFlags;

class KeepAwake;

// Held by a job for its whole run; destroying it ends the job's activity.
class KeepAwakeGuard {
 public:
  KeepAwakeGuard(std::shared_ptr<KeepAwake> owner, std::uint64_t id);
  KeepAwakeGuard(KeepAwakeGuard &&other) noexcept;
  KeepAwakeGuard &operator=(KeepAwakeGuard &&other) noexcept;
  KeepAwakeGuard(const KeepAwakeGuard &) = delete;
  KeepAwakeGuard &operator=(const KeepAwakeGuard &) = delete;
  ~KeepAwakeGuard();

  std::uint64_t id() const { return id_; }

 private:
  void release();
  std::shared_ptr<KeepAwake> owner_;
  std::uint64_t id_ = 0;
};

// Also the keep-awake that the events handle reaches: its activities end with their handle.
class KeepAwake : public std::enable_shared_from_this<KeepAwake>, public runtime::KeepAwakeActivities {
 public:
  // One per process; `enabled` is the stored setting. Starts with sharing off and no activity.
  static std::shared_ptr<KeepAwake> create(bool enabled,
                                           AcquirePowerRequest acquire = acquire_logind_inhibitor);

  // Changes the setting and forgets the last error, so a new need tries again.
  void set_enabled(bool enabled);
  void set_sharing_active(bool active);

  // Adds an inactive activity; it counts only after a status update makes it active.
  KeepAwakeGuard begin_activity(std::string job_id, std::string direction,
                                std::optional<JobFlags> control = std::nullopt);
  // Every activity of this job and direction becomes active exactly for the statuses "Checking",
  // "Preparing" and "Transferring" (case-sensitive). Also re-checks pause and cancel flags.
  void update_activity(std::string_view job_id, std::string_view direction, std::string_view status) override;
  // begin_activity behind the events handle's interface.
  std::unique_ptr<runtime::AwakeActivity> begin(std::string job_id, std::string direction,
                                                std::optional<JobFlags> control = std::nullopt) override;

  KeepAwakeStatus status() const;

  struct Activity {
    std::string job_id;
    std::string direction;
    std::optional<JobFlags> control;
    bool active = false;
  };

 private:
  explicit KeepAwake(bool enabled, AcquirePowerRequest acquire);
  friend class KeepAwakeGuard;
  void end_activity(std::uint64_t id);
  void apply_rule();  // caller holds mutex_
  bool someone_needs_it() const;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Activity> activities_;
  std::uint64_t next_id_ = 0;
  bool enabled_;
  bool sharing_active_ = false;
  std::unique_ptr<PowerRequest> request_;
  std::optional<std::string> last_error_;
  AcquirePowerRequest acquire_;
};

// Where the keep-awake setting is stored. `store` either keeps the new value or, on failure,
// answers the sentence and leaves the old value in place.
class KeepAwakeSetting {
 public:
  virtual ~KeepAwakeSetting() = default;
  virtual bool stored() const = 0;
  virtual Status store(bool enabled) = 0;
};

// The setting held in memory only.
class MemoryKeepAwakeSetting final : public KeepAwakeSetting {
 public:
  explicit MemoryKeepAwakeSetting(bool enabled) : enabled_(enabled) {}
  bool stored() const override { return enabled_.load(); }
  Status store(bool enabled) override {
    enabled_ = enabled;
    return {};
  }

 private:
  std::atomic<bool> enabled_;
};

// The set_keep_awake command: stores the setting first and changes the manager only when that
// worked, so a failed save leaves both as they were.
Result<KeepAwakeStatus> change_keep_awake(KeepAwake &keep_awake, KeepAwakeSetting &setting,
                                          bool enabled);

}  // namespace roro::power
