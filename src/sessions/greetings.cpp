/*
 * Assembles two handshake values: text joining an IP string and the greeting's listening port, and
 * a response whose message follows the accepted flag and which takes over the greeting passed in.
 */
#include "sessions/greetings.hpp"

#include <utility>

namespace roro::sessions {

std::string greeting_address(std::string_view remote_ip, const records::DeviceHello& greeting) {
  std::string address(remote_ip);
  address += ':';
  address += std::to_string(greeting.listen_port);
  return address;
}

records::PairResponse pair_response(bool accepted, records::DeviceHello own_greeting) {
  return {accepted,
          accepted ? "Pairing code accepted; compare the verification code on both devices"
                   : "That pairing code is invalid or expired",
          std::move(own_greeting)};
}

}  // namespace roro::sessions
