// Bodies of the network commands: the sharing switch and its status, nearby devices, both sides
// of pairing, and the four questions put to a paired device about the folders it approved for
// this one. The asynchronous ones are coroutines that run as tasks of the program, holding no
// thread while they wait for a peer, so quitting the program ends the coroutine and the command
// with it.
#include <optional>
#include <string>
#include <utility>

#include "approvals/remote_destinations.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "network/pairing.hpp"
#include "safety/guard.hpp"
#include "state/queries.hpp"

namespace roro::desktop {
namespace {

// Each coroutine command below is registered with this sentence. The bodies that run on the
// calling thread have no task to lose and go without it.
constexpr std::string_view kTaskLost = "The network task ended before it answered";

// The reference points into the shared state, so it is good only while something still owns that
// state.
safety::NetworkSharingState &sharing_of(const app::SharedServices &shared) { return shared.state->presence.sharing; }

CommandAnswer network_status(const app::SharedServices &shared, const CommandArgs &) {
  return answer_record(sharing_of(shared).current().status());
}

// Both arguments are read before the switch is touched, and minutes is read even when enabled is
// false: a call that turns sharing off with unreadable minutes is answered with that error and
// changes nothing.
asio::awaitable<CommandAnswer> set_sharing(const app::SharedServices &shared, const CommandArgs &args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) co_return fail(enabled.error());
  // The u16 width is what the narrowing cast below relies on: 65535 is the largest value that cast
  // keeps, while 65536 would wrap to 0.
  auto minutes = args.unsigned_integer("minutes", IntegerWidth::u16);
  if (!minutes) co_return fail(minutes.error());
  // Each coroutine is built before it is awaited: GCC 12 destroys the temporaries of an argument
  // built inside the co_await twice.
  auto change = network::set_network_sharing(shared.program->sharing_services(), *enabled,
                                             static_cast<std::uint16_t>(*minutes));
  // An asio awaitable starts when it is awaited, so the switch begins to change here and not where
  // the coroutine was built. It can't be copied and is awaited once, hence the move.
  auto session = co_await std::move(change);
  if (!session) co_return fail(session.error());
  co_return answer_record(session->status());
}

// The rows are built while `nearby` is still in scope, so they come from one reading of the list.
// The first dereference opens the result, the second reaches the list behind it. A failed read is
// answered as an error, not as an empty list.
CommandAnswer discovered_devices(const app::SharedServices &shared, const CommandArgs &) {
  auto nearby = shared.state->presence.discovery.nearby.read();
  if (!nearby) return fail(nearby.error());
  return answer_record(state::discovered_device_rows(**nearby));
}

CommandAnswer create_pairing_code(const app::SharedServices &shared, const CommandArgs &) {
  return answer_result(network::issue_pairing_code(shared.program->pairing_context()));
}

// Removing an attempt that is not there is no error.
CommandAnswer reject_pairing(const app::SharedServices &shared, const CommandArgs &args) {
  auto pending_id = args.text("pendingId");
  if (!pending_id) return fail(pending_id.error());
  // Works on the pairing store directly, without the pairing context that the other pairing bodies
  // take, and sends the page no event.
  return answer_status(network::reject_pending_pairing(shared.state->presence.pairing, *pending_id));
}

// Waits for the peer, so it runs as a task. When both arguments are bad, the address error is the
// one answered, because it is read first.
asio::awaitable<CommandAnswer> pair_with_device(const app::SharedServices &shared, const CommandArgs &args) {
  auto address = args.text("address");
  if (!address) co_return fail(address.error());
  auto code = args.text("code");
  if (!code) co_return fail(code.error());
  auto pairing = network::pair_with_device(std::move(*address), std::move(*code), shared.program->pairing_context());
  auto outcome = co_await std::move(pairing);
  co_return answer_result(outcome);
}

void register_pairing_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "create_pairing_code", RunsOn::calling_thread, create_pairing_code);
  add_shared_command(dispatcher, services, "reject_pairing", RunsOn::calling_thread, reject_pairing);
  add_shared_task(dispatcher, services, "pair_with_device", pair_with_device, std::string(kTaskLost));
  // A lambda and not a named body because it needs `services` to tell the page, which a body's two
  // parameters don't offer. It captures them by value: the command runs long after this function's
  // reference parameter is gone.
  add_shared_command(dispatcher, services, "confirm_pairing", RunsOn::calling_thread,
                     [services](const app::SharedServices &shared, const CommandArgs &args) -> CommandAnswer {
                       auto pending_id = args.text("pendingId");
                       if (!pending_id) return fail(pending_id.error());
                       auto sas = args.text("sas");
                       if (!sas) return fail(sas.error());
                       auto device = network::confirm_pending_pairing(shared.program->pairing_context(),
                                                                      *pending_id, *sas);
                       if (!device) return fail(device.error());
                       // Reached only once the pairing is confirmed; a refused id or sas has
                       // already returned, so the page isn't told to reload an unchanged list.
                       tell_page(services, "devices-changed");
                       return answer_record(*device);
                     });
}

