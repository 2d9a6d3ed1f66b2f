// The command dispatcher: the page calls the backend by command name with a JSON object of
// camelCase arguments and gets exactly one answer, the compact JSON text of the result ("null"
// when the command has none) or an English sentence.
//
// Names are compared exactly and case-sensitively against the command index; a name that is not
// registered answers "Command {name} not found". Synchronous commands run on the calling thread
// (the window's main thread) before `invoke` returns; asynchronous ones read their arguments and
// run inside a task handed to the injected spawn function (the program's task set), and answer
// from there. A synchronous command registered for the command queue (its body walks a selection
// or probes folders, which may take long on a slow share) is the same command to the page, but its
// body runs on the queue, so the window's thread never waits for it: such commands run one at a
// time and answer in the order they were called, with the same answers as on the calling thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

enum class CommandKind { synchronous, asynchronous };

// Where a synchronous command's body runs.
enum class SyncPlacement { calling_thread, command_queue };

// The kind of a name in the command index, or none for a name that is no command.
std::optional<CommandKind> command_kind(std::string_view name);

// Writes a result as compact JSON; a value that cannot be written answers the writer's text.
CommandAnswer encode_answer(const nlohmann::ordered_json &value);

class Dispatcher {
 public:
  explicit Dispatcher(Spawn spawn);

  // Registers a body under a name of the command index, with the kind the index gives it.
  // Registering a name outside the index, or twice, or an asynchronous command for the command
  // queue, is a programming error and aborts.
  void add(std::string_view name, CommandBody body, SyncPlacement placement = SyncPlacement::calling_thread);
  // The queue that runs bodies one after another, in the order handed over, off the calling
  // thread. Set it before the first call; without it queued commands run on the calling thread.
  void use_command_queue(Spawn queue) { queue_ = std::move(queue); }

  // Answers through `reply` exactly once.
  void invoke(std::string_view name, nlohmann::json payload, Reply reply) const;

 private:
  struct Command {
    CommandKind kind;
    CommandBody body;
    SyncPlacement placement;
  };
  static CommandAnswer run(const std::string &name, const CommandBody &body,
                           const nlohmann::json &payload);

  // Both take a task that drops its body before answering.
  static std::function<void()> answering_task(std::string command, CommandBody body, nlohmann::json payload,
                                              Reply reply);

  Spawn spawn_;
  Spawn queue_;
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace roro::desktop
