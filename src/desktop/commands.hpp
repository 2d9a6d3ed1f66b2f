// The command bodies that exist so far and their registration with the dispatcher. Commands whose
// bodies are not built yet stay unregistered and answer "Command {name} not found".
#pragma once

#include <memory>
#include <string>

#include "desktop/dispatcher.hpp"
#include "power/keep_awake.hpp"

namespace roro::desktop {

// What the registered commands work on.
struct CommandServices {
  std::string version;
  std::shared_ptr<power::KeepAwake> keep_awake;
  std::shared_ptr<power::KeepAwakeSetting> keep_awake_setting;
};

void register_commands(Dispatcher &dispatcher, const CommandServices &services);

// {"enabled":..,"active":..,"error":..} in that order.
nlohmann::ordered_json keep_awake_status_json(const power::KeepAwakeStatus &status);

}  // namespace roro::desktop
