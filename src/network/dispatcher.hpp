// The incoming connection dispatcher: every accepted connection is read for its 4-byte channel
// magic within 3 seconds and handed to the service registered for that channel in one table.
//
// Promises:
// - nothing is written to a connection that sends no magic, a wrong one, or a magic whose
//   service is not registered: those end with "Connection header timed out", the read's own
//   text, or "Unsupported Rorozavari protocol";
// - nothing after the magic is read before the service starts;
// - each service runs under its channel's time limit (schedule 12 s, destinations 30 s, pairing
//   10 s after admission); when the limit passes the service is dropped, which closes the
//   connection, and the limit's text is returned. The transfer service keeps its own limit, 12 s
//   for the sender's handshake, since a transfer itself may run for hours;
// - whatever ends the handling, everything it holds is released, most recent first, and no reply
//   is sent on the way out.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sessions/stream.hpp"

namespace roro::network {

// A channel's service; it owns the connection from here on.
using ChannelService =
    std::function<asio::awaitable<Status>(std::unique_ptr<sessions::ByteStream> stream, sessions::PeerEndpoint peer)>;

inline constexpr std::chrono::seconds kHeaderLimit{3};
inline constexpr std::chrono::seconds kScheduleLimit{12};
inline constexpr std::chrono::seconds kDestinationLimit{30};
inline constexpr std::chrono::seconds kPairingLimit{10};

inline constexpr std::string_view kUnsupportedProtocol = "Unsupported Rorozavari protocol";
inline constexpr std::string_view kNoPairingCode = "Create a fresh pairing code to accept pairing attempts";

// What the pairing channel's admission asks of the shared state and of pairing.
class PairingAdmission {
 public:
  virtual ~PairingAdmission() = default;
  // The open pairing code's expiry in Unix seconds, none when no code is open;
  // "Pairing lock poisoned".
  virtual Result<std::optional<std::int64_t>> open_code_expiry() = 0;
  virtual std::int64_t unix_now() = 0;
  // Counts the attempt of this address: admitted, refused, or a failure text.
  virtual Result<bool> admit_pairing_attempt(std::string_view ip) = 0;
};

// The services behind the channel magics. A channel without a registered service is refused
// like an unknown magic.
class ChannelTable {
 public:
  explicit ChannelTable(runtime::Clock &clock) : clock_(clock) {}

  // The transfer service bounds the sender's handshake itself (transfer/receive/incoming_connection.hpp): a
  // transfer may run for hours, so the table puts no limit around it.
  void serve_transfers(ChannelService serve);     // "KCT1"
  void serve_schedules(ChannelService serve);     // "KCS1"
  void serve_destinations(ChannelService serve);  // "KCD1"
  void serve_pairing(PairingAdmission &admission, ChannelService serve);  // "KCP2"

  const ChannelService *find(std::string_view magic) const;
  runtime::Clock &clock() const { return clock_; }

 private:
  void add(std::string_view magic, ChannelService service);
  runtime::Clock &clock_;
  std::map<std::string, ChannelService, std::less<>> services_;
};

asio::awaitable<Status> dispatch_incoming_connection(std::unique_ptr<sessions::ByteStream> stream,
                                                     sessions::PeerEndpoint peer, const ChannelTable &table);

}  // namespace roro::network
