/*
 * Holds the services that commands share behind one mutex, and builds them from the loaded state.
 * Registration swaps in a whole new set; lookups hand out copies, so a caller keeps its services
 * alive after the lock is gone.
 */
#include "app/shared_state.hpp"

#include <string>
#include <utility>

#include "state/settings.hpp"

namespace roro::app {
void StateRegistry::register_services(SharedServices services) {
  std::lock_guard lock(mutex_);
  services_ = std::make_shared<const SharedServices>(std::move(services));
}

Result<SharedServices> StateRegistry::services_for(std::string_view command) const {
  std::lock_guard lock(mutex_);
  if (!services_) return fail("state not registered for command `" + std::string(command) + "`");
  return *services_;
}

void StateRegistry::spawn_command(std::function<void()> job) const {
  std::shared_ptr<Program> program;
  {
    std::lock_guard lock(mutex_);
    if (services_) program = services_->program;
  }
  // The job is passed as a copy because a refusal, once shutdown has begun, leaves it to run below
  // on the caller's thread, as it does when nothing is registered.
  if (program && program->spawn_blocking(job)) return;
  job();
}

void StateRegistry::shutdown() const {
  std::shared_ptr<Program> program;
  {
    std::lock_guard lock(mutex_);
    if (services_) program = services_->program;
  }
  // Called outside the lock: shutdown can wait a long time for running work, which may itself need
  // the registry.
  if (program) program->shutdown();
}

StoredKeepAwakeSetting::StoredKeepAwakeSetting(std::shared_ptr<state::KestrelState> state)
    : state_(std::move(state)) {}

bool StoredKeepAwakeSetting::stored() const { return state::stored_keep_awake(*state_); }

Status StoredKeepAwakeSetting::store(bool enabled) { return state::store_keep_awake(*state_, enabled); }

SharedServices shared_services_for(std::shared_ptr<state::KestrelState> state, power::AcquirePowerRequest acquire,
                                   std::shared_ptr<runtime::EventSink> page, const ProgramOptions &options) {
  auto setting = std::make_shared<StoredKeepAwakeSetting>(state);
  auto keep_awake = power::KeepAwake::create(setting->stored(), std::move(acquire));
  auto program = std::make_shared<Program>(state, std::move(page), keep_awake, options);
  // The state is moved only here, after the setting and the program have taken their own
  // references.
  return SharedServices{std::move(state), std::move(keep_awake), std::move(setting), std::move(program)};
}

}  // namespace roro::app
