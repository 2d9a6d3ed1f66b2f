// The events handle that background work and commands hold: it emits named events to the page,
// carries the program's task runtime for work its holder starts, and reaches keep-awake.
//
// `emit` may be called from any thread, any number of times; a failure comes back as a sentence
// that callers are free to ignore. Payloads are JSON values (object keys in ascending byte order).
// A sink that was given no runtime answers null from runtime(); one given no keep-awake begins
// activities that keep nothing awake, so a job never has to ask whether keep-awake exists.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace roro::runtime {

class Runtime;  // runtime/tasks.hpp

// The pause and cancel flags of a running job, shared with the job and read without a lock.
struct ActivityFlags {
  std::shared_ptr<const std::atomic<bool>> paused;
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

// One activity that may keep the machine awake. It counts only once its status says data is
// moving; destroying the handle ends it.
class AwakeActivity {
 public:
  virtual ~AwakeActivity() = default;
  virtual void set_status(std::string_view status) = 0;
};

// Begins activities that keep the machine awake while they last. The program wires the real
// power requests in; the lower modules only see this.
class KeepAwakeActivities {
 public:
  virtual ~KeepAwakeActivities() = default;
  virtual std::unique_ptr<AwakeActivity> begin(std::string job_id, std::string direction,
                                               std::optional<ActivityFlags> flags = std::nullopt) = 0;
  // Every activity of this job and direction takes the status.
  virtual void update_activity(std::string_view job_id, std::string_view direction, std::string_view status) = 0;
};

namespace detail {

class NoKeepAwake final : public KeepAwakeActivities {
 public:
  std::unique_ptr<AwakeActivity> begin(std::string, std::string, std::optional<ActivityFlags>) override {
    struct Nothing final : AwakeActivity {
      void set_status(std::string_view) override {}
    };
    return std::make_unique<Nothing>();
  }
  void update_activity(std::string_view, std::string_view, std::string_view) override {}
};

}  // namespace detail

class EventSink {
 public:
  EventSink() = default;
  // `runtime` outlives every holder of the sink (the program stops its tasks before it goes).
  EventSink(Runtime *runtime, std::shared_ptr<KeepAwakeActivities> keep_awake)
      : runtime_(runtime), keep_awake_(std::move(keep_awake)) {}
  virtual ~EventSink() = default;

  virtual Status emit(std::string_view event, const nlohmann::json &payload) = 0;

  Runtime *runtime() const { return runtime_; }
  KeepAwakeActivities &keep_awake() const {
    static detail::NoKeepAwake none;
    return keep_awake_ ? *keep_awake_ : none;
  }

 private:
  Runtime *runtime_ = nullptr;
  std::shared_ptr<KeepAwakeActivities> keep_awake_;
};

}  // namespace roro::runtime
