// Bodies of the commands that read what happened and what is planned: the history, transfer
// ledgers and the schedule list; the same-name review commands live in commands_review.cpp.
#include "desktop/commands/command_bodies.hpp"
#include "ledger/ledger_cleanup.hpp"
#include "ledger/ledger_reading.hpp"
#include "scheduler/schedule_requests.hpp"

namespace roro::desktop {
namespace {

// Used only when the page names no limit. A limit that is given is passed on unchanged, whether
// smaller, larger or 0.
constexpr std::uint64_t kLedgerPage = 2000;

CommandAnswer transfer_history(const app::SharedServices &shared, const CommandArgs &) {
  auto persisted = shared.state->persisted.read();
  if (!persisted) return fail(persisted.error());
  return answer_record((*persisted)->history);
}

CommandAnswer transfer_ledger(const app::SharedServices &shared, const CommandArgs &args) {
  auto direction = args.text("direction");
  if (!direction) return fail(direction.error());
  auto job_id = args.text("jobId");
  if (!job_id) return fail(job_id.error());
  // A missing offset or limit is allowed, while a malformed one is an error. With offset 4000 and
  // no limit, the ledger is asked for 2000 rows starting at 4000.
  auto offset = args.optional_unsigned_integer("offset", IntegerWidth::u64);
  if (!offset) return fail(offset.error());
  auto limit = args.optional_unsigned_integer("limit", IntegerWidth::u64);
  if (!limit) return fail(limit.error());
  return answer_result(ledger::read_transfer_ledger(shared.state->state_path, *direction, *job_id,
                                                    offset->value_or(0),
                                                    limit->value_or(kLedgerPage)));
}

// Takes no arguments and clears everything the ledger function covers, so any question to the user
// has to come before this call.
CommandAnswer clear_history(const app::SharedServices &shared, const CommandArgs &) {
  return answer_result(ledger::clear_history_and_ledgers(*shared.state));
}

// Soonest first; rows due at the same second keep their order in the list.
CommandAnswer scheduled_transfers(const app::SharedServices &shared, const CommandArgs &) {
  return answer_result(scheduler::list_scheduled_transfers(*shared.state));
}

}  // namespace

// Declared by hand, so the signature must stay the same as that of the definition. A mismatch
// would show up only when linking.
void register_review_commands(Dispatcher &dispatcher, const CommandServices &services);  // commands_review.cpp

// One call registers both the history commands and the same-name review commands, so the caller
// must not register the review group again.
void register_history_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_shared_command(dispatcher, services, "get_transfer_history", RunsOn::calling_thread, transfer_history);
  add_shared_command(dispatcher, services, "get_transfer_ledger", RunsOn::calling_thread, transfer_ledger);
  add_shared_command(dispatcher, services, "clear_transfer_history", RunsOn::calling_thread, clear_history);
  add_shared_command(dispatcher, services, "get_scheduled_transfers", RunsOn::calling_thread, scheduled_transfers);
  register_review_commands(dispatcher, services);
}

}  // namespace roro::desktop
