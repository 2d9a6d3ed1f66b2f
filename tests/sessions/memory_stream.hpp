// A ByteStream over memory for tests: reads come from `incoming` in chunks of at most
// `chunk` bytes, then the stream reports the peer's close (or `read_error`); writes go to
// `written`, at most `chunk` bytes per call, until `write_capacity` is used up (then "write
// zero") or `write_error` is set. One task at a time uses it.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "runtime/sync.hpp"
#include "sessions/noise.hpp"
#include "sessions/stream.hpp"

namespace roro::sessions::testing {

class MemoryStream final : public ByteStream {
 public:
  Bytes incoming;
  std::size_t read_pos = 0;
  std::size_t chunk = std::numeric_limits<std::size_t>::max();
  std::optional<std::string> read_error;
  Bytes written;
  std::size_t write_capacity = std::numeric_limits<std::size_t>::max();
  std::optional<std::string> write_error;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({into.size(), chunk, incoming.size() - read_pos});
    if (n == 0 && read_error) co_return fail(*read_error);
    std::copy_n(incoming.begin() + static_cast<std::ptrdiff_t>(read_pos), n, into.begin());
    read_pos += n;
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    if (write_error) co_return fail(*write_error);
    const std::size_t n = std::min({from.size(), chunk, write_capacity - written.size()});
    written.insert(written.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
};

// A finished NN handshake: two transports that talk to each other.
inline std::pair<NoiseTransport, NoiseTransport> transport_pair() {
  auto a = NoiseHandshake::start({HandshakePattern::NN, HandshakeRole::initiator, {}, std::nullopt, std::nullopt});
  auto b = NoiseHandshake::start({HandshakePattern::NN, HandshakeRole::responder, {}, std::nullopt, std::nullopt});
  (void)b->read_message(*a->write_message({}));
  (void)a->read_message(*b->write_message({}));
  return {std::move(*a->into_transport()), std::move(*b->into_transport())};
}

inline Bytes length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

}  // namespace roro::sessions::testing

namespace roro::sessions::testing {

// A peer that connected and then says nothing: reads wait until the task is aborted.
class SilentStream final : public ByteStream {
 public:
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
    co_await never_.notified();
    co_return std::size_t{0};
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    co_return from.size();
  }

 private:
  runtime::Notify never_;
};

}  // namespace roro::sessions::testing
