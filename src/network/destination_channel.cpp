/*
 * Carries one request and its answer between two paired devices over an encrypted channel, from
 * either end. The asking end connects, sends the magic, runs the handshake, then sends the request
 * and waits for the answer. The serving end runs the matching handshake, reads the request and
 * turns it into a call on the desk. On both ends the raw stream is first lent to the handshake and
 * then handed over to the secure channel, so that order is fixed.
 */
#include "network/destination_channel.hpp"

#include <type_traits>

#include "runtime/time.hpp"
#include "sessions/frames.hpp"
#include "sessions/tcp_stream.hpp"

namespace roro::network {
namespace {

using records::DestinationRequest;
using records::DestinationResponse;
using sessions::ByteStream;
using sessions::SecureChannel;

// A view into the payload, valid only while the payload lives.
std::string_view text_of(const sessions::Bytes &payload) {
  return {reinterpret_cast<const char *>(payload.data()), payload.size()};
}

// ---- serving side ---------------------------------------------------------------------------

// A paired device finishes its handshake in milliseconds; a connection that stalls in it must not
// keep its slot for the whole exchange's time.
constexpr std::chrono::seconds kDestinationHandshakeLimit{12};

Result<DestinationResponse> answer_for(DestinationDesk &desk, const records::PairedDevice &peer,
                                       const DestinationRequest &request) {
  return std::visit(
      [&](const auto &asked) -> Result<DestinationResponse> {
        using Asked = std::decay_t<decltype(asked)>;
        if constexpr (std::is_same_v<Asked, records::DestinationList>) {
          auto rows = desk.destinations_for(peer);
          if (!rows) return std::move(rows).take_error();
          return DestinationResponse{std::move(*rows)};
        } else if constexpr (std::is_same_v<Asked, records::DestinationListChildren>) {
          auto listing = desk.children_for(peer, asked.destination_id, asked.relative_path);
          if (!listing) return std::move(listing).take_error();
          return DestinationResponse{std::move(*listing)};
        } else if constexpr (std::is_same_v<Asked, records::DestinationRequestApproval>) {
          // The asking side's request id is not ours to keep: the desk makes its own.
          return desk.ask_for_approval(peer);
        } else {
          // The final branch takes whatever the tests above did not, so a new kind of request
          // needs its own branch before this one or it would be handled as a revocation.
          RORO_TRY(desk.revoke(peer, asked.destination_id));
          return DestinationResponse{records::DestinationRevoked{}};
        }
      },
      request.value);
}

asio::awaitable<Result<DestinationRequest>> receive_request(SecureChannel &channel) {
  auto payload = co_await channel.receive();
  if (!payload) co_return std::move(payload).take_error();
  co_return records::deserialize_destination_request(text_of(*payload));
}

// ---- dialling side --------------------------------------------------------------------------

asio::awaitable<Result<std::unique_ptr<sessions::TcpStream>>> connect_within_limit(runtime::Clock &clock,
                                                                                   const std::string &address) {
  auto connected = co_await runtime::with_timeout(clock, sessions::connect_tcp(address), kDestinationConnectLimit);
  // Two results are nested here: an empty outer one means the time ran out, while the inner one
  // holds the stream or the connection's own error.
  if (!connected) co_return fail(std::string(kDestinationConnectTimedOut));
  co_return std::move(*connected);
}

asio::awaitable<Result<DestinationResponse>> run_exchange(sessions::SessionState &sessions,
                                                          records::PairedDevice device, DestinationRequest request) {
  const std::string address = sessions.resolve_peer_address(device);
  auto stream = co_await connect_within_limit(sessions.clock(), address);
  if (!stream) co_return std::move(stream).take_error();
  // Goes out unencrypted and before the handshake, because the accepting side picks the service by
  // it.
  if (auto magic = co_await sessions::write_all(**stream, platform::as_bytes(sessions::kDestinationMagic)); !magic)
    co_return std::move(magic).take_error();
  auto transport = co_await sessions::open_paired_session(**stream, sessions, device);
  if (!transport) co_return std::move(transport).take_error();
  // If the address cannot be recorded, the exchange ends here and the request is not sent.
  if (auto recorded = sessions.record_peer_address(device.id, address); !recorded)
    co_return std::move(recorded).take_error();

  SecureChannel channel(std::move(*stream), std::move(*transport));
  const std::string text = records::serialize_destination_request(request);
  if (auto sent = co_await channel.send(platform::as_bytes(text)); !sent) co_return std::move(sent).take_error();
  auto payload = co_await channel.receive();
  if (!payload) co_return std::move(payload).take_error();
  co_return records::deserialize_destination_response(text_of(*payload));
}

}  // namespace

asio::awaitable<Status> serve_destination_request(std::unique_ptr<ByteStream> stream, sessions::PeerEndpoint peer,
                                                  sessions::SessionState &sessions, DestinationDesk &desk) {
  auto handshake = co_await runtime::with_timeout(sessions.clock(), sessions::accept_paired_session(*stream, peer, sessions),
                                                  kDestinationHandshakeLimit);
  if (!handshake) co_return fail(std::string(kDestinationRequestTimedOut));
  auto &accepted = *handshake;
  if (!accepted) co_return std::move(accepted).take_error();
  const records::PairedDevice asker = std::move(accepted->device);
  // The stream can move only now: the handshake above worked on it by reference.
  SecureChannel channel(std::move(stream), std::move(accepted->transport));

  auto request = co_await receive_request(channel);
  if (!request) co_return std::move(request).take_error();
  // The desk is called directly, not awaited, so this coroutine cannot yield or time out during
  // the call; a desk that blocks holds up the thread it runs on.
  auto answer = answer_for(desk, asker, *request);
  if (!answer) co_return std::move(answer).take_error();
  const std::string text = records::serialize_destination_response(*answer);
  co_return co_await channel.send(platform::as_bytes(text));
}

ChannelService destination_service(sessions::SessionState &sessions, DestinationDesk &desk) {
  // A plain lambda that calls the coroutine, not a coroutine itself: the references are passed on
  // as arguments, so a running exchange does not depend on this closure staying alive.
  return [&sessions, &desk](std::unique_ptr<ByteStream> stream, sessions::PeerEndpoint peer) {
    return serve_destination_request(std::move(stream), std::move(peer), sessions, desk);
  };
}

asio::awaitable<Result<DestinationResponse>> exchange_destination_request(sessions::SessionState &sessions,
                                                                          records::PairedDevice device,
                                                                          DestinationRequest request,
                                                                          runtime::Duration limit) {
  // The limit covers the connection attempt too. With the default 35 seconds, a connection that
  // stalls fails after 4 with its own text; with a limit below 4 seconds, this outer timeout comes
  // first.
  auto outcome = co_await runtime::with_timeout(sessions.clock(), run_exchange(sessions, std::move(device), std::move(request)), limit);
  if (!outcome) co_return fail(std::string(kDestinationRequestTimedOut));
  co_return std::move(*outcome);
}

}  // namespace roro::network
