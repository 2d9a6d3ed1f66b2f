/*
 * Opens the sender's connection to a paired device and provides the timed send, wait and close
 * steps used on it afterwards. Opening runs strictly in order: connect, write the magic, run the
 * handshake, wrap stream and transport in a channel, then read the receiver's first message
 * through the same wait that later steps use. Each step returns early on failure, and the local
 * objects then release what was opened. A timed call gives two layers, an empty outer value when
 * time ran out and the operation's own result inside.
 */
#include "transfer/protocol/transfer_connection.hpp"

#include <span>
#include <vector>

#include "runtime/time.hpp"
#include "sessions/frames.hpp"
#include "sessions/tcp_stream.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/protocol/transfer_codec.hpp"

namespace roro::transfer {
namespace {

using sessions::ByteStream;
using sessions::NoiseTransport;
using sessions::SecureChannel;
using sessions::SessionState;
using sessions::TcpStream;
using sessions::connect_tcp;
using sessions::kTransferMagic;
using sessions::text_of;

asio::awaitable<Result<std::unique_ptr<TcpStream>>> connect_within_limit(runtime::Clock &clock,
                                                                         const records::PairedDevice &device,
                                                                         const std::string &address) {
  const std::string unreachable = "Could not reach " + device.display_name + " at " + address + ": ";
  // The limit covers the whole of connect_tcp. A timeout and a connection error share the same
  // opening words and are both marked retryable.
  auto connected = co_await runtime::with_timeout(clock, connect_tcp(address), kTransferConnectLimit);
  if (!connected) co_return fail(retryable_error(unreachable + "connection timed out"));
  if (!*connected) co_return fail(retryable_error(unreachable + connected->error()));
  co_return std::move(**connected);
}

asio::awaitable<Status> write_magic(runtime::Clock &clock, ByteStream &stream) {
  auto written = co_await runtime::with_timeout(clock, write_all(stream, platform::as_bytes(kTransferMagic)),
                                                kTransferStepLimit);
  if (!written) co_return fail(retryable_error("Transfer connection timed out while opening the receiver"));
  if (!*written) co_return fail(retryable_error(written->error()));
  co_return Status{};
}

asio::awaitable<Result<NoiseTransport>> authenticate(SessionState &state, ByteStream &stream,
                                                     const records::PairedDevice &device) {
  auto session = co_await runtime::with_timeout(state.clock(), open_paired_session(stream, state, device),
                                                kTransferStepLimit);
  if (!session) co_return fail(retryable_error("Transfer connection timed out during secure authentication"));
  // Only the timeout is marked retryable here; an error from the handshake itself is passed on as
  // it came.
  co_return std::move(*session);
}

// The sole test of what is skipped while waiting; a kind added here would never reach a caller of
// wait_for_peer_message.
bool keeps_the_wait_alive(const records::TransferControl &message) {
  return std::holds_alternative<records::ControlKeepAlive>(message.value) ||
         std::holds_alternative<records::ControlPreparationProgress>(message.value);
}

}  // namespace

asio::awaitable<Result<TransferConnection>> open_transfer_connection(SessionState &state,
                                                                     const records::PairedDevice &device) {
  const std::string address = state.resolve_peer_address(device);
  auto stream = co_await connect_within_limit(state.clock(), device, address);
  if (!stream) co_return std::move(stream).take_error();
  if (auto no_delay = (*stream)->set_no_delay(); !no_delay) co_return std::move(no_delay).take_error();
  (*stream)->expect_quick_answers();
  if (auto magic = co_await write_magic(state.clock(), **stream); !magic) co_return std::move(magic).take_error();
  auto transport = co_await authenticate(state, **stream, device);
  if (!transport) co_return std::move(transport).take_error();

  // The channel takes over both the stream and the transport, so neither local may be used after
  // this.
  SecureChannel channel(std::move(*stream), std::move(*transport));
  // Since this is the ordinary wait, a blocked message sent in place of Auth already comes back as
  // an attention failure.
  auto first = co_await wait_for_peer_message(channel, state.clock());
  if (!first) co_return std::move(first).take_error();
  // Points into first, which therefore has to live until the version is copied into the result.
  const auto *auth = std::get_if<records::ControlAuth>(&first->value);
  if (auth == nullptr) co_return fail("The remote device returned an invalid authentication response");
  if (!auth->accepted) co_return fail(remote_rejection_message(auth->message));
  // A failure to record the address ends the attempt even though the receiver accepted.
  if (auto recorded = state.record_peer_address(device.id, address); !recorded)
    co_return std::move(recorded).take_error();
  co_return TransferConnection{std::move(channel), auth->protocol_version};
}

// Has three outcomes: none to keep waiting, a failure to end the wait, or a message to hand over.
// A payload that cannot be parsed ends the wait rather than being skipped.
std::optional<Result<records::TransferControl>> awaited_peer_message(const sessions::Bytes &payload) {
  using Outcome = Result<records::TransferControl>;
  auto message = parse_control_message(text_of(payload));
  if (!message) return Outcome(std::move(message).take_error());
  if (keeps_the_wait_alive(*message)) return std::nullopt;
  if (const auto *blocked = std::get_if<records::ControlPreflightBlocked>(&message->value))
    return Outcome(fail(preflight_attention_message(blocked->message)));
  return message;
}

asio::awaitable<Result<records::TransferControl>> wait_for_peer_message(SecureChannel &channel, runtime::Clock &clock) {
  while (true) {
    // The limit starts afresh on each pass, so a peer that sends a keep-alive every 10 seconds can
    // hold this wait open indefinitely.
    auto payload = co_await runtime::with_timeout(clock, channel.receive(), kTransferStepLimit);
    if (!payload) co_return fail(retryable_error(kWaitTimedOut));
    if (!*payload) co_return std::move(*payload).take_error();
    if (auto message = awaited_peer_message(**payload)) co_return std::move(*message);
  }
}

asio::awaitable<Status> send_control_message(SecureChannel &channel, runtime::Clock &clock,
                                             const records::TransferControl &message) {
  // A named local stays in the coroutine's frame, so the payload outlasts the suspended send.
  const std::string payload = encode_control_message(message);
  auto sent = co_await runtime::with_timeout(clock, channel.send(platform::as_bytes(payload)), kTransferStepLimit);
  if (!sent) co_return fail(retryable_error(kSendTimedOut));
  co_return std::move(*sent);
}

asio::awaitable<void> close_after_delivery(SecureChannel &channel, runtime::Clock &clock) {
  // If writing cannot be ended there is no orderly close to wait for, so draining is skipped.
  if (!channel.stream().end_writing()) co_return;
  std::vector<std::uint8_t> buffer(64 * 1024);
  const std::span<std::uint8_t> into(buffer);
  const auto until = clock.now() + kCloseDrainLimit;
  // The overall limit is checked only between reads: one begun just before 10 seconds may still
  // run its own 3, so closing can take about 13 seconds.
  while (clock.now() < until) {
    auto read = co_await runtime::with_timeout(clock, channel.stream().read_some(into), kCloseIdleLimit);
    // Stops on an idle timeout, a read error or zero bytes, which means the peer has closed its
    // side. None is reported, as the connection is ending anyway.
    if (!read || !*read || **read == 0) co_return;
  }
}

}  // namespace roro::transfer
