#include "state/persisted_state.hpp"

namespace roro::state {
namespace {

// The record reader also takes a record's array form; the state file is an object only.
Status refuse_array_document(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '[') return {};
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < start; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fail("invalid type: sequence, expected struct PersistedState at line " + std::to_string(line) +
              " column " + std::to_string(start - line_start + 1));
}

}  // namespace

PersistedState default_persisted_state() { return PersistedState{}; }

std::string state_document(const PersistedState &state) { return records::indented_json(state); }

Result<PersistedState> read_state_document(std::string_view text) {
  RORO_TRY(refuse_array_document(text));
  return records::read_json<PersistedState>(text);
}

}  // namespace roro::state
