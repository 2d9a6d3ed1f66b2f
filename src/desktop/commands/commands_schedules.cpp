// Bodies of the commands that work on the schedule list and the queue: creating a schedule, giving a queued send a new
// folder, cancelling, and the two retries. Each reads its arguments in order, makes one call into the scheduler and
// answers its result or its sentence unchanged. The two that walk a selection or probe a NAS folder (creating a
// schedule and retrying a failed send) run on the command queue, off the window's thread; the rest only change the
// list. A schedule must name its "conflictPolicy".
#include <optional>
#include <string>
#include <utility>

#include "desktop/commands/command_bodies.hpp"
#include "records/policies.hpp"
#include "records/reports.hpp"
#include "scheduler/schedule_channel.hpp"
#include "scheduler/schedule_requests.hpp"

namespace roro::desktop {
namespace {

runtime::EventSink &events_of(const app::SharedServices &shared) { return *shared.program->events(); }

// The new network schedule is announced to its device as a task of the program.
scheduler::AnnounceSchedule announce_with(const app::SharedServices &shared) {
  return [&shared](const records::ScheduledTransfer &row) {
    (void)shared.program->spawn(scheduler::sync_new_schedule(shared.state, shared.program->events(), row));
  };
}

// Reads the arguments of create_scheduled_transfer in their order.
Result<scheduler::ScheduleRequest> schedule_request(const CommandArgs &args) {
  scheduler::ScheduleRequest request;
  auto paths = args.texts("paths");
  if (!paths) return std::move(paths).take_error();
  auto peer = args.optional_text("peerId");
  if (!peer) return std::move(peer).take_error();
  auto destination = args.optional_text("destination");
  if (!destination) return std::move(destination).take_error();
  auto due_at = args.signed_integer("dueAt");
  if (!due_at) return std::move(due_at).take_error();
  auto policy = record_argument<records::ConflictPolicy>(args, "conflictPolicy");
  if (!policy) return std::move(policy).take_error();
  auto verify = args.optional_boolean("verifyDestination");
  if (!verify) return std::move(verify).take_error();
  request.paths = std::move(*paths);
  request.peer_id = std::move(*peer);
  request.destination = std::move(*destination);
  request.due_at = *due_at;
  request.conflict_policy = *policy;
  request.verify_destination = verify->value_or(false);
  const std::pair<std::string_view, std::optional<std::string> *> optional_texts[] = {
      {"remoteDestinationId", &request.remote_destination_id},
      {"remoteDestinationName", &request.remote_destination_name},
      {"remoteDestinationPath", &request.remote_destination_path},
      {"mountedNasId", &request.mounted_nas_id},
  };
  for (const auto &[key, field] : optional_texts) {
    auto value = args.optional_text(key);
    if (!value) return std::move(value).take_error();
    *field = std::move(*value);
  }
  return request;
}

CommandAnswer create_scheduled_transfer(const app::SharedServices &shared, const CommandArgs &args) {
  auto request = schedule_request(args);
  if (!request) return fail(request.error());
  return answer_result(
      scheduler::create_schedule(*shared.state, events_of(shared), std::move(*request), announce_with(shared)));
}

// The commands whose one argument is the row's id.
using RowChange = Status (*)(state::KestrelState &, runtime::EventSink &, std::string_view);

SharedBody change_of_row(RowChange change) {
  return [change](const app::SharedServices &shared, const CommandArgs &args) -> CommandAnswer {
    auto id = args.text("id");
    if (!id) return fail(id.error());
    return answer_status(change(*shared.state, events_of(shared), *id));
  };
}

CommandAnswer update_queued_destination(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto destination_id = args.text("destinationId");
  if (!destination_id) return fail(destination_id.error());
  auto destination_name = args.text("destinationName");
  if (!destination_name) return fail(destination_name.error());
  auto destination_path = args.optional_text("destinationPath");
  if (!destination_path) return fail(destination_path.error());
  return answer_status(scheduler::change_queued_destination(*shared.state, events_of(shared), *id,
                                                            std::move(*destination_id), std::move(*destination_name),
                                                            std::move(*destination_path)));
}

}  // namespace

void register_schedule_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "create_scheduled_transfer", RunsOn::command_queue,
                     create_scheduled_transfer);
  add_shared_command(dispatcher, services, "retry_failed_transfer", RunsOn::command_queue,
                     change_of_row(scheduler::retry_failed_job));
  add_shared_command(dispatcher, services, "retry_transfer_checks", RunsOn::calling_thread,
                     change_of_row(scheduler::retry_schedule_checks));
  add_shared_command(dispatcher, services, "cancel_scheduled_transfer", RunsOn::calling_thread,
                     change_of_row(scheduler::cancel_schedule));
  add_shared_command(dispatcher, services, "update_queued_destination", RunsOn::calling_thread,
                     update_queued_destination);
}

}  // namespace roro::desktop
