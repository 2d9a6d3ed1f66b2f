// Two ends of a real TCP connection on 127.0.0.1, and a stream wrapper that flips one byte of
// the payload of one of the frames written through it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "sessions/noise.hpp"
#include "sessions/tcp_stream.hpp"

namespace roro::sessions::testing {

struct LoopbackPair {
  std::unique_ptr<ByteStream> client;
  std::unique_ptr<ByteStream> server;
  PeerEndpoint client_as_seen;  // the client's end, as the server accepted it
};

inline asio::awaitable<LoopbackPair> loopback_pair() {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  auto client = co_await connect_tcp("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  if (!client) throw std::runtime_error(client.error());
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  PeerEndpoint seen = peer_endpoint(socket.remote_endpoint());
  co_return LoopbackPair{std::move(*client), std::make_unique<TcpStream>(std::move(socket)), seen};
}

// Passes everything through, except that byte `offset` of the payload of the `frame`-th frame
// written (counted from 0) is flipped.
class TamperingStream final : public ByteStream {
 public:
  TamperingStream(std::unique_ptr<ByteStream> inner, int frame, std::size_t offset)
      : inner_(std::move(inner)), target_frame_(frame), target_offset_(offset) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    co_return co_await inner_->read_some(into);
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    Bytes copy(from.begin(), from.end());
    for (auto &byte : copy) track(byte);
    co_return co_await inner_->write_some(copy);
  }

 private:
  // Loopback takes these small writes whole, so every byte seen here goes out exactly once.
  void track(std::uint8_t &byte) {
    if (header_seen_ < 4) {
      remaining_ = (remaining_ << 8) | byte;
      if (++header_seen_ == 4) offset_ = 0;
      if (header_seen_ == 4 && remaining_ == 0) next_frame();
      return;
    }
    if (frame_ == target_frame_ && offset_ == target_offset_) byte ^= 0x01;
    ++offset_;
    if (--remaining_ == 0) next_frame();
  }
  void next_frame() {
    ++frame_;
    header_seen_ = 0;
  }
  std::unique_ptr<ByteStream> inner_;
  int target_frame_;
  std::size_t target_offset_;
  int frame_ = 0;
  int header_seen_ = 0;
  std::size_t remaining_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace roro::sessions::testing
