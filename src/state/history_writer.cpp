/*
 * Keeps the history vector newest first and bounded, with both insert forms going through the same
 * trim. The state-level entry point completes the record while the persisted state is locked, and
 * saves after that lock's scope has closed. The two list functions touch nothing but the vector
 * they are given.
 */
#include "state/history_writer.hpp"

#include <algorithm>

#include "platform/random.hpp"
#include "records/schedule.hpp"
#include "records/status.hpp"
#include "state/kestrel_state.hpp"
#include "state/state_file.hpp"

namespace roro::state {

void insert_history_record(std::vector<records::TransferRecord> &history, records::TransferRecord record) {
  history.insert(history.begin(), std::move(record));
  // With 500 records held, the insert makes 501 and the resize drops the last one, the oldest.
  if (history.size() > kHistoryWindow) history.resize(kHistoryWindow);
}

bool insert_received_record_once(std::vector<records::TransferRecord> &history, records::TransferRecord record) {
  // The scan reads the offered record by reference, so it has to finish before the record is moved
  // into the list.
  const bool known = std::any_of(history.begin(), history.end(), [&](const records::TransferRecord &held) {
    return held.job_id == record.job_id && held.direction == records::kReceived && held.peer_name == record.peer_name;
  });
  if (known) return false;
  insert_history_record(history, std::move(record));
  return true;
}

Status add_history_record(KestrelState &state, records::TransferRecord record) {
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    if (record.record_id.empty()) {
      auto uuid = platform::uuid_v4();
      if (!uuid) return fail(uuid.error());
      record.record_id = *uuid;
    }
    records::settle_history_reuse(record, (*persisted)->schedules);
    insert_history_record((*persisted)->history, std::move(record));
  }
  return save_persisted_state(state);
}

}  // namespace roro::state
