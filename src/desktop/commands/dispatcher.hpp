// The command dispatcher: the page calls the backend by command name with a JSON object of camelCase arguments and gets
// exactly one answer, the compact JSON text of the result ("null" when the command has none) or an English sentence.
//
// Promises:
// - Names are compared exactly and case-sensitively; a name that is not registered answers "Command {name} not found".
// - Each registration says where its body runs (`RunsOn`, or `add_task` for a coroutine), and the command index's kind
//   must agree: a synchronous command runs on the calling thread before `invoke` returns, or on the command queue (one
//   at a time, answered in call order); an asynchronous one reads its arguments and answers inside a blocking task of
//   the injected spawn, or as a coroutine task of its own that holds no thread while it awaits.
// - A coroutine command answers when its coroutine ends, or with its lost answer when its task is refused or aborted.
// - A body that throws answers the exception's text; every task drops its body before it answers.
// - Registering a name outside the index, twice, or in a place its kind does not allow aborts the program.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/commands/command_args.hpp"
#include "runtime/result.hpp"

namespace roro::desktop {

// Compact JSON text of a command's result, or the sentence the page shows.
using CommandAnswer = Result<std::string>;
using Reply = std::function<void(CommandAnswer)>;
using CommandBody = std::function<CommandAnswer(const CommandArgs &)>;
// Runs one asynchronous command's task somewhere other than the calling thread.
using Spawn = std::function<void(std::function<void()>)>;
// The body of an asynchronous command that runs as a coroutine. `args` (and the payload it reads)
// stays alive until the coroutine has ended.
using TaskBody = std::function<asio::awaitable<CommandAnswer>(const CommandArgs &args)>;
// What such a command answers when its coroutine never answers: the task was refused (no program
// yet, or quitting) or aborted while it ran.
using LostAnswer = std::function<CommandAnswer(const CommandArgs &args)>;
// Starts a coroutine as a task (the program's task set), or drops it unstarted when it cannot.
using SpawnTask = std::function<void(asio::awaitable<void>)>;

enum class CommandKind { synchronous, asynchronous };

// Where a body registered with `Dispatcher::add` runs.
enum class RunsOn {
  calling_thread,  // synchronous: the window's thread, before `invoke` returns
  command_queue,   // synchronous, may take long (walks a selection, probes a folder): the command queue
  blocking_task,   // asynchronous: a task of the injected spawn (the program's blocking pool)
};

// The kind of a name in the command index, or none for a name that is no command.
std::optional<CommandKind> command_kind(std::string_view name);
// Every name of the command index, in the index's order.
std::span<const std::string_view> command_names();

// Writes a result as compact JSON; a value that cannot be written answers the writer's text.
CommandAnswer encode_answer(const nlohmann::ordered_json &value);

class Dispatcher {
 public:
  // Without `spawn_task`, commands with a coroutine body answer their lost answer.
  explicit Dispatcher(Spawn spawn, SpawnTask spawn_task = {});

  // Registers `body` under a name of the command index, to run `where`: on the calling thread or the command queue for
  // a synchronous command, in a blocking task for an asynchronous one.
  void add(std::string_view name, RunsOn where, CommandBody body);
  // Registers a coroutine body under the name of an asynchronous command; it runs as a task of its own.
  void add_task(std::string_view name, TaskBody body, LostAnswer lost);
  // The queue that runs bodies one after another, in the order handed over, off the calling thread. Set it before the
  // first call; without it queued commands run on the calling thread.
  void use_command_queue(Spawn queue) { queue_ = std::move(queue); }

  bool registered(std::string_view name) const { return commands_.contains(name); }

  // Answers through `reply` exactly once.
  void invoke(std::string_view name, nlohmann::json payload, Reply reply) const;

 private:
  // Where a registered body runs: a place of `RunsOn`, or a coroutine task of its own.
  enum class Place { calling_thread, command_queue, blocking_task, coroutine_task };
  struct Command {
    Place place;
    CommandBody body;  // empty for a coroutine body
    TaskBody task;     // the coroutine body, empty for the others
    LostAnswer lost;
  };
  static CommandAnswer run(const std::string &name, const CommandBody &body,
                           const nlohmann::json &payload);

  // A task that drops its body before answering.
  static std::function<void()> answering_task(std::string command, CommandBody body, nlohmann::json payload,
                                              Reply reply);

  void register_command(std::string_view name, Command command);

  Spawn spawn_;
  SpawnTask spawn_task_;
  Spawn queue_;
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace roro::desktop
