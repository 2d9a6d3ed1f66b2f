// Bodies of the commands over saved NAS folders and NAS receivers. The disk checks run inside the
// command's own task with no lock held; only copies of the saved list are examined.
#include <set>
#include <string>
#include <vector>

#include "approvals/approved_folders.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "destinations/nas.hpp"
#include "records/policies.hpp"
#include "state/operations.hpp"
#include "state/state_file.hpp"

namespace roro::desktop {
namespace {

CommandAnswer nas_connections(const app::SharedServices &shared, const CommandArgs &) {
  // The list is copied so that the read ends before the folders are examined, which may be slow
  // for network storage.
  std::vector<records::MountedNas> saved;
  {
    auto persisted = shared.state->persisted.read();
    if (!persisted) return fail(persisted.error());
    saved = (*persisted)->mounted_nas;
  }
  auto rows = destinations::describe_saved_folders(saved);
  std::set<std::string> receivers;
  {
    // The receiver ids are read afresh after the folder checks, so a receiver marked while those
    // checks ran is included.
    auto persisted = shared.state->persisted.read();
    if (!persisted) return fail(persisted.error());
    receivers = (*persisted)->nas_receiver_ids;
  }
  nlohmann::ordered_json answer;
  // The rows go through their record text and are parsed back, so they keep the field order of the
  // record encoding inside this larger object.
  answer["mountedFolders"] = nlohmann::ordered_json::parse(records::compact_json(rows));
  // A set becomes a JSON array that is sorted and free of duplicates.
  answer["receiverIds"] = receivers;
  return encode_answer(answer);
}

// The read lasts only for the lookup, so `check_nas` examines the disk without holding the
// persisted state.
Result<records::MountedNas> saved_folder(state::KestrelState &state, std::string_view id) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  return destinations::find_mounted_nas((*persisted)->mounted_nas, id);
}

// Only a folder that passed the write check may become the local destination.
CommandAnswer check_nas(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto select = args.optional_boolean("select");
  if (!select) return fail(select.error());
  auto folder = saved_folder(*shared.state, *id);
  if (!folder) return fail(folder.error());
  auto status = destinations::check_mounted_nas_folder(*folder, shared.state->state_path);
  if (!status) return fail(status.error());
  // Selecting is off unless asked for. Every failure above returns earlier, so a failed check
  // leaves the previous selection in place.
  if (select->value_or(false)) {
    auto selection = shared.state->destination_selection.lock();
    if (!selection) return fail(selection.error());
    **selection = folder->path;
  }
  return answer_record(*status);
}

CommandAnswer forget_nas(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  return answer_status(approvals::forget_mounted_nas(*shared.state, *id));
}

// Only the presence of the id is checked here. Whether it can be marked is left to
// `mark_nas_receiver`, whose status becomes the answer.
CommandAnswer mark_receiver(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  return answer_status(approvals::mark_nas_receiver(*shared.state, *id));
}

}  // namespace

// The two commands that examine saved folders run as blocking tasks, so a slow disk does not hold
// up the calling thread. The other two only pass an id on to a state change and run directly.
void register_nas_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "get_nas_connections", RunsOn::blocking_task, nas_connections);
  add_shared_command(dispatcher, services, "check_mounted_nas", RunsOn::blocking_task, check_nas);
  add_shared_command(dispatcher, services, "forget_mounted_nas", RunsOn::calling_thread, forget_nas);
  add_shared_command(dispatcher, services, "mark_nas_receiver", RunsOn::calling_thread, mark_receiver);
}

}  // namespace roro::desktop
