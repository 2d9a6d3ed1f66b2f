// TCP connections between devices as ByteStreams, and dialling an address text. Included only
// by the code that accepts or dials connections.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/result.hpp"
#include "sessions/stream.hpp"

namespace roro::sessions {

// Whether a read that found the socket empty looks again for a while before it parks. Waking a
// parked thread when the data comes costs tens of microseconds on both ends, more than the peer
// takes to answer in a quick exchange. Polling goes on while the waits keep ending within the
// window, stops after one that did not, and comes back once a parked wait ends within the window
// again: a connection that falls quiet polls once, for at most the window, before it parks.
class ReadPolling {
 public:
  static constexpr std::chrono::microseconds kWindow{200};

  // Polling is used only with enough processors: on fewer, the polling thread would hold back the
  // threads whose answer it waits for.
  void enable(unsigned processors) { enabled_ = processors >= kLeastProcessors; }
  bool enabled() const { return enabled_; }
  // The next wait polls before it parks.
  bool due() const { return enabled_ && quick_; }
  // How long the last wait for data took, polling included.
  void waited(std::chrono::nanoseconds duration) { quick_ = duration <= kWindow; }

 private:
  static constexpr unsigned kLeastProcessors = 4;
  bool enabled_ = false;
  bool quick_ = false;
};

// Reads take, with the bytes asked for, whatever follows them up to 256 KiB, and later reads are
// served from those first: a frame's body and the frames behind it come in one system call.
// Bytes read ahead stay with the stream, so every read of the connection goes through it.
// Writes of a frame's header and body leave in one system call. One task may read while another
// writes: they share only the socket, whose reads and writes are separate system calls and waits.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override;
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override;
  asio::awaitable<Result<std::size_t>> write_gathered(std::span<const std::uint8_t> first,
                                                      std::span<const std::uint8_t> second) override;

  Status set_no_delay() override;
  // Reads that find the socket empty poll it, as ReadPolling decides, when the machine has the
  // processors for it.
  void expect_quick_answers() override;
  Status end_writing() override;
  asio::ip::tcp::socket &socket() { return socket_; }

 private:
  std::size_t take_read_ahead(std::span<std::uint8_t> into);

  asio::ip::tcp::socket socket_;
  bool immediate_ = false;  // the socket is non-blocking, so waiting data can be read directly
  ReadPolling polling_;
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
};

PeerEndpoint peer_endpoint(const asio::ip::tcp::endpoint &endpoint);

// The text the user sees for an I/O error: "{message} (os error {N})" for a system error.
std::string io_error_text(const std::error_code &error);

// Resolves "host:port" (the host may be an IPv6 address without brackets) and tries each
// resulting address in turn. Failures are the last error's text, unmarked. No time limit of its
// own: the caller puts one around it.
asio::awaitable<Result<std::unique_ptr<TcpStream>>> connect_tcp(std::string_view address);

}  // namespace roro::sessions
