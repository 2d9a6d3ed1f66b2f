// Removing ledgers that nothing refers to any more: when the user clears the history, and at
// start-up.
//
// A ledger is referred to by a history record (its direction and job id), by an unfinished
// schedule row and by a running job of the job registry (each of these in all three directions).
//
// Promises:
// - Clearing is durable or undone: the history and the finished schedule rows are taken out and
//   the state saved; when the save fails they are put back in memory (after anything added
//   meanwhile, without duplicating an id) and the failure is returned. Once saved, every
//   unreferenced ledger file is deleted, open ones included; a failure there is counted and told
//   in the result's warning, never returned as an error.
// - The start-up clean-up deletes only closed ledgers (last line a trailer) and reports nothing.
// - No lock is held while saving or while touching files; the State and Job locks are never held
//   together.
#pragma once

#include <set>
#include <string>

#include "records/reports.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::ledger {

// A poisoned State or Job lock adds no ids.
std::set<std::string> referenced_ledger_ids(state::KestrelState &state);

Result<records::ClearHistoryResult> clear_history_and_ledgers(state::KestrelState &state);

void remove_orphan_ledgers(const state::KestrelState &state, const std::set<std::string> &referenced);

}  // namespace roro::ledger
