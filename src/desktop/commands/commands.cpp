/*
 * Registers the full command set and connects it to the running program. Handlers made by the two
 * shared wrappers hold the registry instead of the services and look the services up on each call,
 * so they can be registered before the services exist and then answer with the lookup's error. The
 * spawn and queue adapters work the same way, finding the program only when there is work to hand
 * over.
 */
#include "desktop/commands/commands.hpp"

#include <utility>

#include "desktop/commands/command_bodies.hpp"

namespace roro::desktop {
namespace {

// All three parameters are references and must outlive the coroutine. The registry and body belong
// to the handler that add_shared_task registers.
asio::awaitable<CommandAnswer> run_shared_task(const app::StateRegistry &registry, const SharedTaskBody &body,
                                               const CommandArgs &args) {
  auto shared = registry.services_for(args.command());
  if (!shared) co_return fail(shared.error());
  // The looked-up services stay in this frame until the body ends, so the reference it receives
  // holds across its own awaits.
  co_return co_await body(*shared, args);
}

void register_app_commands(Dispatcher &dispatcher, const CommandServices &services) {
  // This command skips the services lookup, so the version is answered even while the registry has
  // none to give.
  dispatcher.add("get_app_version", RunsOn::calling_thread, [version = services.version](const CommandArgs &) {
    return encode_answer(version);
  });
}

}  // namespace

void add_shared_command(Dispatcher &dispatcher, const CommandServices &services, std::string_view name, RunsOn where,
                        SharedBody body) {
  dispatcher.add(name, where,
                 [registry = services.registry, body = std::move(body)](const CommandArgs &args) -> CommandAnswer {
                   auto shared = registry->services_for(args.command());
                   if (!shared) return fail(shared.error());
                   return body(*shared, args);
                 });
}

void add_shared_task(Dispatcher &dispatcher, const CommandServices &services, std::string_view name,
                     SharedTaskBody body, std::string lost) {
  dispatcher.add_task(
      name,
      [registry = services.registry, body = std::move(body)](const CommandArgs &args) {
        return run_shared_task(*registry, body, args);
      },
      [registry = services.registry, lost = std::move(lost)](const CommandArgs &args) -> CommandAnswer {
        // The lookup is repeated because the task may not have run far enough to report its own
        // failure. If the services are absent, that sentence is answered in preference to the lost
        // one.
        auto shared = registry->services_for(args.command());
        if (!shared) return fail(shared.error());
        return fail(lost);
      });
}

void tell_page(const CommandServices &services, std::string_view event,
               const nlohmann::json &payload) {
  // A missing event sink is passed over silently, and the result of the emit is dropped on
  // purpose.
  if (services.events) (void)services.events->emit(event, payload);
}

nlohmann::ordered_json keep_awake_status_json(const power::KeepAwakeStatus &status) {
  nlohmann::ordered_json json;
  json["enabled"] = status.enabled;
  json["active"] = status.active;
  // The error key is present even when there is no error, holding null.
  json["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
  return json;
}

void register_power_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "get_power_status", RunsOn::calling_thread,
                     [](const app::SharedServices &shared, const CommandArgs &) {
                       return encode_answer(keep_awake_status_json(shared.keep_awake->status()));
                     });
  add_shared_command(dispatcher, services, "set_keep_awake", RunsOn::calling_thread,
                     [](const app::SharedServices &shared, const CommandArgs &args) -> CommandAnswer {
                       // Reading the argument comes first, so a bad value returns before the
                       // keep-awake state is touched.
                       auto enabled = args.boolean("enabled");
                       if (!enabled) return fail(enabled.error());
                       auto status = power::change_keep_awake(*shared.keep_awake,
                                                              *shared.keep_awake_setting, *enabled);
                       if (!status) return fail(status.error());
                       return encode_answer(keep_awake_status_json(*status));
                     });
}

Spawn program_spawn(std::shared_ptr<app::StateRegistry> registry) {
  return [registry = std::move(registry)](std::function<void()> task) { registry->spawn_command(std::move(task)); };
}

SpawnTask program_task_spawn(std::shared_ptr<app::StateRegistry> registry) {
  return [registry = std::move(registry)](asio::awaitable<void> task) {
    auto shared = registry->services_for("command task");
    // When the lookup fails or no program is set, the task is destroyed without having started,
    // and this adapter reports nothing to its caller.
    if (shared && shared->program) (void)shared->program->spawn(std::move(task));
  };
}

Spawn program_queue(std::shared_ptr<app::StateRegistry> registry) {
  return [registry = std::move(registry)](std::function<void()> job) {
    // The program pointer is copied out of the lookup result, which ends with the if statement, so
    // the program stays alive during the call below.
    std::shared_ptr<app::Program> program;
    if (auto shared = registry->services_for("command queue")) program = shared->program;
    // The job is passed without being moved because it is still needed if the program does not
    // take it. It then runs at once on the calling thread, so the work is done either way. A true
    // answer must mean the program has taken the job, or it would be lost.
    if (program && program->queue_blocking(job)) return;
    job();
  };
}

void register_commands(Dispatcher &dispatcher, const CommandServices &services) {
  // Without a registry there is no program to find, so the dispatcher keeps whatever queue
  // behaviour it already has.
  if (services.registry) dispatcher.use_command_queue(program_queue(services.registry));
  register_app_commands(dispatcher, services);
  register_power_commands(dispatcher, services);
  register_history_commands(dispatcher, services);
  register_device_commands(dispatcher, services);
  register_destination_commands(dispatcher, services);
  register_nas_commands(dispatcher, services);
  register_approval_commands(dispatcher, services);
  register_network_commands(dispatcher, services);
  // Dialog commands are registered only when a dialog service was supplied; otherwise their names
  // are not added here.
  if (services.dialogs) register_dialog_commands(dispatcher, services);
  register_selection_commands(dispatcher, services);
  register_transfer_commands(dispatcher, services);
  register_schedule_commands(dispatcher, services);
}

}  // namespace roro::desktop
