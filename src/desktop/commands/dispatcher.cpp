#include "desktop/commands/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

namespace roro::desktop {
namespace {

using enum CommandKind;

struct IndexEntry {
  std::string_view name;
  CommandKind kind;
};

// Every command the page may call, with the thread it runs on.
constexpr IndexEntry kCommandIndex[] = {
    {"get_power_status", synchronous},
    {"set_keep_awake", synchronous},
    {"clear_transfer_history", synchronous},
    {"export_transfer_ledger", asynchronous},
    {"get_app_version", synchronous},
    {"get_transfer_history", synchronous},
    {"get_transfer_ledger", synchronous},
    {"configure_device_connection", synchronous},
    {"confirm_pairing", synchronous},
    {"create_pairing_code", synchronous},
    {"forget_device", synchronous},
    {"get_device_info", synchronous},
    {"get_discovered_devices", synchronous},
    {"get_identity_error", synchronous},
    {"get_local_addresses", synchronous},
    {"get_network_status", synchronous},
    {"get_paired_devices", synchronous},
    {"reject_pairing", synchronous},
    {"reset_device_identity", synchronous},
    {"set_device_enabled", synchronous},
    {"set_device_incoming_policy", synchronous},
    {"set_device_name", synchronous},
    {"set_network_sharing", asynchronous},
    {"choose_receive_folder", asynchronous},
    {"get_receive_folder", synchronous},
    {"inspect_paths", synchronous},
    {"open_known_location", synchronous},
    {"pick_local_destination", asynchronous},
    {"pick_source_files", asynchronous},
    {"pick_source_folder", asynchronous},
    {"cancel_transfer", synchronous},
    {"compare_conflict_files", asynchronous},
    {"get_file_conflicts", synchronous},
    {"resolve_file_conflict", synchronous},
    {"send_paths", asynchronous},
    {"set_transfer_paused", synchronous},
    {"add_approved_destination", asynchronous},
    {"approve_destination_request", asynchronous},
    {"choose_connection_receive_folder", asynchronous},
    {"deny_destination_request", synchronous},
    {"forget_approved_destination", synchronous},
    {"get_approved_destinations", synchronous},
    {"get_local_destination_children", synchronous},
    {"get_pending_incoming_transfers", synchronous},
    {"open_approved_location", synchronous},
    {"respond_to_incoming_transfer", synchronous},
    {"select_approved_source", synchronous},
    {"set_approved_destination_browse", synchronous},
    {"set_approved_destination_enabled", synchronous},
    {"set_destination_peer_access", synchronous},
    {"add_mounted_nas", asynchronous},
    {"check_mounted_nas", asynchronous},
    {"forget_mounted_nas", synchronous},
    {"get_nas_connections", asynchronous},
    {"mark_nas_receiver", synchronous},
    {"cancel_scheduled_transfer", synchronous},
    {"create_scheduled_transfer", synchronous},
    {"get_scheduled_transfers", synchronous},
    {"retry_failed_transfer", synchronous},
    {"retry_transfer_checks", synchronous},
    {"update_queued_destination", synchronous},
    {"copy_paths_locally", asynchronous},
    {"copy_paths_to_mounted_nas", asynchronous},
    {"forget_remote_destination", asynchronous},
    {"get_remote_destination_children", asynchronous},
    {"get_remote_destinations", asynchronous},
    {"pair_with_device", asynchronous},
    {"request_remote_destination", asynchronous},
};

[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

std::optional<CommandKind> command_kind(std::string_view name) {
  for (const auto &entry : kCommandIndex) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

CommandAnswer encode_answer(const nlohmann::ordered_json &value) {
  try {
    return value.dump();
  } catch (const std::exception &error) {
    return fail(error.what());
  }
}

Dispatcher::Dispatcher(Spawn spawn) : spawn_(std::move(spawn)) {}

void Dispatcher::add(std::string_view name, CommandBody body, SyncPlacement placement) {
  auto kind = command_kind(name);
  if (!kind) misuse("not a command of the index", name);
  if (*kind == CommandKind::asynchronous && placement == SyncPlacement::command_queue) {
    misuse("an asynchronous command has a task of its own, not the command queue", name);
  }
  if (!commands_.emplace(std::string(name), Command{*kind, std::move(body), placement}).second) {
    misuse("command registered twice", name);
  }
}

CommandAnswer Dispatcher::run(const std::string &name, const CommandBody &body,
                              const nlohmann::json &payload) {
  // A throwing body is a bug; the page still gets an answer instead of a hung promise.
  try {
    return body(CommandArgs(name, payload));
  } catch (const std::exception &error) {
    return fail(error.what());
  }
}

std::function<void()> Dispatcher::answering_task(std::string command, CommandBody body, nlohmann::json payload,
                                                 Reply reply) {
  // The task keeps its own copies so that it never depends on the dispatcher's lifetime. It drops
  // the body, and with it what the body holds (the program among them), before it answers: once
  // answered, the caller may let the program go, and the program must not end on its own thread.
  return [command = std::move(command), body = std::move(body), payload = std::move(payload),
          reply = std::move(reply)]() mutable {
    auto answer = run(command, body, payload);
    body = nullptr;
    reply(std::move(answer));
  };
}

void Dispatcher::invoke(std::string_view name, nlohmann::json payload, Reply reply) const {
  auto found = commands_.find(name);
  if (found == commands_.end()) {
    reply(fail("Command " + std::string(name) + " not found"));
    return;
  }
  const std::string &command = found->first;
  const Command &entry = found->second;
  if (entry.kind == CommandKind::asynchronous) {
    spawn_(answering_task(command, entry.body, std::move(payload), std::move(reply)));
  } else if (entry.placement == SyncPlacement::command_queue && queue_) {
    queue_(answering_task(command, entry.body, std::move(payload), std::move(reply)));
  } else {
    reply(run(command, entry.body, payload));
  }
}

}  // namespace roro::desktop
