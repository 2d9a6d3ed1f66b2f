/*
 * Reads this machine's name and interface addresses from the operating system and turns addresses
 * into forms other code can use. The interface list is walked once, with each entry either copied
 * into a value of its own or skipped, so nothing returned points into system memory. Choosing the
 * usable IPv4 addresses and printing them work on plain values and make no system calls.
 */
#include "platform/host.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/os_error.hpp"

namespace roro::platform {

namespace {

std::optional<InterfaceAddress> address_of(const ifaddrs &entry) {
  if (entry.ifa_addr == nullptr || entry.ifa_name == nullptr) return std::nullopt;
  InterfaceAddress address;
  // The name and bytes are copied because the list they come from is freed when
  // interface_addresses returns.
  address.interface = entry.ifa_name;
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(entry.ifa_addr);
    address.family = AddressFamily::ipv4;
    // The other twelve bytes keep their zero initial value, so equal IPv4 addresses also compare
    // equal as whole structs.
    std::memcpy(address.bytes.data(), &ipv4->sin_addr, 4);
    return address;
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto *ipv6 = reinterpret_cast<const sockaddr_in6 *>(entry.ifa_addr);
    address.family = AddressFamily::ipv6;
    std::memcpy(address.bytes.data(), &ipv6->sin6_addr, 16);
    return address;
  }
  return std::nullopt;  // link-layer entries carry no IP address
}

}  // namespace

Result<std::string> host_name() {
  // The call is not offered the array's last byte, which stays zero and ends the text even if all
  // the rest is filled.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return fail(last_os_error_text());
  return std::string(name);
}

Result<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(last_os_error_text());
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (auto address = address_of(*entry)) addresses.push_back(std::move(*address));
  }
  return addresses;
}

std::vector<Ipv4Address> usable_local_addresses(const std::vector<InterfaceAddress> &interfaces) {
  std::vector<Ipv4Address> usable;
  for (const auto &entry : interfaces) {
    if (entry.family != AddressFamily::ipv4 || entry.bytes[0] == 127) continue;
    usable.push_back({entry.bytes[0], entry.bytes[1], entry.bytes[2], entry.bytes[3]});
  }
  return usable;
}

std::string dotted(const Ipv4Address &address) {
  return std::to_string(address[0]) + '.' + std::to_string(address[1]) + '.' +
         std::to_string(address[2]) + '.' + std::to_string(address[3]);
}

}  // namespace roro::platform
