#include "desktop/shared_state.hpp"

#include <string>
#include <utility>

#include "desktop/commands_network.hpp"
#include "state/state_file.hpp"

namespace roro::desktop {
namespace {

// Where the network side's events go when setup was given no page to tell.
class UnheardEvents final : public EventSink {
 public:
  Status emit(std::string_view, const nlohmann::json &) override { return {}; }
};

}  // namespace

void StateRegistry::register_services(SharedServices services) {
  std::lock_guard lock(mutex_);
  services_ = std::make_shared<const SharedServices>(std::move(services));
}

Result<SharedServices> StateRegistry::services_for(std::string_view command) const {
  std::lock_guard lock(mutex_);
  if (!services_) return fail("state not registered for command `" + std::string(command) + "`");
  return *services_;
}

StoredKeepAwakeSetting::StoredKeepAwakeSetting(std::shared_ptr<state::KestrelState> state)
    : state_(std::move(state)) {}

bool StoredKeepAwakeSetting::stored() const {
  auto persisted = state_->persisted.read();
  return persisted && (*persisted)->keep_awake;
}

Status StoredKeepAwakeSetting::store(bool enabled) {
  bool previous = false;
  {
    auto persisted = state_->persisted.lock();
    if (!persisted) return fail(persisted.error());
    previous = (*persisted)->keep_awake;
    (*persisted)->keep_awake = enabled;
  }
  Status saved = state::save_persisted_state(*state_);
  if (saved) return saved;
  auto persisted = state_->persisted.lock();
  if (!persisted) return fail(persisted.error());
  (*persisted)->keep_awake = previous;
  return saved;
}

SharedServices shared_services_for(std::shared_ptr<state::KestrelState> state, power::AcquirePowerRequest acquire,
                                   std::shared_ptr<EventSink> events, const NetworkOptions &network) {
  auto setting = std::make_shared<StoredKeepAwakeSetting>(state);
  auto keep_awake = power::KeepAwake::create(setting->stored(), std::move(acquire));
  if (!events) events = std::make_shared<UnheardEvents>();
  auto program_network = std::make_shared<ProgramNetwork>(state, std::move(events), keep_awake, network);
  return SharedServices{std::move(state), std::move(keep_awake), std::move(setting), std::move(program_network)};
}

}  // namespace roro::desktop
