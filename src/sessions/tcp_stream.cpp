/*
 * Carries a connection's bytes over an asio TCP socket and dials address texts. Reads and writes
 * share transfer_some, which tries the socket directly and suspends the coroutine only when
 * nothing can move. A read offers the caller's buffer followed by the stream's own read-ahead
 * buffer, and later reads drain the latter before they touch the socket again. Socket errors are
 * returned as texts, except an aborted wait, which is thrown.
 */
#include "sessions/tcp_stream.hpp"

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <thread>
#include <type_traits>

#include "platform/os_error.hpp"

namespace roro::sessions {
namespace {

// An abort of the waiting task must stop it at this wait rather than become a failure text.
void rethrow_abort(const std::error_code &error) {
  if (error == asio::error::operation_aborted) throw std::system_error(error);
}

struct HostAndPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, so an IPv6 host keeps its own colons without brackets. The port stays
// text because the resolver takes it that way.
Result<HostAndPort> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string_view::npos || colon == 0) return fail("invalid socket address");
  const auto digits = address.substr(colon + 1);
  // The whole text must be a number that fits 16 bits: "80x" stops before the x, and "70000"
  // reports out of range, so both are refused.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return fail("invalid port value");
  return HostAndPort{std::string(address.substr(0, colon)), std::string(digits)};
}

// Enough for a few of the largest data messages, so a receiver that falls behind takes several
// frames per system call.
constexpr std::size_t kReadAhead = 256 * 1024;

// Both codes are tested because a platform may give them different values.
bool must_wait(const std::error_code &error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Mutable buffers are read into, constant ones written from.
template <class Buffers>
constexpr bool kReceiving = std::is_same_v<typename Buffers::value_type, asio::mutable_buffer>;

// The buffer type picks the direction at compile time. The outcome lands in `error` rather than in
// an exception, and a success clears it.
template <class Buffers>
std::size_t transfer_now(asio::ip::tcp::socket &socket, const Buffers &buffers, std::error_code &error) {
  if constexpr (kReceiving<Buffers>) return socket.read_some(buffers, error);
  else return socket.write_some(buffers, error);
}

using PollClock = std::chrono::steady_clock;

// One read or write of the socket. Data (or room) already there is taken at once; only an empty
// (or full) socket makes the task wait, which keeps a busy stream from paying a scheduler round
// trip per call. A read given `polling` times its wait and, when that is due, looks at the socket
// again for up to the polling window before it parks.
template <class Buffers>
asio::awaitable<std::size_t> transfer_some(asio::ip::tcp::socket &socket, bool immediate, const Buffers &buffers,
                                           std::error_code &error, ReadPolling *polling = nullptr) {
  constexpr auto wait = kReceiving<Buffers> ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  std::size_t n = 0;
  if (immediate) {
    n = transfer_now(socket, buffers, error);
    // Success, end of stream and real failures all leave here; the caller tells them apart by
    // `error`.
    if (!must_wait(error)) co_return n;
    // Waits are timed even when no polling is due, since a short parked wait is what turns polling
    // back on.
    const bool timed = polling != nullptr && polling->enabled();
    const PollClock::time_point began = timed ? PollClock::now() : PollClock::time_point{};
    if (timed && polling->due()) {
      const PollClock::time_point until = began + ReadPolling::kWindow;
      // There is no co_await in this loop, so it holds its thread until data comes, an error
      // occurs or the window ends.
      do {
        n = transfer_now(socket, buffers, error);
      } while (must_wait(error) && PollClock::now() < until);
    }
    // Readiness is only a hint: the transfer may still find nothing, and then the task waits
    // again. A failed wait leaves its error set, which ends the loop without a transfer.
    while (must_wait(error)) {
      co_await socket.async_wait(wait, asio::redirect_error(asio::use_awaitable, error));
      rethrow_abort(error);
      if (!error) n = transfer_now(socket, buffers, error);
    }
    // With the 200 microsecond window, a wait of 5 ms makes the next one park at once; if that one
    // ends after 150, the one after it polls again.
    if (timed) polling->waited(PollClock::now() - began);
  } else if constexpr (kReceiving<Buffers>) {
    // Used when the socket could not be made non-blocking: asio does the waiting, with no polling
    // or timing.
    n = co_await socket.async_read_some(buffers, asio::redirect_error(asio::use_awaitable, error));
    rethrow_abort(error);
  } else {
    n = co_await socket.async_write_some(buffers, asio::redirect_error(asio::use_awaitable, error));
    rethrow_abort(error);
  }
  co_return n;
}

}  // namespace

