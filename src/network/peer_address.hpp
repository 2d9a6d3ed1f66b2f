// Where to dial a paired device, and remembering where it was reached.
//
// Promises:
// - resolve_peer_address gives the address discovery saw for the device in this sharing session,
//   else (also when that list's lock is poisoned) the device's stored address; it never fails;
// - record_peer_address stores the address and the time last seen for the paired device with
//   that id (an unknown id changes nothing and succeeds) and saves the state only when the
//   address changed; a failed save is returned and the change stays in memory;
// - no lock is held across the save or any wait.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/paired_device.hpp"
#include "runtime/result.hpp"

namespace roro::network {

// The parts of the shared state the address rules touch.
class PeerAddressBook {
 public:
  virtual ~PeerAddressBook() = default;
  // The nearby address of the device, under the "Device list" read lock; none when the device is
  // not nearby or the lock is poisoned.
  virtual std::optional<std::string> nearby_address(std::string_view device_id) = 0;
  // Runs `change` on the paired devices under the "State" write lock; "State lock poisoned".
  virtual Status change_paired_devices(const std::function<void(std::vector<records::PairedDevice> &)> &change) = 0;
  // Saves the persisted state; the caller holds no lock.
  virtual Status save() = 0;
  virtual std::int64_t unix_now() = 0;
};

std::string resolve_peer_address(PeerAddressBook &book, const records::PairedDevice &device);
Status record_peer_address(PeerAddressBook &book, std::string_view device_id, std::string_view address);

}  // namespace roro::network
