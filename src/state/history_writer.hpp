// The one writer of the activity history (`PersistedState::history`).
//
// Promises:
// - the history is newest first and never longer than 500 records: a new record goes to the
//   front and the oldest fall off the end;
// - a received transfer leaves one record per job and sending device name: once the history
//   holds a "Received" record with the same job id and peer name, whatever its outcome, a second
//   one offered through `insert_received_record_once` is dropped, so repeated attempts of one job
//   that are refused or cancelled before any payload leave a single trace;
// - `add_history_record` works on the shared state: under the State lock it completes the record
//   (a new version-4 UUID when it has no record id; the reuse figures of its schedule row when it
//   has no reused files; reuse never above what it transferred), inserts it, releases the lock and
//   saves. It answers "State lock poisoned", the UUID source's failure or the save's sentence; a
//   failed save keeps the record in memory for the next save.
// The list writers take no lock: their callers hold the State lock for writing.
#pragma once

#include <cstddef>
#include <vector>

#include "records/history.hpp"
#include "runtime/result.hpp"

namespace roro::state {

class KestrelState;

inline constexpr std::size_t kHistoryWindow = 500;

void insert_history_record(std::vector<records::TransferRecord> &history, records::TransferRecord record);

// False when the record was dropped as a repeat.
bool insert_received_record_once(std::vector<records::TransferRecord> &history, records::TransferRecord record);

Status add_history_record(KestrelState &state, records::TransferRecord record);

}  // namespace roro::state
