// This computer's name and the network addresses it can be reached on.
//
// usable_local_addresses is a pure function over an interface list, so callers can test what they
// do with it; interface_addresses reads the real list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace roro::platform {

using Ipv4Address = std::array<std::uint8_t, 4>;  // in network order: {10, 0, 0, 5}

enum class AddressFamily { ipv4, ipv6 };

// One address of one network interface, as the system lists it.
struct InterfaceAddress {
  std::string interface;  // for example "eth0"
  AddressFamily family = AddressFamily::ipv4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four

  bool operator==(const InterfaceAddress &) const = default;
};

Result<std::string> host_name();

// Every IPv4 and IPv6 address of every interface, in the system's interface order.
Result<std::vector<InterfaceAddress>> interface_addresses();

// The IPv4 addresses outside 127.0.0.0/8, in list order, repeats kept; IPv6 never contributes.
std::vector<Ipv4Address> usable_local_addresses(const std::vector<InterfaceAddress> &interfaces);

// "10.0.0.5".
std::string dotted(const Ipv4Address &address);

}  // namespace roro::platform
