/*
 * Runs commands without a window and turns their callback replies into blocking calls. The
 * constructor copies the services, plugs in the recording sink when none is given and registers
 * the commands; call then invokes one by name and waits on a slot that the reply fills. Emitted
 * events pile up in the sink, where wait_for can block until a name appears.
 */
#include "desktop/shell/headless_shell.hpp"

#include <optional>
#include <utility>

namespace roro::desktop {

Status RecordingEventSink::emit(std::string_view event, const nlohmann::json &payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(EmittedEvent{std::string(event), payload});
  }
  arrived_.notify_all();
  return {};
}

std::vector<EmittedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// The predicate scans all recorded events, so one emitted before the call counts too and gives
// true at once.
bool RecordingEventSink::wait_for(std::string_view event, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    for (const auto &emitted : events_) {
      if (emitted.name == event) return true;
    }
    return false;
  });
}

HeadlessShell::HeadlessShell(const CommandServices &services, Spawn spawn, SpawnTask spawn_task)
    : dispatcher_(spawn ? std::move(spawn) : program_spawn(services.registry),
                  spawn_task ? std::move(spawn_task) : program_task_spawn(services.registry)) {
  CommandServices wired = services;
  if (!wired.events) wired.events = events_;
  register_commands(dispatcher_, wired);
}

CommandAnswer HeadlessShell::call(std::string_view name, nlohmann::json args,
                                  std::chrono::milliseconds timeout) {
  // Shared with the reply, which may run after a timed-out call has returned.
  struct Slot {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<CommandAnswer> answer;
  };
  auto slot = std::make_shared<Slot>();
  dispatcher_.invoke(name, std::move(args), [slot](CommandAnswer answer) {
    {
      std::lock_guard lock(slot->mutex);
      slot->answer.emplace(std::move(answer));
    }
    slot->answered.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  // A time-out does not stop the command; its late reply still fills the slot, which nobody reads
  // any more.
  if (!slot->answered.wait_for(lock, timeout, [&] { return slot->answer.has_value(); })) {
    return fail("Command " + std::string(name) + " did not answer");
  }
  return std::move(*slot->answer);
}

}  // namespace roro::desktop
