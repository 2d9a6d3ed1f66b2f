/*
 * Resolves the application's folders and assembles the setup steps that load the state, clean up
 * ledgers, register the program and start its background work. The steps are closures sharing one
 * slot: the first fills it, and the later ones dereference it without checking. They must
 * therefore run in the order setup_app gives them, which stops at the first failure. The last step
 * reaches the program through the registry, so registration has to come before it.
 */
#include "app/setup.hpp"

#include <glib.h>

#include <utility>

#include "ledger/ledger_cleanup.hpp"
#include "platform/credentials.hpp"
#include "state/load.hpp"
#include "transfer/receive/receive_leftovers.hpp"

namespace roro::app {

KnownFolders system_known_folders() {
  KnownFolders known{g_get_user_data_dir(), std::nullopt};
  const char *downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr && *downloads != '\0') {
    std::filesystem::path path(downloads);
    std::error_code ignored;
    // The comparison is by file identity, so a symlink to the home folder counts as home too. An
    // error, such as a Downloads folder that does not exist, compares as false and the path is
    // kept.
    if (!std::filesystem::equivalent(path, g_get_home_dir(), ignored)) known.downloads = path;
  }
  return known;
}

Result<AppFolders> resolve_app_folders(const KnownFolders &known, std::string_view identifier) {
  // Only the user data folder is required; without Downloads, received files fall back to a folder
  // inside app_data. With user data /home/u/.local/share, identifier "app" and Downloads
  // /home/u/Downloads, the results are /home/u/.local/share/app and /home/u/Downloads/Rorozavari
  // Received.
  if (known.user_data.empty()) return fail("Application data folder is unavailable");
  AppFolders folders;
  folders.app_data = known.user_data / std::string(identifier);
  const std::filesystem::path &base = known.downloads ? *known.downloads : folders.app_data;
  folders.default_receive = base / "Rorozavari Received";
  return folders;
}

SetupSteps shared_state_steps(std::shared_ptr<StateRegistry> registry, state::StateServices services,
                              power::AcquirePowerRequest acquire, ProgramOptions options) {
  // Loaded by the first step, used by the next two; setup runs them once, on one thread.
  auto loaded = std::make_shared<std::shared_ptr<state::KestrelState>>();
  SetupSteps steps;
  steps.build_shared_state = [loaded, services = std::move(services)](const AppFolders &folders) -> Status {
    auto state = state::load_kestrel_state(folders.app_data, folders.default_receive, services);
    // The slot stays null on failure, so no later step may run after this return.
    if (!state) return fail(state.error());
    *loaded = std::move(*state);
    return {};
  };
  steps.remove_orphan_ledgers = [loaded] {
    ledger::remove_orphan_ledgers(**loaded, ledger::referenced_ledger_ids(**loaded));
  };
  steps.register_shared_state = [loaded, registry, acquire = std::move(acquire),
                                  options = std::move(options)](std::shared_ptr<runtime::EventSink> events) {
    registry->register_services(shared_services_for(*loaded, acquire, std::move(events), options));
  };
  // The program registered above already sends its events to the page.
  steps.start_schedule_runner = [registry = std::move(registry), loaded](std::shared_ptr<runtime::EventSink>) {
    if (auto services = registry->services_for("setup")) (void)services->program->start_schedule_runner();
    // The sweep runs as a blocking task of the program, so setup does not wait for it. Its closure
    // holds the state itself, not the slot.
    if (auto services = registry->services_for("setup"))
      (void)services->program->spawn_blocking([state = *loaded] { (void)transfer::sweep_leftovers_at_start(*state); });
  };
  return steps;
}

SetupSteps program_setup_steps(std::shared_ptr<StateRegistry> registry) {
  state::StateServices services;
  services.credentials = std::make_shared<platform::SecretServiceStore>();
  return shared_state_steps(std::move(registry), std::move(services), power::acquire_logind_inhibitor);
}

Result<AppFolders> setup_app(const SetupSteps &steps, const KnownFolders &known,
                             std::string_view identifier, std::shared_ptr<runtime::EventSink> events) {
  auto folders = resolve_app_folders(known, identifier);
  if (!folders) return folders;
  if (steps.build_shared_state) RORO_TRY(steps.build_shared_state(*folders));
  if (steps.remove_orphan_ledgers) steps.remove_orphan_ledgers();
  // The sink is copied here because the last step still needs it and takes it by move.
  if (steps.register_shared_state) steps.register_shared_state(events);
  if (steps.start_schedule_runner) steps.start_schedule_runner(std::move(events));
  return folders;
}

}  // namespace roro::app
