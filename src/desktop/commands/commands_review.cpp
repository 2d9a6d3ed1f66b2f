// Bodies of the same-name review commands: list the reviews a receive holds open, answer one, and
// show both copies as text. Each is one call into the review store or the engine's reader.
#include <nlohmann/json.hpp>

#include "desktop/commands/command_bodies.hpp"
#include "state/conflict_reviews.hpp"
#include "transfer/receive/file_review.hpp"

namespace roro::desktop {
namespace {

CommandAnswer file_conflicts(const app::SharedServices &shared, const CommandArgs &) {
  return answer_result(state::list_file_conflicts(shared.state->conflict_reviews));
}

CommandAnswer resolve_file_conflict(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto choice = args.text("choice");
  if (!choice) return fail(choice.error());
  return answer_status(state::answer_file_conflict(shared.state->conflict_reviews, *id, *choice));
}

nlohmann::ordered_json preview_json(const transfer::ConflictPreview &preview) {
  if (!preview) return nullptr;
  return *preview;
}

// An asynchronous command: its body already runs on the blocking pool, where the reading belongs.
CommandAnswer compare_conflict_files(const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto previews = transfer::compare_conflict_copies(shared.state->conflict_reviews, *id);
  if (!previews) return fail(previews.error());
  return encode_answer(nlohmann::ordered_json::array({preview_json(previews->first), preview_json(previews->second)}));
}

}  // namespace

void register_review_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "get_file_conflicts", RunsOn::calling_thread, file_conflicts);
  add_shared_command(dispatcher, services, "resolve_file_conflict", RunsOn::calling_thread, resolve_file_conflict);
  add_shared_command(dispatcher, services, "compare_conflict_files", RunsOn::blocking_task, compare_conflict_files);
}

}  // namespace roro::desktop
