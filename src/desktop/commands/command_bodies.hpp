// Shared pieces of the command bodies, one registration function per group of commands. Internal
// to the desktop module.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/commands/commands.hpp"
#include "destinations/approved.hpp"
#include "records/json.hpp"

namespace roro::desktop {

// A body that works on the registered shared services.
using SharedBody = std::function<CommandAnswer(const app::SharedServices &, const CommandArgs &)>;
// A coroutine body that works on the registered shared services; both arguments stay alive until
// its coroutine has ended.
using SharedTaskBody = std::function<asio::awaitable<CommandAnswer>(const app::SharedServices &, const CommandArgs &)>;

// Registers `body` under `name`, to run `where`; each call first looks the shared services up.
void add_shared_command(Dispatcher &dispatcher, const CommandServices &services, std::string_view name, RunsOn where,
                        SharedBody body);
// Registers the coroutine `body` under the asynchronous command `name`: each call runs as a task
// of the program, first looks the shared services up, and answers when the coroutine ends, holding
// no thread while it awaits. A call that finds no program yet answers the lookup's sentence; one
// whose task the program refuses or aborts (quitting) answers `lost`.
void add_shared_task(Dispatcher &dispatcher, const CommandServices &services, std::string_view name,
                     SharedTaskBody body, std::string lost);

inline CommandAnswer answer_null() { return std::string("null"); }
inline CommandAnswer answer_status(const Status &status) {
  if (!status) return fail(status.error());
  return answer_null();
}
template <class T>
CommandAnswer answer_record(const T &value) {
  return records::compact_json(value);
}
template <class T>
CommandAnswer answer_result(const Result<T> &value) {
  if (!value) return fail(value.error());
  return records::compact_json(*value);
}

// Reads one enumeration or record argument with the dispatcher's argument texts.
template <class T>
Result<T> record_argument(const CommandArgs &args, std::string_view key) {
  return records::read_argument<T>(args.payload(), args.command(), key);
}

// Events are told to the page on a best-effort basis: a failure to emit never fails a command.
void tell_page(const CommandServices &services, std::string_view event,
               const nlohmann::json &payload = nullptr);

// The local user's view of an approved destination: every approved folder, whatever its device
// list ("State lock poisoned" and the resolution's sentences).
Result<destinations::ResolvedDestination> resolve_for_user(state::KestrelState &state,
                                                           std::string_view destination_id);
// The folder named by the arguments "destinationId" and "relativePath" (checked by name, beneath
// the destination, no browsing needed), as the local user sees the approved destinations.
Result<destinations::DestinationFolder> approved_folder_for_user(state::KestrelState &state, const CommandArgs &args);

void register_power_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_history_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_device_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_destination_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_nas_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_dialog_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_approval_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_network_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_selection_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_transfer_commands(Dispatcher &dispatcher, const CommandServices &services);
void register_schedule_commands(Dispatcher &dispatcher, const CommandServices &services);

}  // namespace roro::desktop
