// Bodies of the commands over the local file system: picking what to send and where to copy it,
// choosing the default receive folder, and showing a recorded location in the file manager.
// Dialogs are shown with no lock held; a pick then replaces its selection store whole, and a
// cancelled dialog leaves it as it was, as the page keeps what it showed. The
// location commands copy their path out under one lock and release it before the file manager
// is asked.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/commands/command_bodies.hpp"
#include "desktop/commands/path_args.hpp"
#include "destinations/approved.hpp"
#include "ledger/text.hpp"
#include "platform/os_error.hpp"
#include "platform/reveal.hpp"
#include "state/settings.hpp"
#include "state/state_file.hpp"
#include "transfer/selection/schedule_source.hpp"
#include "transfer/selection/source_scan.hpp"

namespace roro::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char *kUnavailable = "That recorded location is unavailable";

// A recorded location: its path text, none when nothing is recorded, or a sentence.
using Located = Result<std::optional<std::string>>;

std::string path_text(const fs::path &path) { return ledger::utf8_or_replaced(path.native()); }

// --- Picks ---------------------------------------------------------------------------------

CommandAnswer store_source_pick(state::KestrelState &state, const std::vector<fs::path> &picked) {
  std::vector<std::string> paths;
  for (const auto &path : picked) paths.push_back(path_text(path));
  if (!paths.empty()) {
    auto selection = state.source_selection.lock();
    if (!selection) return fail(selection.error());
    **selection = paths;
  }
  return answer_record(paths);
}

CommandAnswer pick_source_files(FileDialogs &dialogs, const app::SharedServices &shared, const CommandArgs &) {
  auto picked = dialogs.pick_files("Choose files to send");
  if (!picked) return fail(picked.error());
  return store_source_pick(*shared.state, *picked);
}

CommandAnswer pick_source_folder(FileDialogs &dialogs, const app::SharedServices &shared, const CommandArgs &) {
  auto picked = dialogs.pick_folder("Choose a folder tree to send");
  if (!picked) return fail(picked.error());
  std::vector<fs::path> folders;
  if (*picked) folders.push_back(**picked);
  return store_source_pick(*shared.state, folders);
}

CommandAnswer pick_local_destination(FileDialogs &dialogs, const app::SharedServices &shared,
                                     const CommandArgs &) {
  auto picked = dialogs.pick_folder("Choose a local destination");
  if (!picked) return fail(picked.error());
  std::optional<std::string> folder;
  if (*picked) folder = path_text(**picked);
  if (folder) {
    auto selection = shared.state->destination_selection.lock();
    if (!selection) return fail(selection.error());
    **selection = folder;
  }
  return folder ? answer_record(*folder) : answer_null();
}

// The new folder stays in effect when the save fails; the next successful save writes it.
CommandAnswer choose_receive_folder(FileDialogs &dialogs, const app::SharedServices &shared, const CommandArgs &) {
  auto picked = dialogs.pick_folder("Choose where received files are saved");
  if (!picked) return fail(picked.error());
  if (!*picked) return answer_null();
  std::error_code error;
  fs::create_directories(**picked, error);
  if (error) return fail(platform::os_error_text(error.value()));
  std::string folder = path_text(**picked);
  RORO_TRY(state::store_receive_folder(*shared.state, folder));
  return answer_record(folder);
}

// --- Recorded locations --------------------------------------------------------------------

Located receive_location(state::KestrelState &state) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  return std::optional<std::string>((*persisted)->receive_folder);
}

Located history_location(state::KestrelState &state, const std::string &id) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  for (const auto &record : (*persisted)->history) {
    if (record.record_id == id || record.job_id == id) return record.local_path;
  }
  return std::optional<std::string>();
}

Located schedule_location(state::KestrelState &state, const std::string &id) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  for (const auto &row : (*persisted)->schedules) {
    if (row.id != id) continue;
    if (row.destination) return row.destination;
    if (!row.paths.empty()) return std::optional<std::string>(row.paths.front());
    break;
  }
  return std::optional<std::string>();
}

// The item a blocked transfer names, found by a fresh walk of its selection, else its first source;
// none when it has no sources.
Located locate_transfer_folder(state::KestrelState &state, const std::string &id) {
  auto item = transfer::locate_schedule_source_item(state, id);
  if (!item) return fail(item.error());
  if (!*item) return std::optional<std::string>();
  return std::optional<std::string>(path_text(**item));
}

