// How a message travels inside one decrypted frame of the transfer channel: a kind byte, then
// either one control message as compact JSON ("J") or file data ("D"). One frame never holds two
// control messages. The destination and schedule channels carry bare JSON with no kind byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/wire_transfer.hpp"
#include "runtime/result.hpp"

namespace roro::transfer {

// The one transfer protocol version this program writes, in Auth and in the offer; a receiver refuses an offer of
// an older one.
inline constexpr std::uint16_t kProtocolVersion = 13;

inline constexpr char kControlKind = 'J';
inline constexpr char kFileDataKind = 'D';

// The whole plaintext of a control frame: "J" and the message's compact JSON. Never fails.
std::string encode_control_message(const records::TransferControl& message);

// Reads one control frame. A payload that is empty or does not start with "J" (file data
// included) fails with "Expected a transfer control message"; otherwise the rest must hold
// exactly one message, else the reader's sentence is returned unchanged.
Result<records::TransferControl> parse_control_message(std::string_view payload);

}  // namespace roro::transfer
