/*
 * Moves length-prefixed frames over a byte stream and, one layer up, seals and opens Noise
 * messages that each fill one frame. Receiving runs from read_exact through read_frame_into and
 * read_frame to decryption in the same buffer; sending encrypts first and then writes prefix and
 * payload together. Because frames follow each other without separators, and Noise counts messages
 * in order, a stream needs one reader and one writer at a time.
 */
#include "sessions/frames.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "runtime/failure_marks.hpp"

namespace roro::sessions {
namespace {

// Which text appears shows where the stream ended. A close between two frames also gives this one,
// as the reader is then waiting for the next length.
constexpr std::string_view kLengthCut = "unexpected end of file";
constexpr std::string_view kPayloadCut = "early eof";

// Meant for stream failures only. The size refusals bypass it, so they do not look retryable.
Error marked(const std::string &io_text) { return fail(retryable_error(io_text)); }

std::uint32_t from_big_endian(const std::array<std::uint8_t, 4> &bytes) {
  // Each byte is widened before its shift, which keeps a high first byte out of a signed int's
  // sign bit. The bytes 00 01 00 02 give 65,538.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Writes all of `first` and then all of `second`, gathered where the stream can.
asio::awaitable<Status> write_both(ByteStream &stream, ByteView first, ByteView second) {
  while (!first.empty() || !second.empty()) {
    auto put = co_await stream.write_gathered(first, second);
    if (!put) co_return std::move(put).take_error();
    if (*put == 0) co_return fail("write zero");
    // A short write may end inside either part. With a 4-byte prefix, a 10-byte payload and 7
    // bytes taken, the prefix is used up, the payload advances by 3, and 7 bytes remain for the
    // next turn.
    const std::size_t from_first = std::min(*put, first.size());
    first = first.subspan(from_first);
    second = second.subspan(*put - from_first);
  }
  co_return Status{};
}

}  // namespace

std::array<std::uint8_t, 4> frame_length_prefix(std::uint32_t length) {
  // The casts keep the low 8 bits of each shift, so 65,538 becomes 00 01 00 02.
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

asio::awaitable<Status> read_exact(ByteStream &stream, std::span<std::uint8_t> into, std::string_view early_end_text) {
  std::size_t done = 0;
  // An empty `into` succeeds without touching the stream, which is how a zero-length payload is
  // read.
  while (done < into.size()) {
    auto got = co_await stream.read_some(into.subspan(done));
    if (!got) co_return std::move(got).take_error();
    if (*got == 0) co_return fail(std::string(early_end_text));
    done += *got;
  }
  co_return Status{};
}

asio::awaitable<Status> write_all(ByteStream &stream, ByteView from) {
  std::size_t done = 0;
  while (done < from.size()) {
    auto put = co_await stream.write_some(from.subspan(done));
    if (!put) co_return std::move(put).take_error();
    // Without this a stream that takes nothing would keep the loop running forever.
    if (*put == 0) co_return fail("write zero");
    done += *put;
  }
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> read_frame_into(
    ByteStream &stream, const std::function<std::span<std::uint8_t>(std::size_t)> &room_for) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto status = co_await read_exact(stream, prefix, kLengthCut); !status) co_return marked(status.error());
  const std::uint32_t length = from_big_endian(prefix);
  if (length > kMaxFramePayload) co_return fail(std::string(kFrameTooLarge));
  // The size of the returned span decides how much is read. A span of another size than `length`
  // would leave the next read starting in the wrong place.
  if (auto status = co_await read_exact(stream, room_for(length), kPayloadCut); !status)
    co_return marked(status.error());
  co_return std::size_t{length};
}

asio::awaitable<Result<Bytes>> read_frame(ByteStream &stream) {
  Bytes payload;
  // The span stays valid because `payload` lives in the coroutine across the waits and is not
  // resized again.
  const std::function<std::span<std::uint8_t>(std::size_t)> room_for = [&](std::size_t length) {
    payload.resize(length);
    return std::span<std::uint8_t>(payload);
  };
  auto read = co_await read_frame_into(stream, room_for);
  if (!read) co_return std::move(read).take_error();
  co_return payload;
}

asio::awaitable<Status> write_frame(ByteStream &stream, ByteView payload) {
  // Checked before the cast below, so narrowing the size to 32 bits loses nothing.
  if (payload.size() > kMaxFramePayload) co_return fail(std::string(kFrameTooLarge));
  const auto prefix = frame_length_prefix(static_cast<std::uint32_t>(payload.size()));
  if (auto status = co_await write_both(stream, prefix, payload); !status) co_return marked(status.error());
  co_return Status{};
}

asio::awaitable<Result<Bytes>> recv_encrypted(ByteStream &stream, NoiseTransport &transport) {
  auto frame = co_await read_frame(stream);
  if (!frame) co_return std::move(frame).take_error();
  // The frame's own buffer becomes the plaintext: no second buffer, no second pass over it.
  if (auto opened = transport.decrypt_in_place(*frame); !opened) co_return std::move(opened).take_error();
  // The frame sits inside the result object, so it needs an explicit move to avoid a copy.
  co_return std::move(*frame);
}

asio::awaitable<Status> send_encrypted(ByteStream &stream, NoiseTransport &transport, ByteView plaintext) {
  // The limit leaves room for the tag: 65,519 plus 16 bytes is 65,535, the largest Noise message.
  if (plaintext.size() > kNoiseMaxPlaintext) co_return fail(std::string(kNoiseInputError));
  // Every byte is overwritten by the cipher, so the buffer is not zeroed first.
  const std::size_t size = plaintext.size() + kNoiseTagSize;
  const auto message = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  const std::span<std::uint8_t> sealed(message.get(), size);
  if (auto status = transport.encrypt_into(plaintext, sealed); !status) co_return status;
  co_return co_await write_frame(stream, sealed);
}

}  // namespace roro::sessions
