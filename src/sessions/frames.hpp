// The framing of every connection between two devices, after its 4-byte channel magic:
// frames of a big-endian u32 length and that many payload bytes, and the encrypted message,
// which is one Noise transport message in one frame.
//
// Promises:
// - a frame carries 0 to 1,048,576 bytes; a longer one is refused by the reader as soon as its
//   length is known (nothing of its payload is read or allocated) and by the writer before it
//   writes anything, both with "Protocol frame is too large";
// - the stream ending or failing is the retryable marker followed by the I/O text ("unexpected
//   end of file" inside the length, "early eof" inside the payload, "write zero");
// - Noise failures ("input error", "decrypt error") carry no marker; a plaintext above 65,519
//   bytes is refused before anything is written;
// - any failure, and any call abandoned part-way, leaves the connection's framing lost: the
//   caller ends the connection.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/crypto.hpp"
#include "runtime/result.hpp"
#include "sessions/noise.hpp"
#include "sessions/stream.hpp"

namespace roro::sessions {

inline constexpr std::size_t kMaxFramePayload = 1048576;
inline constexpr std::string_view kFrameTooLarge = "Protocol frame is too large";

// The first 4 bytes of every connection, naming its channel.
inline constexpr std::string_view kTransferMagic = "KCT1";
inline constexpr std::string_view kPairingMagic = "KCP2";
inline constexpr std::string_view kScheduleMagic = "KCS1";
inline constexpr std::string_view kDestinationMagic = "KCD1";

// The 4 bytes in front of a frame of `length` bytes.
std::array<std::uint8_t, 4> frame_length_prefix(std::uint32_t length);

asio::awaitable<Result<Bytes>> read_frame(ByteStream &stream);
// read_frame into room of the caller's: once the length is known and allowed, `room_for(length)`
// gives exactly that many bytes to read the payload into. The frame's length, or read_frame's
// failure.
asio::awaitable<Result<std::size_t>> read_frame_into(
    ByteStream &stream, const std::function<std::span<std::uint8_t>(std::size_t)> &room_for);
asio::awaitable<Status> write_frame(ByteStream &stream, ByteView payload);

asio::awaitable<Result<Bytes>> recv_encrypted(ByteStream &stream, NoiseTransport &transport);
asio::awaitable<Status> send_encrypted(ByteStream &stream, NoiseTransport &transport, ByteView plaintext);

// Reads exactly `into.size()` bytes. A close before that is `early_end_text`; nothing is marked.
asio::awaitable<Status> read_exact(ByteStream &stream, std::span<std::uint8_t> into, std::string_view early_end_text);
// Writes all of `from`; a stream that takes nothing gives "write zero". Nothing is marked.
asio::awaitable<Status> write_all(ByteStream &stream, ByteView from);

inline Bytes bytes_to_vec(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }
// A message's bytes read as text (JSON bodies, greetings).
inline std::string_view text_of(ByteView payload) {
  return {reinterpret_cast<const char *>(payload.data()), payload.size()};
}

}  // namespace roro::sessions
