#include "state/persisted_state.hpp"

namespace roro::state {

PersistedState default_persisted_state() { return PersistedState{}; }

std::string state_document(const PersistedState &state) { return records::indented_json(state); }

Result<PersistedState> read_state_document(std::string_view text) {
  return records::read_json<PersistedState>(text);
}

}  // namespace roro::state
