// Replacing this device's identity and naming the device.
//
// Promises:
// - A reset gives the device a new id and key pair and forgets every pairing with the work tied to
//   it: paired devices, schedules, incoming requests and cancellation records, and the device ids
//   in approved folders' access lists and among the NAS receivers (so a device paired again later
//   starts without folder access). History, settings, the receive folder, NAS folders and the
//   approved folders themselves stay.
// - The new private key is in the credential store before anything else changes; the old entry
//   is removed only after the new state is saved.
// - When the save fails, both operations put back exactly what they changed and nothing else, so
//   changes other writers made in the meantime survive; a reset also removes the unused new key.
#pragma once

#include <string_view>

#include "runtime/result.hpp"
#include "state/identity.hpp"

namespace roro::state {

class KestrelState;

Result<DeviceIdentity> reset_identity_and_pairings(KestrelState &state, std::string_view confirmation);

// Stores the normalised name (words joined by one space, 1 to 48 characters) and answers with
// `require_device_identity`: while the identity is unusable the name is kept but its sentence is
// returned.
Result<DeviceIdentity> store_device_name(KestrelState &state, std::string_view requested);

// The name as it would be stored: Unicode White_Space runs become one space, none at the ends.
std::string normalize_device_name(std::string_view requested);

}  // namespace roro::state