// Only system codes have an OS error number to show; others, such as asio's own, use their
// category's message.
std::string io_error_text(const std::error_code &error) {
  if (error.category() == std::system_category() || error.category() == asio::system_category())
    return platform::os_error_text(error.value());
  return error.message();
}

PeerEndpoint peer_endpoint(const asio::ip::tcp::endpoint &endpoint) {
  auto address = endpoint.address();
  // An IPv6 socket that also accepts IPv4 shows such peers as mapped IPv6 addresses. Unwrapping
  // them gives the dotted decimal form PeerEndpoint promises.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return PeerEndpoint{address.to_string(), endpoint.port()};
}

// The read-ahead buffer is left uninitialised, as only bytes between ahead_begin_ and ahead_end_
// are ever handed out.
TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), ahead_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead)) {
  std::error_code error;
  socket_.non_blocking(true, error);
  immediate_ = !error;  // without it a direct read could block the worker thread
}

// May return less than asked: with 10 bytes left and room for 16 it gives 10, without going on to
// the socket.
std::size_t TcpStream::take_read_ahead(std::span<std::uint8_t> into) {
  const std::size_t n = std::min(into.size(), ahead_end_ - ahead_begin_);
  std::copy_n(ahead_.get() + ahead_begin_, n, into.data());
  ahead_begin_ += n;
  return n;
}

asio::awaitable<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  if (ahead_begin_ < ahead_end_) co_return take_read_ahead(into);
  // The caller's buffer is filled first. Overwriting ahead_ from its start is allowed only because
  // the check above found it drained.
  const std::array<asio::mutable_buffer, 2> buffers{asio::buffer(into.data(), into.size()),
                                                    asio::buffer(ahead_.get(), kReadAhead)};
  std::error_code error;
  const std::size_t n = co_await transfer_some(socket_, immediate_, buffers, error, &polling_);
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return fail(io_error_text(error));
  if (n <= into.size()) co_return n;
  // Example: room for 4 bytes and 10 arrive, so 4 are returned and ahead_ holds the other 6, from
  // 0 to ahead_end_ = 6.
  ahead_begin_ = 0;
  ahead_end_ = n - into.size();
  co_return into.size();
}

Status TcpStream::end_writing() {
  std::error_code error;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  if (error) return fail(io_error_text(error));
  return {};
}

asio::awaitable<Result<std::size_t>> TcpStream::write_some(std::span<const std::uint8_t> from) {
  co_return co_await write_gathered(from, {});
}

asio::awaitable<Result<std::size_t>> TcpStream::write_gathered(std::span<const std::uint8_t> first,
                                                               std::span<const std::uint8_t> second) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  std::error_code error;
  // The count may end inside either span, so the caller has to send the remainder itself. Writes
  // pass no polling.
  const std::size_t n = co_await transfer_some(socket_, immediate_, buffers, error);
  if (error) co_return fail(io_error_text(error));
  co_return n;
}

Status TcpStream::set_no_delay() {
  std::error_code error;
  socket_.set_option(asio::ip::tcp::no_delay(true), error);
  if (error) return fail(io_error_text(error));
  return {};
}

// hardware_concurrency may return 0 when the number is unknown, which leaves polling off.
void TcpStream::expect_quick_answers() { polling_.enable(std::thread::hardware_concurrency()); }

asio::awaitable<Result<std::unique_ptr<TcpStream>>> connect_tcp(std::string_view address) {
  auto parts = split_address(address);
  if (!parts) co_return std::move(parts).take_error();
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  std::error_code error;
  // numeric_service keeps the port from being looked up as a service name.
  auto endpoints = co_await resolver.async_resolve(parts->host, parts->port, asio::ip::resolver_base::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, error));
  rethrow_abort(error);
  if (error) co_return fail(io_error_text(error));
  asio::ip::tcp::socket socket(executor);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, error));
  rethrow_abort(error);
  if (error) co_return fail(io_error_text(error));
  co_return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace roro::sessions
