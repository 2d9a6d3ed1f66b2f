// EventSink: how background work and commands push named events to the page. `emit` may be
// called from any thread, any number of times; a failure comes back as a sentence that callers
// are free to ignore. Payloads are JSON values (object keys in ascending byte order).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace roro::desktop {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status emit(std::string_view event, const nlohmann::json &payload) = 0;
};

}  // namespace roro::desktop
