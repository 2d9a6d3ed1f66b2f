// Bodies of the commands that start a transfer and steer a running job. A copy command is a coroutine that runs its
// whole job as a task of the program, holding no thread while the job awaits its file work, so the page's call stays
// pending until the job has answered and any number of copies may run at once; the job itself owns its registry
// entry, events and keep-awake activity. A network send only queues its row, walking its selection in a blocking
// task, and answers once the row is saved; a send without a "conflictPolicy" (or with null) keeps both, as a copy
// does. Pause and cancel only write a flag of a registered job and re-apply the keep-awake decision while the job is
// still registered.
#include <optional>
#include <string>
#include <utility>

#include "desktop/commands/command_bodies.hpp"
#include "destinations/nas.hpp"
#include "records/policies.hpp"
#include "records/reports.hpp"
#include "scheduler/schedule_requests.hpp"
#include "state/jobs.hpp"
#include "transfer/copy/copy_job.hpp"

namespace roro::desktop {
namespace {

constexpr std::string_view kCopyTaskLost = "The copy ended before it answered";

asio::awaitable<CommandAnswer> run_copy(const app::SharedServices &shared, transfer::LocalCopyRequest request) {
  request.events = shared.program->events();
  request.state = shared.state;
  auto outcome = co_await transfer::run_local_copy_job(std::move(request));
  co_return answer_result(outcome);
}

Result<records::ConflictPolicy> conflict_policy(const CommandArgs &args) {
  return records::read_conflict_policy_argument(args.payload(), args.command());
}

asio::awaitable<CommandAnswer> copy_paths_locally(const app::SharedServices &shared, const CommandArgs &args) {
  auto paths = args.texts("paths");
  if (!paths) co_return fail(paths.error());
  auto destination = args.text("destination");
  if (!destination) co_return fail(destination.error());
  auto policy = conflict_policy(args);
  if (!policy) co_return fail(policy.error());
  auto verify = args.optional_boolean("verifyDestination");
  if (!verify) co_return fail(verify.error());
  // Named, not built inside the co_await: GCC 12 destroys such a temporary twice.
  transfer::LocalCopyRequest request{.paths = std::move(*paths),
                                     .destination = std::move(*destination),
                                     .policy = *policy,
                                     .verify_destination = verify->value_or(false),
                                     .scheduled = false,
                                     .record_history = true};
  co_return co_await run_copy(shared, std::move(request));
}

Result<records::MountedNas> saved_nas_folder(state::KestrelState &state, std::string_view id) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  return destinations::find_mounted_nas((*persisted)->mounted_nas, id);
}

asio::awaitable<CommandAnswer> copy_paths_to_mounted_nas(const app::SharedServices &shared, const CommandArgs &args) {
  auto paths = args.texts("paths");
  if (!paths) co_return fail(paths.error());
  auto id = args.text("id");
  if (!id) co_return fail(id.error());
  auto policy = conflict_policy(args);
  if (!policy) co_return fail(policy.error());
  auto nas = saved_nas_folder(*shared.state, *id);
  if (!nas) co_return fail(nas.error());
  std::string destination = nas->path;
  transfer::LocalCopyRequest request{.paths = std::move(*paths),
                                     .destination = std::move(destination),
                                     .nas = std::move(*nas),
                                     .policy = *policy,
                                     .verify_destination = true,
                                     .scheduled = false,
                                     .record_history = true};
  co_return co_await run_copy(shared, std::move(request));
}

Result<scheduler::QueuedSendRequest> send_request(const CommandArgs &args) {
  scheduler::QueuedSendRequest request;
  auto peer = args.text("peerId");
  if (!peer) return std::move(peer).take_error();
  auto paths = args.texts("paths");
  if (!paths) return std::move(paths).take_error();
  auto policy = conflict_policy(args);
  if (!policy) return std::move(policy).take_error();
  request.peer_id = std::move(*peer);
  request.paths = std::move(*paths);
  request.conflict_policy = *policy;
  const std::pair<std::string_view, std::optional<std::string> *> optional_texts[] = {
      {"destinationId", &request.destination_id},
      {"destinationName", &request.destination_name},
      {"destinationPath", &request.destination_path},
  };
  for (const auto &[key, field] : optional_texts) {
    auto value = args.optional_text(key);
    if (!value) return std::move(value).take_error();
    *field = std::move(*value);
  }
  return request;
}

// Answers as soon as the queued row is saved; the runner sends it later.
CommandAnswer send_paths(const app::SharedServices &shared, const CommandArgs &args) {
  auto request = send_request(args);
  if (!request) return fail(request.error());
  auto row = scheduler::enqueue_send(*shared.state, *shared.program->events(), std::move(*request));
  if (!row) return fail(row.error());
  records::SendResult result;
  result.job_id = row->id;
  result.queued = true;
  result.message = row->detail;
  return answer_record(result);
}

// Still under the registry's read lock: a paused or cancelled job stops keeping the machine awake
// now, not at its next progress report.
std::function<void()> reapply_keep_awake(const app::SharedServices &shared) {
  return [&shared] {
    if (shared.keep_awake) shared.keep_awake->set_sharing_active(shared.state->presence.sharing.is_active());
  };
}

CommandAnswer cancel_transfer(const app::SharedServices &shared, const CommandArgs &args) {
  auto job_id = args.text("jobId");
  if (!job_id) return fail(job_id.error());
  return answer_status(state::cancel_job(shared.state->jobs, *job_id, reapply_keep_awake(shared)));
}

CommandAnswer set_transfer_paused(const app::SharedServices &shared, const CommandArgs &args) {
  auto job_id = args.text("jobId");
  if (!job_id) return fail(job_id.error());
  auto paused = args.boolean("paused");
  if (!paused) return fail(paused.error());
  return answer_status(state::set_job_paused(shared.state->jobs, *job_id, *paused, reapply_keep_awake(shared)));
}

}  // namespace

void register_transfer_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_task(dispatcher, services, "copy_paths_locally", copy_paths_locally, std::string(kCopyTaskLost));
  add_shared_task(dispatcher, services, "copy_paths_to_mounted_nas", copy_paths_to_mounted_nas,
                  std::string(kCopyTaskLost));
  add_shared_command(dispatcher, services, "send_paths", RunsOn::blocking_task, send_paths);
  add_shared_command(dispatcher, services, "cancel_transfer", RunsOn::calling_thread, cancel_transfer);
  add_shared_command(dispatcher, services, "set_transfer_paused", RunsOn::calling_thread, set_transfer_paused);
}

}  // namespace roro::desktop
