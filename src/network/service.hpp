// Turning network sharing on and off, and the network service task of each sharing session.
//
// Turning sharing on binds a TCP listener on every IPv4 address with a port the system chooses,
// starts the session, announces this device and starts discovery, then spawns the service task.
// The task accepts connections (at most 32 live and at most 8 of them from one remote address,
// each in its own guarded task; any other is closed at once without a reply), ticks once a second
// to notice the end of its session, keeps the announcement in step with the open pairing code and
// with the paired devices (their tags), and ends the session when the usable IPv4 addresses change. When its session ends it takes the
// whole presence down in a fixed order: listener, connections, announcement and discovery thread,
// then the listen port, keep-awake, nearby devices, pairing code, discovery session id and pending
// pairings, running incoming schedules, and last "network-status-changed" followed by
// "devices-changed".
//
// Promises:
// - two calls of set_network_sharing never overlap; turning off (or restarting) returns only
//   after the previous session's task has finished its end sequence;
// - after a session ends nothing of it is left: no listener, connection, announcement, nearby
//   device or open pairing code.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "network/discovery.hpp"
#include "network/dispatcher.hpp"
#include "network/pairing.hpp"
#include "records/reports.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "safety/sharing.hpp"
#include "sessions/stream.hpp"

namespace roro::network {

inline constexpr std::size_t kMaxLiveConnections = 32;
// One host on the network cannot take every slot and lock the paired devices out.
inline constexpr std::size_t kMaxConnectionsPerAddress = 8;

// The parts of the shared state that network presence keeps (state/presence.hpp); none of it is
// saved. Tests may build one alone.
using state::NetworkPresence;

inline PairingContext pairing_context(NetworkPresence &presence, PresenceHost &host) {
  return {host, presence.sharing, presence.discovery, presence.pairing};
}

// Hands an accepted connection to the service of its channel (the incoming-connection dispatcher).
class IncomingConnections {
 public:
  virtual ~IncomingConnections() = default;
  virtual asio::awaitable<Status> dispatch(std::unique_ptr<sessions::ByteStream> stream,
                                           sessions::PeerEndpoint peer) = 0;
};

// The program's connections: each goes to the dispatcher with its table of channel services.
class DispatchByChannel final : public IncomingConnections {
 public:
  explicit DispatchByChannel(const ChannelTable &table) : table_(table) {}
  asio::awaitable<Status> dispatch(std::unique_ptr<sessions::ByteStream> stream, sessions::PeerEndpoint peer) override {
    return dispatch_incoming_connection(std::move(stream), std::move(peer), table_);
  }

 private:
  const ChannelTable &table_;
};

using DiscoveryStarter = std::function<Result<DiscoverySession>(
    PresenceHost &, safety::NetworkSharingState &, DiscoveryParts &, std::uint16_t listen_port, std::uint64_t revision)>;

// Everything the sharing switch and its service task work with.
struct SharingServices {
  runtime::Runtime &runtime;
  NetworkPresence &presence;
  PresenceHost &host;
  IncomingConnections &connections;
  // The program announces over mDNS; tests substitute their own presence.
  DiscoveryStarter start_discovery = start_discovery_session;
};

// Turns sharing on for 60, 240 or 480 minutes, or off; the status afterwards, or why not.
asio::awaitable<Result<safety::SharingSession>> set_network_sharing(SharingServices services, bool enabled,
                                                                    std::uint16_t minutes);

}  // namespace roro::network
