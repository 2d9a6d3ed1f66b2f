// What setup hands the shell once the shared state exists: the state itself, the keep-awake
// manager started from its stored setting and the program's network side (the task runtime,
// network presence and the channel services). Commands look it up at every call; before setup
// has registered it they answer the shell's state error.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "desktop/event_sink.hpp"
#include "power/keep_awake.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::desktop {

class ProgramNetwork;   // desktop/commands_network.hpp
struct NetworkOptions;  // desktop/commands_network.hpp

struct SharedServices {
  std::shared_ptr<state::KestrelState> state;
  std::shared_ptr<power::KeepAwake> keep_awake;
  std::shared_ptr<power::KeepAwakeSetting> keep_awake_setting;
  std::shared_ptr<ProgramNetwork> network;
};

// Filled once by setup, read by every command afterwards, from any thread.
class StateRegistry {
 public:
  void register_services(SharedServices services);
  // "state not registered for command `{command}`" before setup has registered it.
  Result<SharedServices> services_for(std::string_view command) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const SharedServices> services_;
};

// The keep-awake setting kept in the state file. A failed save puts the old value back and
// answers the save's sentence ("State lock poisoned" when the lock went bad meanwhile).
class StoredKeepAwakeSetting final : public power::KeepAwakeSetting {
 public:
  explicit StoredKeepAwakeSetting(std::shared_ptr<state::KestrelState> state);
  bool stored() const override;
  Status store(bool enabled) override;

 private:
  std::shared_ptr<state::KestrelState> state_;
};

// The keep-awake manager and setting over a loaded state (the manager holds no request yet), and
// the network side, which emits its events through `events`.
SharedServices shared_services_for(std::shared_ptr<state::KestrelState> state, power::AcquirePowerRequest acquire,
                                   std::shared_ptr<EventSink> events, const NetworkOptions &network);

}  // namespace roro::desktop
