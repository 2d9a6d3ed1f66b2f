// What the state tests share: a throw-away folder, a state with every list filled, a state loaded
// against a credential store in memory, and a way to poison one lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/credentials.hpp"
#include "runtime/guarded.hpp"
#include "state/kestrel_state.hpp"
#include "state/load.hpp"
#include "state/persisted_state.hpp"
#include "support/poisoned.hpp"
#include "support/temp_folder.hpp"

namespace state_test {

namespace fs = std::filesystem;
using namespace roro;
using namespace roro::state;

using TempFolder = roro_test::TempFolder;

inline std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using roro_test::poison;

// Every list and set filled, every optional once present and once absent.
PersistedState full_state();

records::PairedDevice paired_device(const std::string &id, const std::string &public_key = "");
records::ScheduledTransfer schedule_row(const std::string &id, const std::string &status,
                                        const std::string &direction = "Outgoing",
                                        std::optional<std::string> peer = std::nullopt);

struct LoadedState {
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<KestrelState> state;
};

StateServices memory_services(std::shared_ptr<platform::MemoryCredentialStore> store);

// Loads (first start unless a state file is there) from `folder` with a store in memory, on the
// real clock unless `clock` is given.
LoadedState load_in(const fs::path &folder,
                    std::shared_ptr<platform::MemoryCredentialStore> store = nullptr,
                    runtime::Clock *clock = nullptr);

PersistedState snapshot(KestrelState &state);

}  // namespace state_test
