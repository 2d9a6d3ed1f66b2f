// Internal to the secure channel; only the pipelined scopes (sessions/pipeline.cpp) include it.
// It lets them spread one stream's crypto over several threads while the transport keeps its
// counters: each message's counter is claimed from the transport in the order of the stream, and
// sealed or opened at exactly that counter on whichever thread has time for it. Nothing outside
// the secure channel picks a counter, so no message is ever sealed twice at one.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "platform/crypto.hpp"
#include "runtime/result.hpp"
#include "sessions/noise.hpp"

namespace roro::sessions {

// One direction's key on a thread of its own, sealing or opening at a counter claimed from the
// transport. Sealing two messages at one counter is its user's fault to avoid.
class MessageCipher {
 public:
  explicit MessageCipher(platform::ChaCha20Poly1305 cipher) : cipher_(std::move(cipher)) {}
  // `message` holds the plaintext followed by 16 spare bytes, and ends up holding the sealed
  // message; "input error" above 65,535 bytes.
  Status seal_in_place(std::uint64_t nonce, std::span<std::uint8_t> message);
  // The same for a plaintext elsewhere: `message` gets it sealed, 16 bytes longer.
  Status seal_into(std::uint64_t nonce, ByteView plaintext, std::span<std::uint8_t> message);
  // NoiseTransport::open_in_place at a claimed counter: the same texts, and a forged message's
  // plaintext is wiped.
  Status open_in_place(std::uint64_t nonce, std::span<std::uint8_t> message);

 private:
  platform::ChaCha20Poly1305 cipher_;
};

// Copies of a transport's two keys and its counters, handed out in order.
class TransportKeys {
 public:
  static Result<MessageCipher> sending(const NoiseTransport &transport);
  static Result<MessageCipher> receiving(const NoiseTransport &transport);
  // The counter of the next message sent (or received), which is then passed.
  static Result<std::uint64_t> claim_send(NoiseTransport &transport);
  static Result<std::uint64_t> claim_receive(NoiseTransport &transport);
  // The counter the next message received uses.
  static std::uint64_t next_receive(const NoiseTransport &transport);
};

}  // namespace roro::sessions
