// Bodies of the commands that start a local or NAS copy and steer a running job. A copy runs its
// whole job in the program's task set and the command waits for it on its own thread, so the page's
// call stays pending until the job has answered; the job itself owns its registry entry, events and
// keep-awake activity. Pause and cancel only write a flag of a registered job and re-apply the
// keep-awake decision while the job is still registered.
#include <optional>
#include <string>
#include <utility>

#include "desktop/commands/command_bodies.hpp"
#include "destinations/nas.hpp"
#include "records/policies.hpp"
#include "state/jobs.hpp"
#include "transfer/copy_job.hpp"

namespace roro::desktop {
namespace {

constexpr std::string_view kCopyTaskLost = "The copy ended before it answered";

CommandAnswer run_copy(const app::SharedServices &shared, transfer::LocalCopyRequest request) {
  request.events = shared.program->events();
  request.state = shared.state;
  auto outcome = shared.program->run_and_wait(transfer::run_local_copy_job(std::move(request)));
  if (!outcome) return fail(std::string(kCopyTaskLost));
  return answer_result(*outcome);
}

Result<records::ConflictPolicy> conflict_policy(const CommandArgs &args) {
  return records::read_conflict_policy_argument(args.payload(), args.command());
}

CommandAnswer copy_paths_locally(const app::SharedServices &shared, const CommandArgs &args) {
  auto paths = args.texts("paths");
  if (!paths) return fail(paths.error());
  auto destination = args.text("destination");
  if (!destination) return fail(destination.error());
  auto policy = conflict_policy(args);
  if (!policy) return fail(policy.error());
  auto verify = args.optional_boolean("verifyDestination");
  if (!verify) return fail(verify.error());
  return run_copy(shared, transfer::LocalCopyRequest{.paths = std::move(*paths),
                                                     .destination = std::move(*destination),
                                                     .policy = *policy,
                                                     .verify_destination = verify->value_or(false),
                                                     .scheduled = false,
                                                     .record_history = true});
}

Result<records::MountedNas> saved_nas_folder(state::KestrelState &state, std::string_view id) {
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  return destinations::find_mounted_nas((*persisted)->mounted_nas, id);
}

CommandAnswer copy_paths_to_mounted_nas(const app::SharedServices &shared, const CommandArgs &args) {
  auto paths = args.texts("paths");
  if (!paths) return fail(paths.error());
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto policy = conflict_policy(args);
  if (!policy) return fail(policy.error());
  auto nas = saved_nas_folder(*shared.state, *id);
  if (!nas) return fail(nas.error());
  std::string destination = nas->path;
  return run_copy(shared, transfer::LocalCopyRequest{.paths = std::move(*paths),
                                                     .destination = std::move(destination),
                                                     .nas = std::move(*nas),
                                                     .policy = *policy,
                                                     .verify_destination = true,
                                                     .scheduled = false,
                                                     .record_history = true});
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
  add_shared_command(dispatcher, services, "copy_paths_locally", copy_paths_locally);
  add_shared_command(dispatcher, services, "copy_paths_to_mounted_nas", copy_paths_to_mounted_nas);
  add_shared_command(dispatcher, services, "cancel_transfer", cancel_transfer);
  add_shared_command(dispatcher, services, "set_transfer_paused", set_transfer_paused);
}

}  // namespace roro::desktop
