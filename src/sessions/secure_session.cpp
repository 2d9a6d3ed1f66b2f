/*
 * Runs both ends of a three-message Noise XX handshake, one frame per message, and yields the
 * transport that encrypts what follows. open_paired_session writes, reads and writes;
 * accept_paired_session reads, writes and reads, so a change to the order on one side needs the
 * same change on the other. Each call keeps one NoiseHandshake whose state moves on with every
 * message, and turns it into a transport only after the peer's static key has been matched. The
 * first step that fails ends the call with its error.
 */
#include "sessions/secure_session.hpp"

#include "records/peer_records.hpp"
#include "sessions/frames.hpp"

namespace roro::sessions {
namespace {

// Neither role passes in the peer's key: in XX both static keys travel inside the handshake, so
// the callers check the key afterwards.
Result<NoiseHandshake> start_handshake(HandshakeRole role, const DeviceIdentity &identity) {
  return NoiseHandshake::start({HandshakePattern::XX, role, {}, identity.private_key, std::nullopt});
}

// This device's greeting as compact JSON, with the listen port read now.
Result<std::string> greeting_json(SessionState &state, const DeviceIdentity &identity) {
  auto port = state.listen_port();
  if (!port) return std::move(port).take_error();
  // With no listen port to offer, the greeting carries 0.
  records::DeviceHello hello{identity.device_id, identity.display_name, identity.os, port->value_or(0)};
  return records::compact_json(hello);
}

asio::awaitable<Status> write_message(ByteStream &stream, NoiseHandshake &handshake, ByteView payload) {
  auto message = handshake.write_message(payload);
  if (!message) co_return std::move(message).take_error();
  co_return co_await write_frame(stream, *message);
}

asio::awaitable<Result<Bytes>> read_message(ByteStream &stream, NoiseHandshake &handshake) {
  auto frame = co_await read_frame(stream);
  if (!frame) co_return std::move(frame).take_error();
  co_return handshake.read_message(*frame);
}

// Has a key to return only once the message carrying it has been read: message 2 for the
// initiator, message 3 for the responder.
Result<std::string> remote_key_text(const NoiseHandshake &handshake) {
  auto key = handshake.remote_static_key();
  if (!key) return fail(std::string(kRemoteIdentityMissing));
  return pinned_key_text(*key);
}

}  // namespace

// Keys are compared as this text, both with device.public_key and in find_enabled_device, so
// another encoding would stop existing pairings from matching.
std::string pinned_key_text(const platform::PublicKey &key) { return platform::base64_encode(key); }

Result<records::PairedDevice> untrusted_attempt_message(std::optional<records::PairedDevice> found,
                                                        const PeerEndpoint &peer) {
  if (found) return std::move(*found);
  return fail("Untrusted transfer attempt from " + peer.ip);
}

// The plaintext is a view, so its bytes must stay alive until the awaited send has finished.
asio::awaitable<Status> SecureChannel::send(ByteView plaintext) {
  co_return co_await send_encrypted(*stream_, transport_, plaintext);
}

asio::awaitable<Result<Bytes>> SecureChannel::receive() { co_return co_await recv_encrypted(*stream_, transport_); }

asio::awaitable<Result<NoiseTransport>> open_paired_session(ByteStream &stream, SessionState &state,
                                                            const records::PairedDevice &device) {
  auto identity = state.require_device_identity();
  if (!identity) co_return std::move(identity).take_error();
  auto handshake = start_handshake(HandshakeRole::initiator, *identity);
  if (!handshake) co_return std::move(handshake).take_error();

  // Message 1 goes out empty because XX has agreed no key yet and would carry a payload in the
  // clear.
  if (auto sent = co_await write_message(stream, *handshake, {}); !sent) co_return std::move(sent).take_error();
  // The responder's greeting is not read: its pinned key is what identifies it.
  if (auto second = co_await read_message(stream, *handshake); !second) co_return std::move(second).take_error();
  // Must come before message 3 is written: that message hands over this device's static key and
  // greeting.
  auto key = remote_key_text(*handshake);
  if (!key) co_return std::move(key).take_error();
  if (*key != device.public_key) co_return fail(std::string(kIdentityNoLongerMatches));

  auto greeting = greeting_json(state, *identity);
  if (!greeting) co_return std::move(greeting).take_error();
  if (auto sent = co_await write_message(stream, *handshake, platform::as_bytes(*greeting)); !sent)
    co_return std::move(sent).take_error();
  co_return handshake->into_transport();
}

asio::awaitable<Result<AcceptedSession>> accept_paired_session(ByteStream &stream, const PeerEndpoint &peer,
                                                               SessionState &state) {
  auto identity = state.require_device_identity();
  if (!identity) co_return std::move(identity).take_error();
  auto handshake = start_handshake(HandshakeRole::responder, *identity);
  if (!handshake) co_return std::move(handshake).take_error();

  if (auto first = co_await read_message(stream, *handshake); !first) co_return std::move(first).take_error();
  auto greeting = greeting_json(state, *identity);
  if (!greeting) co_return std::move(greeting).take_error();
  if (auto sent = co_await write_message(stream, *handshake, platform::as_bytes(*greeting)); !sent)
    co_return std::move(sent).take_error();

  auto third = co_await read_message(stream, *handshake);
  if (!third) co_return std::move(third).take_error();
  // The id in the greeting is only a claim. The lookup below ties it to the static key the
  // handshake proved, and both must belong to the same device.
  auto hello = records::read_json<records::DeviceHello>(text_of(*third));
  if (!hello) co_return std::move(hello).take_error();
  auto key = remote_key_text(*handshake);
  if (!key) co_return std::move(key).take_error();
  // Two outcomes are kept apart: a lookup that fails returns its own text, while one that finds no
  // device becomes the untrusted attempt refusal.
  auto found = state.find_enabled_device(hello->id, *key);
  if (!found) co_return std::move(found).take_error();
  auto device = untrusted_attempt_message(std::move(*found), peer);
  if (!device) co_return std::move(device).take_error();

  auto transport = handshake->into_transport();
  if (!transport) co_return std::move(transport).take_error();
  // Uses the port from the greeting, not peer.port, which is the port the dialling socket happened
  // to use and not one that listens.
  const std::string address = peer.ip + ":" + std::to_string(hello->listen_port);
  // A failure to record the address ends the call, although the handshake itself has succeeded.
  if (auto recorded = state.record_peer_address(device->id, address); !recorded)
    co_return std::move(recorded).take_error();
  co_return AcceptedSession{std::move(*transport), std::move(*device)};
}

}  // namespace roro::sessions
