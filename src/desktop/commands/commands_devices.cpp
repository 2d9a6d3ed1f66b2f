// Bodies of the commands about this device and the paired devices: identity, name, addresses,
// connection settings and forgetting a device. Nearby devices, pairing and the sharing status are
// network commands (commands_network.cpp).
#include <cstdint>
#include <optional>
#include <string>

#include "approvals/approved_folders.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "destinations/approved.hpp"
#include "platform/host.hpp"
#include "records/policies.hpp"
#include "state/identity.hpp"
#include "state/identity_reset.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"

namespace roro::desktop {
namespace {

// Copies the port out of the guarded state. The read ends on return, so callers hold a plain
// number and can go on to read other parts of the state.
Result<std::uint16_t> listen_port(state::KestrelState &state) {
  auto port = state.listen_port.read();
  if (!port) return fail(port.error());
  return **port;
}

// Like `listen_port`, this copies one value out, so the persisted state is not held while the
// caller reads the identity.
Result<bool> name_configured(state::KestrelState &state) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  return (*persisted)->device_name_configured;
}

// Combines three separately guarded values. The port and the name flag are copied out first, and
// only the identity is still being read when the answer is built, so no two of these reads
// overlap.
CommandAnswer device_info(const app::SharedServices &shared, const CommandArgs &) {
  auto port = listen_port(*shared.state);
  if (!port) return fail(port.error());
  auto configured = name_configured(*shared.state);
  if (!configured) return fail(configured.error());
  auto identity = shared.state->identity.read();
  if (!identity) return fail(identity.error());
  return answer_record(state::local_device_info(**identity, *port, *configured));
}

// There are two levels of result. The outer one fails when the status itself cannot be obtained,
// and then the command fails. The inner one is the identity error, which is a normal answer for
// the page.
CommandAnswer identity_error(const app::SharedServices &shared, const CommandArgs &) {
  auto status = state::identity_status_error(*shared.state);
  if (!status) return fail(status.error());
  // With no identity error the answer is JSON null. The explicit JSON type on one branch is what
  // lets the other branch be a plain nullptr.
  return encode_answer(*status ? nlohmann::ordered_json(**status) : nullptr);
}

CommandAnswer local_addresses(const app::SharedServices &shared, const CommandArgs &) {
  auto port = listen_port(*shared.state);
  // Unlike the interface query below, a failed read of the port does fail the command, because the
  // port is needed to format the addresses.
  if (!port) return fail(port.error());
  // A failed interface query lists nothing rather than failing the page.
  auto interfaces = platform::interface_addresses();
  // A named empty list gives both branches of the conditional below the same type, so a failed
  // query goes through the same filtering and formatting as a successful one and ends as an empty
  // list.
  std::vector<platform::InterfaceAddress> none;
  auto usable = platform::usable_local_addresses(interfaces ? *interfaces : none);
  return answer_record(state::format_local_addresses(usable, *port));
}

CommandAnswer paired_devices(const app::SharedServices &shared, const CommandArgs &) {
  auto persisted = shared.state->persisted.read();
  if (!persisted) return fail(persisted.error());
  return answer_record((*persisted)->peers);
}

// Both arguments are checked before the state is touched, so a missing flag is an error and is not
// taken as false.
CommandAnswer device_enabled(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return fail(enabled.error());
  return answer_status(state::update_device_enabled(*shared.state, *id, *enabled));
}

CommandAnswer forget_device(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  return answer_status(approvals::forget_paired_device(*shared.state, *id));
}

// The first three bodies are plain functions. The other two are lambdas because they send an
// event: a body receives only the shared state and the arguments, so `services` has to be
// captured. It is captured by value because the commands run after this function has returned.
void register_identity_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "get_device_info", RunsOn::calling_thread, device_info);
  add_shared_command(dispatcher, services, "get_identity_error", RunsOn::calling_thread, identity_error);
  add_shared_command(dispatcher, services, "get_local_addresses", RunsOn::calling_thread, local_addresses);
  add_shared_command(dispatcher, services, "set_device_name", RunsOn::calling_thread,
                     [services](const app::SharedServices &shared, const CommandArgs &args) -> CommandAnswer {
                       auto name = args.text("name");
                       if (!name) return fail(name.error());
                       auto identity = state::store_device_name(*shared.state, *name);
                       if (!identity) return fail(identity.error());
                       auto port = listen_port(*shared.state);
                       if (!port) return fail(port.error());
                       // The event is sent only after the name has been stored, so a page that
                       // reloads its devices on hearing it finds the new name.
                       tell_page(services, "devices-changed");
                       // The flag is given as true without reading it back, since a device name
                       // has just been stored successfully.
                       return answer_record(state::local_device_info(*identity, *port, true));
                     });
  add_shared_command(dispatcher, services, "reset_device_identity", RunsOn::calling_thread,
                     [services](const app::SharedServices &shared, const CommandArgs &args) -> CommandAnswer {
                       auto confirmation = args.text("confirmation");
                       if (!confirmation) return fail(confirmation.error());
                       // This body checks only that a confirmation text was sent and passes it on
                       // for the reset to judge. An error from the reset ends the command before
                       // any event is sent.
                       auto identity = state::reset_identity_and_pairings(*shared.state, *confirmation);
                       if (!identity) return fail(identity.error());
                       auto port = listen_port(*shared.state);
                       if (!port) return fail(port.error());
                       // Here the flag is read again after the reset and not assumed, so the
                       // answer describes the state the reset left behind.
                       auto configured = name_configured(*shared.state);
                       if (!configured) return fail(configured.error());
                       tell_page(services, "devices-changed");
                       return answer_record(state::local_device_info(*identity, *port, *configured));
                     });
}

void register_paired_device_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "get_paired_devices", RunsOn::calling_thread, paired_devices);
  add_shared_command(dispatcher, services, "set_device_enabled", RunsOn::calling_thread, device_enabled);
  add_shared_command(dispatcher, services, "forget_device", RunsOn::calling_thread, forget_device);
  add_shared_command(
      dispatcher, services, "configure_device_connection", RunsOn::calling_thread,
      [services](const app::SharedServices &shared, const CommandArgs &args) -> CommandAnswer {
        // All five arguments are read before the update is called. A call with a valid mode but an
        // unknown policy therefore changes nothing.
        auto id = args.text("id");
        if (!id) return fail(id.error());
        auto mode = record_argument<records::ConnectionMode>(args, "connectionMode");
        if (!mode) return fail(mode.error());
        auto policy = record_argument<records::IncomingPolicy>(args, "incomingPolicy");
        if (!policy) return fail(policy.error());
        // Two checks are folded into this value. A failed result means the argument was malformed,
        // while an empty optional means no destination was named, which is allowed and passed on.
        auto destination = args.optional_text("receiveDestinationId");
        if (!destination) return fail(destination.error());
        auto folder_access = args.boolean("allowFolderAccess");
        if (!folder_access) return fail(folder_access.error());
        // A failed update returns from here, so the page is not told of a change that did not
        // happen. The destination can be moved because this is its last use.
        RORO_TRY(state::update_device_connection(*shared.state, *id, *mode, *policy,
                                                 std::move(*destination), *folder_access));
        tell_page(services, "devices-changed");
        return answer_null();
      });
}

}  // namespace

// The only function of these three visible outside the file. The two groups register different
// names and do not depend on each other's order.
void register_device_commands(Dispatcher &dispatcher, const CommandServices &services) {
  register_identity_commands(dispatcher, services);
  register_paired_device_commands(dispatcher, services);
}

}  // namespace roro::desktop
