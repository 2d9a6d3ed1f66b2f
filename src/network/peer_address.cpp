/*
 * Picks the address to dial for a paired device and writes back a given one, reaching shared state
 * only through the PeerAddressBook.
 */
#include "network/peer_address.hpp"

#include <algorithm>

namespace roro::network {

std::string resolve_peer_address(PeerAddressBook &book, const records::PairedDevice &device) {
  if (auto nearby = book.nearby_address(device.id)) return std::move(*nearby);
  return device.address;
}

Status record_peer_address(PeerAddressBook &book, std::string_view device_id, std::string_view address) {
  const std::int64_t now = std::max<std::int64_t>(0, book.unix_now());
  bool changed = false;
  RORO_TRY(book.change_paired_devices([&](std::vector<records::PairedDevice> &devices) {
    auto device = std::find_if(devices.begin(), devices.end(), [&](const auto &d) { return d.id == device_id; });
    if (device == devices.end()) return;
    // Compared before the old address is overwritten. The same address again still refreshes
    // last_seen in memory, but causes no save.
    changed = device->address != address;
    device->address = std::string(address);
    device->last_seen = now;
  }));
  if (!changed) return {};
  return book.save();
}

}  // namespace roro::network
