// What the approval tests share: a shared state loaded in a throw-away folder against a key
// store in memory, an event sink that keeps what it is sent, and a way to poison a lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/events.hpp"
#include "platform/credentials.hpp"
#include "state/kestrel_state.hpp"
#include "state/load.hpp"
#include "state/persisted_state.hpp"
#include "support/poisoned.hpp"
#include "support/recording_events.hpp"
#include "support/temp_folder.hpp"

namespace approvals_test {

namespace fs = std::filesystem;

using TempFolder = roro_test::TempFolder;

using roro_test::RecordingEvents;
using roro_test::SentEvent;

inline std::shared_ptr<roro::state::KestrelState> load_state(const fs::path &folder) {
  roro::state::StateServices services;
  services.credentials = std::make_shared<roro::platform::MemoryCredentialStore>();
  services.host_name = [] { return roro::Result<std::string>(std::string("test-host")); };
  auto state = roro::state::load_kestrel_state(folder, folder / "Received", std::move(services));
  if (!state) throw std::runtime_error(state.error());
  return *state;
}

// The document as it is on disk now.
inline roro::state::PersistedState saved_state(const fs::path &folder) {
  std::ifstream in(folder / "state.json", std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto document = roro::state::read_state_document(text);
  if (!document) throw std::runtime_error(document.error());
  return *document;
}

template <class F>
void change(roro::state::KestrelState &state, F &&edit) {
  auto lists = state.persisted.lock();
  ASSERT_TRUE(lists.ok());
  edit(**lists);
}

inline roro::state::PersistedState snapshot(roro::state::KestrelState &state) {
  auto lists = state.persisted.read();
  if (!lists) throw std::runtime_error(lists.error());
  return **lists;
}

using roro_test::poison;

}  // namespace approvals_test
