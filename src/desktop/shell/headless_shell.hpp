// A shell without a window: calls commands by name with JSON arguments the way the page does and
// records every event emitted to it. For tests and for driving the backend from other programs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/commands.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "runtime/events.hpp"

namespace roro::desktop {

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
  bool operator==(const EmittedEvent &) const = default;
};

class RecordingEventSink final : public runtime::EventSink {
 public:
  Status emit(std::string_view event, const nlohmann::json &payload) override;
  std::vector<EmittedEvent> events() const;
  // Waits until an event of this name has been recorded; false after the time-out.
  bool wait_for(std::string_view event, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<EmittedEvent> events_;
};

class HeadlessShell {
 public:
  // Registers the real commands over `services`; asynchronous ones run through `spawn`, and those
  // with a coroutine body through `spawn_task`, by default both as tasks of the program in
  // `services.registry`. Events go to `events()` unless `services` names a sink of its own.
  explicit HeadlessShell(const CommandServices &services, Spawn spawn = {}, SpawnTask spawn_task = {});

  // Calls a command and waits for its answer, asynchronous commands included. A command that
  // does not answer within the time-out gives "Command {name} did not answer".
  CommandAnswer call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Dispatcher &dispatcher() { return dispatcher_; }
  const std::shared_ptr<RecordingEventSink> &events() const { return events_; }

 private:
  Dispatcher dispatcher_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
};

}  // namespace roro::desktop
