// The command bodies and their registration with the dispatcher: every command of the index is registered, each with
// the place its body runs. Without dialogs or a reveal, the commands that need one stay unregistered and answer
// "Command {name} not found".
#pragma once

#include <memory>
#include <string>

#include "app/shared_state.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/dialogs.hpp"
#include "platform/reveal.hpp"
#include "power/keep_awake.hpp"
#include "runtime/events.hpp"

namespace roro::desktop {

// What the registered commands work on. The shared state arrives through the registry once setup
// has built it; events go to the page. Without dialogs the commands that show one stay
// unregistered.
struct CommandServices {
  std::string version;
  std::shared_ptr<app::StateRegistry> registry;
  std::shared_ptr<runtime::EventSink> events;
  std::shared_ptr<FileDialogs> dialogs;
  std::shared_ptr<platform::LocationReveal> reveal;  // without it nothing opens the file manager
};

void register_commands(Dispatcher &dispatcher, const CommandServices &services);

// Bodies registered for a blocking task run on the blocking pool of the program that `registry` holds, so quitting
// waits for them.
Spawn program_spawn(std::shared_ptr<app::StateRegistry> registry);
// Commands with a coroutine body run as tasks of that program too; before setup, or once the
// program is shutting down, their task is dropped unstarted.
SpawnTask program_task_spawn(std::shared_ptr<app::StateRegistry> registry);
// Bodies registered for the command queue run on the program's command queue (see Program::queue_blocking); before
// setup, or once the program is shutting down, they run on the calling thread.
Spawn program_queue(std::shared_ptr<app::StateRegistry> registry);

// {"enabled":..,"active":..,"error":..} in that order.
nlohmann::ordered_json keep_awake_status_json(const power::KeepAwakeStatus &status);

}  // namespace roro::desktop
