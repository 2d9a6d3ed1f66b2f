// What setup hands the shell once the shared state exists: the state itself, the keep-awake
// manager started from its stored setting and the program (the task runtime, its task set, the
// events handle, network presence and the channel services). Commands look it up at every call;
// before setup has registered it they answer the shell's state error.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include <functional>

#include "app/program.hpp"
#include "power/keep_awake.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::app {

struct SharedServices {
  std::shared_ptr<state::KestrelState> state;
  std::shared_ptr<power::KeepAwake> keep_awake;
  std::shared_ptr<power::KeepAwakeSetting> keep_awake_setting;
  std::shared_ptr<Program> program;
};

// Filled once by setup, read by every command afterwards, from any thread.
class StateRegistry {
 public:
  void register_services(SharedServices services);
  // "state not registered for command `{command}`" before setup has registered it.
  Result<SharedServices> services_for(std::string_view command) const;
  // Runs an asynchronous command's blocking `job` in the program's task set; before setup has
  // registered a program, and after it has shut down, on the calling thread (the job then only
  // answers its state error or finds its tasks refused).
  void spawn_command(std::function<void()> job) const;
  // Quits: the program waits for its tasks and stops (see Program::shutdown). Nothing before
  // setup.
  void shutdown() const;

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
// the program, whose events go to `page`.
SharedServices shared_services_for(std::shared_ptr<state::KestrelState> state, power::AcquirePowerRequest acquire,
                                   std::shared_ptr<runtime::EventSink> page, const ProgramOptions &options);

}  // namespace roro::app
