#include "desktop/commands/dispatcher.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

namespace roro::desktop {
namespace {

using enum CommandKind;

struct IndexEntry {
  std::string_view name;
  CommandKind kind;
};

// Every command the page may call, with its kind: a synchronous command answers before the page's call returns to
// the window, an asynchronous one reads its arguments and answers from a task.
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

constexpr auto kCommandNames = [] {
  std::array<std::string_view, std::size(kCommandIndex)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kCommandIndex[i].name;
  return names;
}();

[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// One call of a command with a coroutine body, owned by the frame of the task that runs it. It
// answers exactly once: with the coroutine's answer, or with the lost answer when the frame goes
// first (the task was refused, or aborted while it ran). Like answering_task, it drops the body,
// and what the body holds, before it answers.
class TaskCall {
 public:
  TaskCall(std::string command, nlohmann::json payload, TaskBody body, LostAnswer lost, Reply reply)
      : command_(std::move(command)),
        payload_(std::move(payload)),
        body_(std::move(body)),
        lost_(std::move(lost)),
        reply_(std::move(reply)) {}
  TaskCall(const TaskCall &) = delete;
  TaskCall &operator=(const TaskCall &) = delete;
  ~TaskCall() {
    if (!reply_) return;
    body_ = nullptr;
    answer(lost_answer());
  }

  CommandArgs args() const { return CommandArgs(command_, payload_); }
  const TaskBody &body() const { return body_; }

  void answer(CommandAnswer answer) {
    body_ = nullptr;
    lost_ = nullptr;
    Reply reply = std::exchange(reply_, nullptr);
    reply(std::move(answer));
  }

 private:
  CommandAnswer lost_answer() const {
    try {
      return lost_(args());
    } catch (const std::exception &error) {
      return fail(error.what());
    }
  }

  std::string command_;
  nlohmann::json payload_;
  TaskBody body_;
  LostAnswer lost_;
  Reply reply_;
};

bool is_abort(const std::system_error &error) { return error.code() == asio::error::operation_aborted; }

// The body's answer; a throwing body is a bug, answered like one that runs on a thread. An abort
// goes on ending the task, so that the call answers its lost answer.
asio::awaitable<CommandAnswer> run_task_body(const TaskCall &call) {
  CommandArgs args = call.args();
  try {
    co_return co_await call.body()(args);
  } catch (const std::system_error &error) {
    if (is_abort(error)) throw;
    co_return fail(error.what());
  } catch (const std::exception &error) {
    co_return fail(error.what());
  }
}

asio::awaitable<void> answer_from_task(std::unique_ptr<TaskCall> call) {
  auto answer = co_await run_task_body(*call);
  call->answer(std::move(answer));
}

}  // namespace

std::optional<CommandKind> command_kind(std::string_view name) {
  for (const auto &entry : kCommandIndex) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

std::span<const std::string_view> command_names() { return kCommandNames; }

CommandAnswer encode_answer(const nlohmann::ordered_json &value) {
  try {
    return value.dump();
  } catch (const std::exception &error) {
    return fail(error.what());
  }
}

Dispatcher::Dispatcher(Spawn spawn, SpawnTask spawn_task)
    : spawn_(std::move(spawn)), spawn_task_(std::move(spawn_task)) {}

void Dispatcher::add(std::string_view name, RunsOn where, CommandBody body) {
  auto kind = command_kind(name);
  if (!kind) misuse("not a command of the index", name);
  if (!body) misuse("a command needs its body", name);
  bool asynchronous = *kind == CommandKind::asynchronous;
  if (asynchronous != (where == RunsOn::blocking_task)) {
    misuse(asynchronous ? "an asynchronous command runs in a task, not on a synchronous command's thread"
                        : "a synchronous command runs on the calling thread or the command queue, not in a task",
           name);
  }
  Place place = where == RunsOn::blocking_task  ? Place::blocking_task
                : where == RunsOn::command_queue ? Place::command_queue
                                                 : Place::calling_thread;
  register_command(name, Command{place, std::move(body), nullptr, nullptr});
}

void Dispatcher::add_task(std::string_view name, TaskBody body, LostAnswer lost) {
  auto kind = command_kind(name);
  if (!kind) misuse("not a command of the index", name);
  if (*kind != CommandKind::asynchronous) misuse("a synchronous command cannot have a coroutine body", name);
  if (!body || !lost) misuse("a coroutine body needs its body and its lost answer", name);
  register_command(name, Command{Place::coroutine_task, nullptr, std::move(body), std::move(lost)});
}

void Dispatcher::register_command(std::string_view name, Command command) {
  if (!commands_.emplace(std::string(name), std::move(command)).second) misuse("command registered twice", name);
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
  switch (entry.place) {
    case Place::calling_thread:
      reply(run(command, entry.body, payload));
      return;
    case Place::command_queue:
      if (!queue_) {
        reply(run(command, entry.body, payload));
        return;
      }
      queue_(answering_task(command, entry.body, std::move(payload), std::move(reply)));
      return;
    case Place::blocking_task:
      spawn_(answering_task(command, entry.body, std::move(payload), std::move(reply)));
      return;
    case Place::coroutine_task: {
      // Without a task spawn the task is dropped here, unstarted, and answers its lost answer.
      auto task = answer_from_task(
          std::make_unique<TaskCall>(command, std::move(payload), entry.task, entry.lost, std::move(reply)));
      if (spawn_task_) spawn_task_(std::move(task));
      return;
    }
  }
}

}  // namespace roro::desktop
