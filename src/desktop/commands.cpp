/*
 * Registers the version and keep-awake commands and shapes the keep-awake status as JSON. The
 * handlers capture copies of the version text and of the shared pointers, so the services struct
 * may go away after registration while the dispatcher keeps what the handlers need.
 */
#include "desktop/commands.hpp"

namespace roro::desktop {
namespace {

void register_app_commands(Dispatcher &dispatcher, const CommandServices &services) {
  dispatcher.add("get_app_version", [version = services.version](const CommandArgs &) {
    return encode_answer(version);
  });
}

void register_power_commands(Dispatcher &dispatcher, const CommandServices &services) {
  dispatcher.add("get_power_status", [keep_awake = services.keep_awake](const CommandArgs &) {
    return encode_answer(keep_awake_status_json(keep_awake->status()));
  });
  dispatcher.add("set_keep_awake", [keep_awake = services.keep_awake,
                                    setting = services.keep_awake_setting](
                                       const CommandArgs &args) -> CommandAnswer {
    // The argument is read before anything is changed, so a missing or non-boolean value leaves
    // the setting alone.
    auto enabled = args.boolean("enabled");
    if (!enabled) return fail(enabled.error());
    auto status = power::change_keep_awake(*keep_awake, *setting, *enabled);
    if (!status) return fail(status.error());
    return encode_answer(keep_awake_status_json(*status));
  });
}

}  // namespace

nlohmann::ordered_json keep_awake_status_json(const power::KeepAwakeStatus &status) {
  nlohmann::ordered_json json;
  json["enabled"] = status.enabled;
  json["active"] = status.active;
  // Without an error the key is still written, with null, so the page finds all three keys in
  // every answer.
  json["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
  return json;
}

void register_commands(Dispatcher &dispatcher, const CommandServices &services) {
  register_app_commands(dispatcher, services);
  register_power_commands(dispatcher, services);
}

}  // namespace roro::desktop
