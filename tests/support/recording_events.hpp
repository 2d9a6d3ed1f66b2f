// An events handle that keeps every event it is given, for tests that check what the page was told.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/events.hpp"

namespace roro_test {

struct SentEvent {
  std::string name;
  nlohmann::json payload;
};

class RecordingEvents final : public roro::runtime::EventSink {
 public:
  roro::Status emit(std::string_view event, const nlohmann::json &payload) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(event), payload});
    return {};
  }
  std::vector<SentEvent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &event : sent()) out.push_back(event.name);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> sent_;
};

}  // namespace roro_test
