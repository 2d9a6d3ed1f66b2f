// This device's mDNS/DNS-SD responder and browser, running in-process on a thread of its own.
//
// Promises:
// - only what it is told to announce is announced: no workstation, HINFO, domain or host address
//   records of the computer; the service's own host name gets explicit IPv4 address records (no
//   reverse entries), so it coexists with a system responder;
// - registering again under the same instance replaces the announced TXT properties without
//   withdrawing the service; another instance, host, port or address list replaces the whole
//   announcement;
// - browsing delivers, on a channel, every resolved instance (again whenever its properties
//   change) and every removed one; other browser happenings arrive as OtherBrowseEvent;
// - shutdown() withdraws the announcement (goodbye packets), stops the responder's thread and
//   sets the returned confirmation; it may be awaited from any thread, or not at all.
// Every call is safe from any thread except the responder's own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/host.hpp"
#include "runtime/result.hpp"
#include "runtime/sync.hpp"

namespace roro::network {

inline constexpr std::string_view kServiceType = "_dirirodevuvoro._tcp.local.";

struct ServiceDescription {
  std::string service_type;   // "_x._tcp.local."
  std::string instance_name;  // "Rorozavari-3fa0c9"
  std::string host_name;      // "kestrel-3fa0c912ab34.local."
  std::vector<platform::Ipv4Address> addresses;
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;

  bool operator==(const ServiceDescription &) const = default;
};

// Checks the names and properties against what DNS-SD can carry (labels of 1 to 63 bytes, TXT
// entries of at most 255 bytes, keys of printable ASCII without "=", at least one address).
Result<ServiceDescription> describe_service(ServiceDescription description);

// TXT values as received: none for a key given without "=value"; raw bytes otherwise.
using ReceivedTxt = std::map<std::string, std::optional<std::string>>;

struct ResolvedService {
  std::string full_name;  // instance, service type and domain, escaped as DNS-SD writes them
  std::uint16_t port = 0;
  std::vector<platform::Ipv4Address> addresses;
  ReceivedTxt txt;
};

struct RemovedService {
  std::string service_type;
  std::string full_name;
};

struct OtherBrowseEvent {};

using BrowseEvent = std::variant<ResolvedService, RemovedService, OtherBrowseEvent>;

// A TXT value read as text: none when the key is absent; empty when it has no value or its value
// is not valid UTF-8.
std::optional<std::string> txt_text(const ReceivedTxt &txt, const std::string &key);

// What the network service keeps of the responder once browsing runs: re-announcing and the end.
class ServiceAnnouncer {
 public:
  virtual ~ServiceAnnouncer() = default;
  virtual Status register_service(const ServiceDescription &description) = 0;
  // None when a shutdown was already requested.
  virtual std::optional<runtime::OneShotReceiver<bool>> shutdown() = 0;
};

class MdnsResponder final : public ServiceAnnouncer {
 public:
  static Result<std::unique_ptr<MdnsResponder>> create();
  ~MdnsResponder() override;  // shuts down and waits, unless shutdown() was called
  MdnsResponder(const MdnsResponder &) = delete;
  MdnsResponder &operator=(const MdnsResponder &) = delete;

  Status register_service(const ServiceDescription &description) override;
  Result<runtime::Channel<BrowseEvent>> browse(std::string_view service_type);
  std::optional<runtime::OneShotReceiver<bool>> shutdown() override;

  struct Core;

 private:
  explicit MdnsResponder(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace roro::network
