#include "sessions/tcp_stream.hpp"

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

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

Result<HostAndPort> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string_view::npos || colon == 0) return fail("invalid socket address");
  const auto digits = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return fail("invalid port value");
  return HostAndPort{std::string(address.substr(0, colon)), std::string(digits)};
}

}  // namespace

std::string io_error_text(const std::error_code &error) {
  if (error.category() == std::system_category() || error.category() == asio::system_category())
    return platform::os_error_text(error.value());
  return error.message();
}

PeerEndpoint peer_endpoint(const asio::ip::tcp::endpoint &endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return PeerEndpoint{address.to_string(), endpoint.port()};
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code error;
  socket_.non_blocking(true, error);
  immediate_ = !error;  // without it a direct read could block the worker thread
}

bool TcpStream::must_wait(const std::error_code &error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Data already waiting is taken at once; only an empty socket makes the task wait, which keeps a
// busy stream from paying a scheduler round trip per read.
asio::awaitable<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> into) {
  const auto buffer = asio::buffer(into.data(), into.size());
  std::error_code error;
  std::size_t n = 0;
  if (immediate_) {
    n = socket_.read_some(buffer, error);
    while (must_wait(error)) {
      co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
      rethrow_abort(error);
      if (!error) n = socket_.read_some(buffer, error);
    }
  } else {
    n = co_await socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
    rethrow_abort(error);
  }
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return fail(io_error_text(error));
  co_return n;
}

asio::awaitable<Result<std::size_t>> TcpStream::write_some(std::span<const std::uint8_t> from) {
  const auto buffer = asio::buffer(from.data(), from.size());
  std::error_code error;
  std::size_t n = 0;
  if (immediate_) {
    n = socket_.write_some(buffer, error);
    while (must_wait(error)) {
      co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, error));
      rethrow_abort(error);
      if (!error) n = socket_.write_some(buffer, error);
    }
  } else {
    n = co_await socket_.async_write_some(buffer, asio::redirect_error(asio::use_awaitable, error));
    rethrow_abort(error);
  }
  if (error) co_return fail(io_error_text(error));
  co_return n;
}

Status TcpStream::set_no_delay() {
  std::error_code error;
  socket_.set_option(asio::ip::tcp::no_delay(true), error);
  if (error) return fail(io_error_text(error));
  return {};
}

asio::awaitable<Result<std::unique_ptr<TcpStream>>> connect_tcp(std::string_view address) {
  auto parts = split_address(address);
  if (!parts) co_return std::move(parts).take_error();
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  std::error_code error;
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
