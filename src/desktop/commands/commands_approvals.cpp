// Bodies of the two commands with which the user settles incoming transfers: a device's standing
// policy, and the answer to one request that waits for permission. Both are thin over the
// approvals of incoming transfers, which save before they tell the page.
#include <string>

#include "approvals/incoming_approvals.hpp"
#include "desktop/command_bodies.hpp"
#include "records/policies.hpp"
#include "runtime/clock.hpp"

namespace roro::desktop {
namespace {

// The approvals report through the page's events; a page that is gone loses nothing saved.
class PageEventSink final : public EventSink {
 public:
  explicit PageEventSink(const CommandServices &services) : services_(services) {}
  Status emit(std::string_view event, const nlohmann::json &payload) override {
    tell_page(services_, event, payload);
    return {};
  }

 private:
  const CommandServices &services_;
};

CommandAnswer device_incoming_policy(const CommandServices &services, const SharedServices &shared,
                                     const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto policy = record_argument<records::IncomingPolicy>(args, "policy");
  if (!policy) return fail(policy.error());
  PageEventSink events(services);
  approvals::IncomingApprovals approvals(*shared.state, events, runtime::real_clock());
  return answer_status(approvals.apply_policy(*id, *policy));
}

CommandAnswer respond_to_incoming(const CommandServices &services, const SharedServices &shared,
                                  const CommandArgs &args) {
  auto request_id = args.text("requestId");
  if (!request_id) return fail(request_id.error());
  auto action = args.text("action");
  if (!action) return fail(action.error());
  PageEventSink events(services);
  approvals::IncomingApprovals approvals(*shared.state, events, runtime::real_clock());
  return answer_status(approvals.decide(*request_id, *action));
}

}  // namespace

void register_approval_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "set_device_incoming_policy",
                     [services](const SharedServices &shared, const CommandArgs &args) {
                       return device_incoming_policy(services, shared, args);
                     });
  add_shared_command(dispatcher, services, "respond_to_incoming_transfer",
                     [services](const SharedServices &shared, const CommandArgs &args) {
                       return respond_to_incoming(services, shared, args);
                     });
}

}  // namespace roro::desktop
