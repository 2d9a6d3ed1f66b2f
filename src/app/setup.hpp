// One-time application setup, run before the page loads: resolves the application-data and
// default receive folders, builds the shared state, cleans up orphan ledgers, registers the state
// and the program (its task runtime and task set among them) for the commands and starts the
// schedule runner, in that order. A failure of the shared state
// ends start-up with its sentence, before anything else is touched; setup itself writes nothing
// to disk beyond what the state loader does.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/program.hpp"
#include "app/shared_state.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::app {

// The user's folders as the desktop reports them. Downloads may be unknown.
struct KnownFolders {
  std::filesystem::path user_data;  // $XDG_DATA_HOME
  std::optional<std::filesystem::path> downloads;
};

// glib's view: g_get_user_data_dir and the Downloads user directory. A Downloads entry that points
// at the home folder itself means the user disabled it, and counts as unknown.
KnownFolders system_known_folders();

struct AppFolders {
  std::filesystem::path app_data;        // user data folder / identifier
  std::filesystem::path default_receive; // "Rorozavari Received" in Downloads, else in app_data
};

Result<AppFolders> resolve_app_folders(const KnownFolders &known, std::string_view identifier);

// The steps of setup that other parts of the program provide. Any of them may be empty.
struct SetupSteps {
  // Loads or creates the shared state (state file, device identity) for these folders and makes
  // it available to the commands.
  std::function<Status(const AppFolders &)> build_shared_state;
  // Deletes closed transfer ledgers that nothing refers to; never fails setup.
  std::function<void()> remove_orphan_ledgers;
  // Hands the shared state and the program, whose events go to the sink, to the shell, so that
  // every command receives them.
  std::function<void(std::shared_ptr<runtime::EventSink>)> register_shared_state;
  // Starts the schedule runner, which lives as long as the process.
  std::function<void(std::shared_ptr<runtime::EventSink>)> start_schedule_runner;
};

// The shared state loaded with `services` (its credential store, host name and clock), the ledger
// clean-up over it, and its registration in `registry` with a keep-awake manager that acquires
// power requests through `acquire` and the program built with `options`, whose schedule runner
// the last step starts.
SetupSteps shared_state_steps(std::shared_ptr<StateRegistry> registry, state::StateServices services,
                              power::AcquirePowerRequest acquire, ProgramOptions options = {});

// The program's own steps: the above over the desktop keyring and the system's power requests.
SetupSteps program_setup_steps(std::shared_ptr<StateRegistry> registry);

Result<AppFolders> setup_app(const SetupSteps &steps, const KnownFolders &known,
                             std::string_view identifier, std::shared_ptr<runtime::EventSink> events);

}  // namespace roro::app
