// The changes other parts of the program make to the persisted lists: paired devices (store,
// configure, enable or disable, remove), the retention of the schedule list, suspending incoming
// rows when sharing ends and the one-time rewrite of incoming ids into their scoped form. The
// activity history has its own writer, state/history_writer.hpp.
//
// Every operation that takes the state changes it under the State lock, releases it, saves and
// returns the save's result; none emits an event. A refusal changes and saves nothing.
// Disabling, reconfiguring or removing a device raises the connection-disabled flag of each of its
// live transfer connections; if that cannot be done (a poisoned session registry) the change is
// still kept and saved, and the operation fails with "Session lock poisoned" so that the caller
// never believes the device's transfers were stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/paired_device.hpp"
#include "records/policies.hpp"
#include "runtime/result.hpp"
#include "state/persisted_state.hpp"

namespace roro::state {

class KestrelState;

inline constexpr std::size_t kFinishedScheduleWindow = 500;
inline constexpr std::size_t kIncomingRowsPerDevice = 64;
inline constexpr std::string_view kDefaultReceiveFolderId = "default";

Status remove_paired_device(KestrelState &state, std::string_view device_id);
Status update_device_connection(KestrelState &state, std::string_view device_id,
                                records::ConnectionMode mode, records::IncomingPolicy policy,
                                std::optional<std::string> receive_folder_id, bool allow_folder_access);
Status update_device_enabled(KestrelState &state, std::string_view device_id, bool enabled);
Status store_paired_device(KestrelState &state, records::PairedDevice device);
Status ensure_incoming_ids_scoped(KestrelState &state);
// When sharing ends, incoming rows still receiving become waiting ones with the sharing-off
// sentence; the state is saved whether or not a row changed.
Status suspend_incoming_schedules(KestrelState &state);

// On a document the caller holds for writing (or has not shared yet); they take no lock.
void prune_schedules(PersistedState &state);
Status scope_incoming_ids(PersistedState &state);

// Whole Unix seconds of the wall clock; 0 before 1970.
std::int64_t unix_now_secs();
std::int64_t unix_seconds_at(std::chrono::system_clock::time_point wall);

}  // namespace roro::state
