// The program's network side, built once at setup over the shared state: the one task runtime
// that the network service and every asynchronous network command run on, network presence over
// the shared state, and the table of channel services that incoming connections are dispatched
// by. Only pairing and destinations are served; transfers and schedules have no service yet and
// are refused like unknown channels.
//
// Destroying it first ends a sharing session that is still on and waits for its service task, so
// no listener, connection or discovery thread outlives what it works on.
#pragma once

#include <memory>

#include "approvals/destination_desk.hpp"
#include "desktop/event_sink.hpp"
#include "network/pairing_exchange.hpp"
#include "network/service.hpp"
#include "network/shared_state_access.hpp"
#include "power/keep_awake.hpp"
#include "runtime/tasks.hpp"
#include "state/kestrel_state.hpp"

namespace roro::desktop {

struct NetworkOptions {
  // The program announces over mDNS; tests substitute a presence of their own.
  network::DiscoveryStarter start_discovery = network::start_discovery_session;
  unsigned workers = 0;  // task threads; 0 takes one per processor
};

class ProgramNetwork {
 public:
  ProgramNetwork(std::shared_ptr<state::KestrelState> state, std::shared_ptr<EventSink> events,
                 std::shared_ptr<power::KeepAwake> keep_awake, NetworkOptions options = {});
  ~ProgramNetwork();
  ProgramNetwork(const ProgramNetwork &) = delete;
  ProgramNetwork &operator=(const ProgramNetwork &) = delete;

  runtime::Runtime &runtime() { return runtime_; }
  network::SharingServices sharing_services();
  network::PairingContext pairing_context() { return host_.pairing_context(); }
  sessions::SessionState &sessions() { return host_.sessions(); }

 private:
  std::shared_ptr<state::KestrelState> state_;
  network::KestrelPresenceHost host_;
  approvals::KestrelDestinationDesk desk_;
  network::OpenCodeAdmission admission_;
  network::ChannelTable channels_;
  network::DispatchByChannel connections_;
  network::DiscoveryStarter start_discovery_;
  // Declared last so that it stops first: no task outlives the parts above.
  runtime::Runtime runtime_;
};

}  // namespace roro::desktop
