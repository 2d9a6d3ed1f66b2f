/*
 * Copies the figures a transfer reached into its schedule row, then hands the whole state to the
 * save, which takes the State lock again for itself.
 */
#include "state/schedule_progress.hpp"

#include "state/kestrel_state.hpp"
#include "state/state_file.hpp"

namespace roro::state {

Status save_schedule_progress(KestrelState &state, std::string_view row_id, std::uint64_t bytes,
                              std::uint64_t files) {
  auto matched = state.persisted.with_write([&](PersistedState &persisted) {
    for (auto &row : persisted.schedules) {
      if (row.id != row_id) continue;
      records::record_progress(row, bytes, files);
      return true;
    }
    return false;
  });
  if (!matched) return std::move(matched).take_error();
  // Without a match the save is skipped, and so is its wake-up signal.
  if (!*matched) return {};
  return save_persisted_state(state);
}

}  // namespace roro::state
