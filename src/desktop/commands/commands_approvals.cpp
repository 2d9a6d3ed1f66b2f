// Bodies of the two commands with which the user settles incoming transfers: a device's standing
// policy, and the answer to one request that waits for permission. Both are thin over the
// approvals of incoming transfers, which save before they tell the page through the program's
// events handle.
#include <string>

#include "approvals/incoming_approvals.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "records/policies.hpp"
#include "runtime/clock.hpp"

namespace roro::desktop {
namespace {

CommandAnswer device_incoming_policy(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto policy = record_argument<records::IncomingPolicy>(args, "policy");
  if (!policy) return fail(policy.error());
  approvals::IncomingApprovals approvals(*shared.state, *shared.program->events(), runtime::real_clock());
  return answer_status(approvals.apply_policy(*id, *policy));
}

CommandAnswer respond_to_incoming(const app::SharedServices &shared, const CommandArgs &args) {
  auto request_id = args.text("requestId");
  if (!request_id) return fail(request_id.error());
  auto action = args.text("action");
  if (!action) return fail(action.error());
  approvals::IncomingApprovals approvals(*shared.state, *shared.program->events(), runtime::real_clock());
  return answer_status(approvals.decide(*request_id, *action));
}

}  // namespace

void register_approval_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "set_device_incoming_policy", RunsOn::calling_thread,
                     device_incoming_policy);
  add_shared_command(dispatcher, services, "respond_to_incoming_transfer", RunsOn::calling_thread, respond_to_incoming);
}

}  // namespace roro::desktop
