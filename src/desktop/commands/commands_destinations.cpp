// Bodies of the commands over the receiving side: the approved destinations and their switches,
// peers' destination requests, local listings of approved folders, using one as a send source,
// the receive folder and the incoming transfers waiting for the user.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "approvals/approved_folders.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "destinations/approved.hpp"
#include "destinations/listing.hpp"
#include "ledger/text.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"

namespace roro::desktop {
namespace {

using approvals::FolderList;

// The persisted handle stays in scope until the answer is built, so the peers and the approved
// destinations come from the same read of the state.
CommandAnswer approved_destinations(const app::SharedServices &shared, const CommandArgs &) {
  auto persisted = shared.state->persisted.read();
  if (!persisted) return fail(persisted.error());
  return answer_record(destinations::list_approved_destinations((*persisted)->peers,
                                                                (*persisted)->approved_destinations));
}

// The shape of the two switch commands: an id and a flag. The default receive folder is refused
// before any lock is taken, as by the other commands on one destination.
CommandAnswer switch_destination(const app::SharedServices &shared, const CommandArgs &args,
                                 destinations::DestinationChange change,
                                 Status (*apply)(FolderList &, std::string_view, bool)) {
  // Both arguments are read before the default folder is considered, so a call with a missing flag
  // reports the argument error even when the id names the default folder.
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return fail(enabled.error());
  if (Status refused = destinations::refuse_default_destination(*id, change); !refused) return fail(refused.error());
  // The id and flag are captured by reference, which works because the edit runs inside this call,
  // while both locals still exist. Only `apply` differs between the two switches. The peers handed
  // in as the second parameter are not needed for either.
  return answer_status(approvals::change_approved_folders(*shared.state, [&](FolderList &folders, const auto &) {
    return apply(folders, *id, *enabled);
  }));
}

// Arguments are read in the order id, peerId, allowed, and the first bad one ends the command. The
// folder list is not touched until all three are present and the default receive folder has been
// ruled out.
CommandAnswer peer_access(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto peer_id = args.text("peerId");
  if (!peer_id) return fail(peer_id.error());
  auto allowed = args.boolean("allowed");
  if (!allowed) return fail(allowed.error());
  if (Status refused = destinations::refuse_default_destination(*id, destinations::DestinationChange::peer_access);
      !refused) {
    return fail(refused.error());
  }
  // This is the one edit here that uses the peers. They arrive together with the folder list from
  // `change_approved_folders`, so no separate read of the persisted state is made for them.
  return answer_status(approvals::change_approved_folders(*shared.state, [&](FolderList &folders, const auto &peers) {
    return destinations::set_destination_peer_allowed(folders, peers, *id, *peer_id, *allowed);
  }));
}

CommandAnswer forget_destination(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  // The check needs only the id and the kind of change, so it can come before
  // `change_approved_folders` is called at all.
  if (Status refused = destinations::refuse_default_destination(*id, destinations::DestinationChange::removal);
      !refused) {
    return fail(refused.error());
  }
  return answer_status(approvals::change_approved_folders(*shared.state, [&](FolderList &folders, const auto &) {
    return destinations::remove_approved_destination(folders, *id);
  }));
}

// Denying works on the destination requests alone. The approved folders and the persisted state
// are not read or changed here.
CommandAnswer deny_request(const app::SharedServices &shared, const CommandArgs &args) {
  auto request_id = args.text("requestId");
  if (!request_id) return fail(request_id.error());
  auto requests = shared.state->destination_requests.lock();
  if (!requests) return fail(requests.error());
  (*requests)->erase(*request_id);
  // The result of the erase is not looked at, so an id that is no longer in the list gets the same
  // null answer as one that was just removed.
  return answer_null();
}

CommandAnswer local_children(const app::SharedServices &shared, const CommandArgs &args) {
  auto destination_id = args.text("destinationId");
  if (!destination_id) return fail(destination_id.error());
  auto relative_path = args.text("relativePath");
  if (!relative_path) return fail(relative_path.error());
  // `resolve_for_user` gives up its read of the persisted state when it returns, so the listing
  // below runs without that read being held.
  auto destination = resolve_for_user(*shared.state, *destination_id);
  if (!destination) return fail(destination.error());
  return answer_result(
      destinations::list_local_destination_children(*destination, *destination_id, *relative_path));
}

// The chosen folder replaces the whole source selection.
CommandAnswer select_source(const app::SharedServices &shared, const CommandArgs &args) {
  // The folder is resolved before the selection is locked. An unknown destination or a bad
  // relative path therefore leaves the earlier selection as it was.
  auto folder = approved_folder_for_user(*shared.state, args);
  if (!folder) return fail(folder.error());
  // The selection and the answer use this one text, so the page is told exactly what was stored.
  std::string path = ledger::utf8_or_replaced(folder->folder.native());
  {
    // The inner block ends the lock before the answer is encoded. The assignment copies `path`
    // into a new one-element list, so a selection of three paths becomes this single one and
    // `path` is still usable below.
    auto selection = shared.state->source_selection.lock();
    if (!selection) return fail(selection.error());
    **selection = {path};
  }
  return answer_record(std::vector<std::string>{path});
}

CommandAnswer pending_incoming(const app::SharedServices &shared, const CommandArgs &) {
  auto persisted = shared.state->persisted.read();
  if (!persisted) return fail(persisted.error());
  return answer_record(state::pending_incoming_requests((*persisted)->incoming_transfer_requests));
}

// Answers with the folder as the state holds it. Nothing here checks that it exists on disk.
CommandAnswer receive_folder(const app::SharedServices &shared, const CommandArgs &) {
  auto persisted = shared.state->persisted.read();
  if (!persisted) return fail(persisted.error());
  return answer_record((*persisted)->receive_folder);
}

}  // namespace

// Turns a destination id from the page into a resolved destination for the listing and source
// commands. It takes its own read of the persisted state, so callers should not already be holding
// one.
Result<destinations::ResolvedDestination> resolve_for_user(state::KestrelState &state,
                                                           std::string_view destination_id) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  // A named local rather than a temporary, so the path lasts as long as `lists` even if `lists`
  // only refers to it.
  std::filesystem::path receive_folder((*persisted)->receive_folder);
  destinations::DestinationLists lists{(*persisted)->peers, (*persisted)->approved_destinations,
                                       receive_folder};
  // The optional second argument stays empty because the callers in this file receive only a
  // destination id and a relative path, and have no peer id to pass.
  return destinations::resolve_approved_destination(lists, std::nullopt, destination_id);
}

