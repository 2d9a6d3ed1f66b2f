// What the handshake greetings and the pairing answer say, as far as the messages fix it: the
// address a side keeps for a peer that greeted it, and the responder's answer to a pairing claim.
#pragma once

#include <string>
#include <string_view>

#include "records/peer_records.hpp"

namespace roro::sessions {

// "{ip}:{listen_port}": the IP of the connection's remote end in its usual text form (an IPv6
// address without brackets), never an address the greeting claims, and the greeting's port.
std::string greeting_address(std::string_view remote_ip, const records::DeviceHello& greeting);

// The pairing responder's answer; a refused claim is answered too, with the responder's own
// greeting in both cases.
records::PairResponse pair_response(bool accepted, records::DeviceHello own_greeting);

}  // namespace roro::sessions
