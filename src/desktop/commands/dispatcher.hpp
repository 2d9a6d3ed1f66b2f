// The command dispatcher: the page calls the backend by command name with a JSON object of
// camelCase arguments and gets exactly one answer, the compact JSON text of the result ("null"
// when the command has none) or an English sentence.
//
// Names are compared exactly and case-sensitively against the command index; a name that is not
// registered answers "Command {name} not found". Synchronous commands run on the calling thread
// (the window's main thread) before `invoke` returns; asynchronous ones read their arguments and
// run inside a task handed to the injected spawn function (the program's task set), and answer
// from there. An asynchronous command whose work is long (a copy, an exchange with a peer) has a
// coroutine for its body instead: it runs as a task of its own (the injected task spawn) and holds
// no thread while it awaits, so any number of them may run at once; it answers when its coroutine
// ends, and with its lost answer when its task is refused or aborted before that. A synchronous command registered for the command queue (its body walks a selection
// or probes folders, which may take long on a slow share) is the same command to the page, but its
// body runs on the queue, so the window's thread never waits for it: such commands run one at a
// time and answer in the order they were called, with the same answers as on the calling thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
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

// Where a synchronous command's body runs.
enum class SyncPlacement { calling_thread, command_queue };

// The kind of a name in the command index, or none for a name that is no command.
std::optional<CommandKind> command_kind(std::string_view name);

// Writes a result as compact JSON; a value that cannot be written answers the writer's text.
CommandAnswer encode_answer(const nlohmann::ordered_json &value);

class Dispatcher {
 public:
  // Without `spawn_task`, commands with a coroutine body answer their lost answer.
  explicit Dispatcher(Spawn spawn, SpawnTask spawn_task = {});

  // Registers a body under a name of the command index, with the kind the index gives it.
  // Registering a name outside the index, or twice, or an asynchronous command for the command
  // queue, is a programming error and aborts.
  void add(std::string_view name, CommandBody body, SyncPlacement placement = SyncPlacement::calling_thread);
  // Registers a coroutine body under the name of an asynchronous command of the index; any other
  // name, or a name registered before, is a programming error and aborts.
  void add_task(std::string_view name, TaskBody body, LostAnswer lost);
  // The queue that runs bodies one after another, in the order handed over, off the calling
  // thread. Set it before the first call; without it queued commands run on the calling thread.
  void use_command_queue(Spawn queue) { queue_ = std::move(queue); }

  // Answers through `reply` exactly once.
  void invoke(std::string_view name, nlohmann::json payload, Reply reply) const;

 private:
  struct Command {
    CommandKind kind;
    CommandBody body;  // empty for a coroutine body
    SyncPlacement placement;
    TaskBody task;
    LostAnswer lost;
  };
  static CommandAnswer run(const std::string &name, const CommandBody &body,
                           const nlohmann::json &payload);

  // Both take a task that drops its body before answering.
  static std::function<void()> answering_task(std::string command, CommandBody body, nlohmann::json payload,
                                              Reply reply);

  void register_command(std::string_view name, Command command);

  Spawn spawn_;
  SpawnTask spawn_task_;
  Spawn queue_;
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace roro::desktop