// Reads the two arguments itself, so a command that uses it must send them as destinationId and
// relativePath. It resolves in two steps, first the destination and then the path inside it, and
// either step can end the command with its own error.
Result<destinations::DestinationFolder> approved_folder_for_user(state::KestrelState &state, const CommandArgs &args) {
  auto destination_id = args.text("destinationId");
  if (!destination_id) return fail(destination_id.error());
  auto relative_path = args.text("relativePath");
  if (!relative_path) return fail(relative_path.error());
  auto destination = resolve_for_user(state, *destination_id);
  if (!destination) return fail(destination.error());
  return destinations::resolve_approved_destination_path(*destination, *relative_path, false);
}

// Each name here is the one the page calls. The bodies with a fixed shape are passed directly, and
// the two switches go through small lambdas that fill in what differs.
void register_destination_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "get_approved_destinations", RunsOn::calling_thread, approved_destinations);
  add_shared_command(dispatcher, services, "set_approved_destination_enabled", RunsOn::calling_thread,
                     [](const app::SharedServices &shared, const CommandArgs &args) {
                       // The change kind and the setter must be kept as a matching pair. The kind
                       // decides how a refusal of the default folder is treated, while the setter
                       // does the edit. Both setters have the same signature, so the compiler
                       // would accept a mixed-up pair.
                       return switch_destination(shared, args, destinations::DestinationChange::enabled,
                                                 destinations::set_destination_enabled);
                     });
  add_shared_command(dispatcher, services, "set_approved_destination_browse", RunsOn::calling_thread,
                     [](const app::SharedServices &shared, const CommandArgs &args) {
                       return switch_destination(shared, args, destinations::DestinationChange::browse,
                                                 destinations::set_destination_browse);
                     });
  add_shared_command(dispatcher, services, "set_destination_peer_access", RunsOn::calling_thread, peer_access);
  add_shared_command(dispatcher, services, "forget_approved_destination", RunsOn::calling_thread, forget_destination);
  add_shared_command(dispatcher, services, "deny_destination_request", RunsOn::calling_thread, deny_request);
  add_shared_command(dispatcher, services, "get_local_destination_children", RunsOn::calling_thread, local_children);
  add_shared_command(dispatcher, services, "select_approved_source", RunsOn::calling_thread, select_source);
  add_shared_command(dispatcher, services, "get_pending_incoming_transfers", RunsOn::calling_thread, pending_incoming);
  add_shared_command(dispatcher, services, "get_receive_folder", RunsOn::calling_thread, receive_folder);
}

}  // namespace roro::desktop
