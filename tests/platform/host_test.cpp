/*
 * Checks the host's name and addresses in two ways. The HostAddresses tests feed hand-made lists
 * to the filter and the formatter, so they do not depend on the machine. The IntegrationHost tests
 * ask the running system and compare with what the kernel's own files and the ip command report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.hpp"

using namespace roro::platform;

namespace {

// Fills the first four bytes of the address and leaves the rest zero.
InterfaceAddress ipv4(const char *interface, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                      std::uint8_t d) {
  return {interface, AddressFamily::ipv4, {a, b, c, d}};
}

InterfaceAddress ipv6(const char *interface, std::array<std::uint8_t, 16> bytes) {
  return {interface, AddressFamily::ipv6, bytes};
}

// Two lower-case digits per byte without colons, the form the kernel's IPv6 table uses; the third
// character of the buffer holds the closing null.
std::string hex(const std::array<std::uint8_t, 16> &bytes) {
  std::string text;
  char digits[3];
  for (auto byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

std::vector<std::string> dotted_all(const std::vector<Ipv4Address> &addresses) {
  std::vector<std::string> texts;
  for (const auto &address : addresses) texts.push_back(dotted(address));
  return texts;
}

}  // namespace

TEST(HostAddresses, UsableLocalAddressesKeepNonLoopbackIpv4InOrder) {
  const std::array<std::uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<std::uint8_t, 16> link_local6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                    0,    0,    0, 0, 0, 0, 0, 1};
  const std::array<std::uint8_t, 16> mapped6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9};
  const std::vector<std::pair<std::vector<InterfaceAddress>, std::vector<std::string>>> cases = {
      {{}, {}},
      {{ipv4("lo", 127, 0, 0, 1), ipv4("eth0", 10, 0, 0, 5), ipv6("eth0", link_local6),
        ipv4("wlan0", 10, 0, 0, 5)},
       {"10.0.0.5", "10.0.0.5"}},
      {{ipv4("eth0", 192, 168, 1, 20), ipv4("eth1", 10, 1, 2, 3)}, {"192.168.1.20", "10.1.2.3"}},
      {{ipv4("lo", 127, 255, 255, 254), ipv4("lo", 127, 0, 1, 1)}, {}},
      {{ipv4("a", 126, 255, 255, 255), ipv4("b", 128, 0, 0, 1), ipv4("c", 0, 0, 0, 0)},
       {"126.255.255.255", "128.0.0.1", "0.0.0.0"}},
      {{ipv6("lo", loopback6), ipv6("eth0", mapped6)}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(dotted_all(usable_local_addresses(cases[i].first)), cases[i].second);
  }
}

TEST(HostAddresses, DottedText) {
  EXPECT_EQ(dotted({10, 0, 0, 5}), "10.0.0.5");
  EXPECT_EQ(dotted({255, 255, 255, 255}), "255.255.255.255");
  EXPECT_EQ(dotted({0, 0, 0, 0}), "0.0.0.0");
}

TEST(IntegrationHost, HostNameIsTheKernelsName) {
  std::string expected;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), expected);
  auto name = host_name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, expected);
}

// Compared with what iproute2 reports for this network namespace.
TEST(IntegrationHost, InterfaceAddressesMatchTheSystemList) {
  // Without the ip command the listing is empty and the test is skipped further down; pclose runs
  // on every way out.
  std::unique_ptr<FILE, int (*)(FILE *)> listing(
      ::popen("ip -o -4 addr show 2>/dev/null | awk '{print $2, $4}'", "r"), &::pclose);
  ASSERT_TRUE(listing);
  std::vector<std::string> expected;
  char line[256];
  while (std::fgets(line, sizeof line, listing.get()) != nullptr) {
    std::string entry(line);
    entry = entry.substr(0, entry.find('/'));
    expected.push_back(entry);
  }
  if (expected.empty()) GTEST_SKIP() << "iproute2 lists no IPv4 addresses here";

  auto addresses = interface_addresses();
  ASSERT_TRUE(addresses) << addresses.error();
  std::vector<std::string> listed, listed6;
  for (const auto &address : *addresses) {
    if (address.family == AddressFamily::ipv6) {
      listed6.push_back(address.interface + " " + hex(address.bytes));
      continue;
    }
    listed.push_back(address.interface + " " +
                     dotted({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]}));
  }
  // Sorting makes the order irrelevant, but a missing or repeated address still fails.
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);

  // The kernel's own IPv6 table: address in hex, then index, prefix, scope, flags and name.
  std::vector<std::string> expected6;
  std::ifstream table("/proc/net/if_inet6");
  std::string address, index, prefix, scope, flags, name;
  // Name and address are put in the same order as in listed6. If the table cannot be opened, the
  // loop does not run and no IPv6 address may be listed.
  while (table >> address >> index >> prefix >> scope >> flags >> name) {
    expected6.push_back(name + " " + address);
  }
  std::sort(expected6.begin(), expected6.end());
  std::sort(listed6.begin(), listed6.end());
  EXPECT_EQ(listed6, expected6);
}
