// What the scheduler tests share: devices with a real shared state in a throw-away folder (state
// file, keyring in memory, the test clock), an event sink that keeps what it is sent, rows to put
// in the schedule list, and ways to read the state file back, poison a lock and make saves fail.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/shared_state_access.hpp"
#include "platform/credentials.hpp"
#include "records/status.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"
#include "sessions/secure_session.hpp"
#include "state/kestrel_state.hpp"
#include "state/load.hpp"
#include "state/persisted_state.hpp"
#include "support/poisoned.hpp"
#include "support/recording_events.hpp"
#include "support/temp_folder.hpp"

namespace scheduler_test {

namespace fs = std::filesystem;
using roro::records::PairedDevice;
using roro::records::ScheduledTransfer;
using roro::state::KestrelState;
using roro::state::PersistedState;

using roro_test::RecordingEvents;
using roro_test::SentEvent;

// 2026-01-01T00:00:00Z, where the test clock starts.
inline constexpr std::int64_t kStart = 1767225600;

// One device: its folder, its shared state (loaded as the program loads it) and its events.
struct Device {
  Device(std::string name, roro::runtime::Clock &clock) : name(std::move(name)), clock(&clock) { load(); }

  // Loads the state file again, as a restart of the program does.
  void load() {
    roro::state::StateServices services;
    services.credentials = keys;
    services.host_name = [host = name] { return roro::Result<std::string>(host); };
    services.clock = clock;
    auto loaded = roro::state::load_kestrel_state(folder.path(), folder.path() / "Received", services);
    if (!loaded) throw std::runtime_error(loaded.error());
    state = *loaded;
  }

  std::string id() const { return snapshot().device_id; }
  PersistedState snapshot() const {
    auto lists = state->persisted.read();
    if (!lists) throw std::runtime_error(lists.error());
    return **lists;
  }
  // The document as the state file holds it now.
  PersistedState saved() const {
    std::ifstream in(state->state_path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto document = roro::state::read_state_document(text);
    if (!document) throw std::runtime_error(document.error());
    return *document;
  }
  template <class F>
  void change(F &&edit) {
    auto lists = state->persisted.lock();
    if (!lists) throw std::runtime_error(lists.error());
    edit(**lists);
  }
  // This device as the other side pins it.
  PairedDevice as_paired(std::string address = "127.0.0.1:1") const {
    roro::network::KestrelSessionState sessions(state, *clock);
    auto identity = sessions.require_device_identity();
    if (!identity) throw std::runtime_error(identity.error());
    PairedDevice device;
    device.id = identity->device_id;
    device.display_name = identity->display_name;
    device.os = "linux";
    device.public_key = roro::sessions::pinned_key_text(identity->public_key);
    device.address = std::move(address);
    return device;
  }
  // A folder stands where the state file was, so every save from now on fails.
  void break_saves() {
    fs::remove(state->state_path);
    fs::create_directories(state->state_path / "blocker");
  }

  std::string name;
  roro::runtime::Clock *clock;
  roro_test::TempFolder folder;
  std::shared_ptr<roro::platform::MemoryCredentialStore> keys = std::make_shared<roro::platform::MemoryCredentialStore>();
  std::shared_ptr<KestrelState> state;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

// An outgoing network row to `peer`, waiting and due at the start.
inline ScheduledTransfer outgoing_row(std::string id, std::string status, std::optional<std::string> peer) {
  ScheduledTransfer row;
  row.id = std::move(id);
  row.direction = std::string(roro::records::kOutgoing);
  row.kind = std::string(roro::records::kKindScheduled);
  row.status = std::move(status);
  row.detail = "Ready to run at the scheduled time";
  row.peer_id = peer;
  row.peer_name = peer ? "Desk" : "Backup";
  row.destination_name = peer ? "Desk" : "Backup";
  if (!peer) row.destination = "/srv/backup";
  row.paths = {"/home/me/Photos", "/home/me/Notes"};
  row.source_name = "2 selected items";
  row.file_count = 4;
  row.total_bytes = 4000;
  row.due_at = kStart;
  row.created_at = kStart - 60;
  row.next_attempt_at = kStart;
  return row;
}

inline const ScheduledTransfer *row_of(const PersistedState &lists, const std::string &id) {
  for (const auto &row : lists.schedules)
    if (row.id == id) return &row;
  return nullptr;
}

using roro_test::poison;

}  // namespace scheduler_test
