/*
 * Puts the kind byte in front of a serialized control message, and checks and removes it again
 * before the rest is deserialized.
 */
#include "transfer/protocol/transfer_codec.hpp"

namespace roro::transfer {

std::string encode_control_message(const records::TransferControl& message) {
  std::string payload;
  payload.reserve(128);
  payload.push_back(kControlKind);
  records::serialize_transfer_control(payload, message);
  return payload;
}

Result<records::TransferControl> parse_control_message(std::string_view payload) {
  // Emptiness is tested first because front() on an empty view is undefined.
  if (payload.empty() || payload.front() != kControlKind) {
    return fail("Expected a transfer control message");
  }
  payload.remove_prefix(1);
  return records::deserialize_transfer_control(payload);
}

}  // namespace roro::transfer