Located source_selection_location(state::KestrelState &state) {
  auto selection = state.source_selection.read();
  if (!selection) return fail(selection.error());
  if ((*selection)->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*selection)->front());
}

Located destination_selection_location(state::KestrelState &state) {
  auto selection = state.destination_selection.read();
  if (!selection) return fail(selection.error());
  return **selection;
}

// The kinds that name a record need its id, checked before any lock is taken.
Located known_location(state::KestrelState &state, const std::string &kind,
                       const std::optional<std::string> &id) {
  struct Keyed {
    std::string_view kind, missing_id;
    Located (*find)(state::KestrelState &, const std::string &);
  };
  static constexpr Keyed kKeyed[] = {
      {"history", "A history ID is required", history_location},
      {"schedule", "A schedule ID is required", schedule_location},
      {"schedule-source-issue", "A transfer ID is required", locate_transfer_folder},
  };
  for (const auto &keyed : kKeyed) {
    if (kind != keyed.kind) continue;
    if (!id) return fail(std::string(keyed.missing_id));
    return keyed.find(state, *id);
  }
  if (kind == "receive") return receive_location(state);
  if (kind == "source-selection") return source_selection_location(state);
  if (kind == "destination-selection") return destination_selection_location(state);
  return fail("That location type is not allowed");
}

CommandAnswer open_known_location(platform::LocationReveal &reveal, const app::SharedServices &shared,
                                  const CommandArgs &args) {
  auto kind = args.text("kind");
  if (!kind) return fail(kind.error());
  auto id = args.optional_text("id");
  if (!id) return fail(id.error());
  auto location = known_location(*shared.state, *kind, *id);
  if (!location) return fail(location.error());
  if (!*location) return fail(kUnavailable);
  return answer_status(platform::reveal_location(reveal, fs::path(**location)));
}

// The page's paths as they are: no selection store is consulted.
CommandAnswer inspect_paths(const CommandArgs &args) {
  auto paths = args.texts("paths");
  if (!paths) return fail(paths.error());
  if (auto checked = require_absolute_paths(*paths); !checked) return fail(checked.error());
  return answer_result(transfer::preview_send_selection(*paths));
}

// The local user's view: any approved folder, whatever its device list, and no browsing needed.
CommandAnswer open_approved_location(platform::LocationReveal &reveal, const app::SharedServices &shared,
                                     const CommandArgs &args) {
  auto folder = approved_folder_for_user(*shared.state, args);
  if (!folder) return fail(folder.error());
  return answer_status(platform::reveal_location(reveal, folder->folder));
}

using DialogBody = CommandAnswer (*)(FileDialogs &, const app::SharedServices &, const CommandArgs &);
using RevealBody = CommandAnswer (*)(platform::LocationReveal &, const app::SharedServices &, const CommandArgs &);

template <class Service, class Body>
void add_command_with(Dispatcher &dispatcher, const CommandServices &services, std::string_view name, RunsOn where,
                      std::shared_ptr<Service> service, Body body) {
  add_shared_command(dispatcher, services, name, where,
                     [service = std::move(service), body](const app::SharedServices &shared,
                                                          const CommandArgs &args) {
                       return body(*service, shared, args);
                     });
}

}  // namespace

void register_selection_commands(Dispatcher &dispatcher, const CommandServices &services) {
  if (services.dialogs) {
    const std::pair<std::string_view, DialogBody> picks[] = {
        {"pick_source_files", pick_source_files},
        {"pick_source_folder", pick_source_folder},
        {"pick_local_destination", pick_local_destination},
        {"choose_receive_folder", choose_receive_folder},
    };
    for (const auto &[name, body] : picks) {
      add_command_with(dispatcher, services, name, RunsOn::blocking_task, services.dialogs, body);
    }
  }
  // Both may walk a selection on disk: they run on the command queue, off the window's thread.
  dispatcher.add("inspect_paths", RunsOn::command_queue, inspect_paths);
  if (services.reveal) {
    add_command_with(dispatcher, services, "open_known_location", RunsOn::command_queue, services.reveal,
                     RevealBody{open_known_location});
    add_command_with(dispatcher, services, "open_approved_location", RunsOn::calling_thread, services.reveal,
                     RevealBody{open_approved_location});
  }
}

}  // namespace roro::desktop