// One exchange with the paired device `peer_id`, dropped with the sharing-off sentence as soon
// as the session it started in is over. It keeps the state and the program alive until then.
approvals::DestinationExchange exchange_with(const app::SharedServices &shared, std::string peer_id) {
  // The calls below take *state and the program's sessions, not the shared pointers, so the
  // closure holds its own copies of both pointers. peer_id is passed without a move, which leaves
  // it intact if the exchange is used for several requests.
  return [state = shared.state, program = shared.program,
          peer_id = std::move(peer_id)](records::DestinationRequest request) {
    return safety::run_while_sharing(
        state->presence.sharing,
        approvals::request_remote_destination_op(*state, program->sessions(), peer_id, std::move(request)));
  };
}

asio::awaitable<CommandAnswer> remote_destinations(const app::SharedServices &shared, const CommandArgs &args) {
  auto peer_id = args.text("peerId");
  if (!peer_id) co_return fail(peer_id.error());
  // The question gets the exchange instead of the shared services, so it reaches the peer through
  // that function, under the sharing check built into it.
  auto question = approvals::get_remote_destinations(exchange_with(shared, *peer_id));
  auto destinations = co_await std::move(question);
  co_return answer_result(destinations);
}

asio::awaitable<CommandAnswer> remote_destination_children(const app::SharedServices &shared,
                                                           const CommandArgs &args) {
  auto peer_id = args.text("peerId");
  if (!peer_id) co_return fail(peer_id.error());
  auto destination_id = args.text("destinationId");
  if (!destination_id) co_return fail(destination_id.error());
  // Read as a required text, unlike an optional one: a call without it ends here, before the peer
  // is asked.
  auto relative_path = args.text("relativePath");
  if (!relative_path) co_return fail(relative_path.error());
  // destination_id and relative_path live in this coroutine's frame until it ends, so they outlast
  // the wait below.
  auto question = approvals::get_remote_destination_children(exchange_with(shared, *peer_id), *destination_id,
                                                             *relative_path);
  auto listing = co_await std::move(question);
  co_return answer_result(listing);
}

// The page names just the device; no folder is passed on. The answer is a bare status, so success
// carries no destination with it.
asio::awaitable<CommandAnswer> request_remote_destination(const app::SharedServices &shared,
                                                          const CommandArgs &args) {
  auto peer_id = args.text("peerId");
  if (!peer_id) co_return fail(peer_id.error());
  auto request = approvals::request_remote_destination(exchange_with(shared, *peer_id));
  auto asked = co_await std::move(request);
  co_return answer_status(asked);
}

asio::awaitable<CommandAnswer> forget_remote_destination(const app::SharedServices &shared, const CommandArgs &args) {
  auto peer_id = args.text("peerId");
  if (!peer_id) co_return fail(peer_id.error());
  auto destination_id = args.text("destinationId");
  if (!destination_id) co_return fail(destination_id.error());
  // Both ids are needed: peer_id picks the device the exchange talks to, destination_id the entry
  // to forget.
  auto request = approvals::forget_remote_destination(exchange_with(shared, *peer_id), *destination_id);
  auto forgotten = co_await std::move(request);
  co_return answer_status(forgotten);
}

// Each of these awaits an answer from the peer, so they are tasks and none may run on the calling
// thread. The quoted names are what the page calls, and they differ from some of the body names.
void register_remote_destination_commands(Dispatcher &dispatcher, const CommandServices &services) {
  const std::string lost(kTaskLost);
  add_shared_task(dispatcher, services, "get_remote_destinations", remote_destinations, lost);
  add_shared_task(dispatcher, services, "get_remote_destination_children", remote_destination_children, lost);
  add_shared_task(dispatcher, services, "request_remote_destination", request_remote_destination, lost);
  add_shared_task(dispatcher, services, "forget_remote_destination", forget_remote_destination, lost);
}

}  // namespace

// The single entry point of these bodies, which are otherwise private to this file. The two plain
// reads answer on the calling thread; changing the switch is awaited and so becomes a task.
void register_network_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "get_network_status", RunsOn::calling_thread, network_status);
  add_shared_task(dispatcher, services, "set_network_sharing", set_sharing, std::string(kTaskLost));
  add_shared_command(dispatcher, services, "get_discovered_devices", RunsOn::calling_thread, discovered_devices);
  register_pairing_commands(dispatcher, services);
  register_remote_destination_commands(dispatcher, services);
}

}  // namespace roro::desktop
