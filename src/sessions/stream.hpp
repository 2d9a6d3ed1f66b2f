// ByteStream: the ordered, reliable byte stream under every connection between two devices. The
// program uses TCP (sessions/tcp_stream.hpp); tests script their own streams to cut a peer off
// at any byte.
//
// Promises of every implementation:
// - read_some gives at least one byte, or 0 once the peer has closed its side;
// - write_some takes at least one byte, or 0 when the stream accepted nothing; write_gathered
//   does the same for `first` followed by `second`;
// - an I/O failure is the error's text ("{message} (os error {N})" for a system error);
// - a task aborted while it waits here stops at that wait (the abort is not turned into a text);
// - dropping the stream closes the connection.
// One task reads and one task writes a stream at a time; a stream whose reads and writes may
// not run at once says so, and is then used by one task at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace roro::sessions {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  virtual asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> from) = 0;
  // A frame's header and body as one write where the stream can, so neither leaves alone and
  // neither is copied next to the other. The count is of bytes taken from `first` and then from
  // `second`.
  virtual asio::awaitable<Result<std::size_t>> write_gathered(std::span<const std::uint8_t> first,
                                                              std::span<const std::uint8_t> second) {
    return write_some(first.empty() ? second : first);
  }
  // Asks the stream to send small writes at once instead of coalescing them; a stream that
  // never coalesces has nothing to do.
  virtual Status set_no_delay() { return {}; }
  // Tells the stream that its messages answer each other back and forth at once, so a read that
  // finds nothing may look again for a moment before it parks the task; a stream without such a
  // cost of parking has nothing to do.
  virtual void expect_quick_answers() {}
  // Ends this side's writing: what was written still reaches the peer, which then reads the end.
  // Reads go on. A stream that cannot half-close has nothing to do.
  virtual Status end_writing() { return {}; }
};

// The far end of a connection as this side sees it.
struct PeerEndpoint {
  std::string ip;  // dotted decimal, or an IPv6 address without brackets
  std::uint16_t port = 0;
};

}  // namespace roro::sessions
