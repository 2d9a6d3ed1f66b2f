/*
 * Runs both ends of a pairing connection as a Noise XX handshake and turns a matching code into a
 * pending pairing that each user confirms by comparing verification codes. The initiator sends the
 * magic, an empty first message and, once it has the responder's hello, its claim with the code;
 * the responder then answers over the encrypted transport. Both ends derive the verification code
 * from the handshake hash, and neither stores a paired device here. OpenCodeAdmission answers
 * questions about the open code and counts attempts. pair_with_device puts the sharing check and
 * the time limit around the initiator.
 */
#include "network/pairing_exchange.hpp"

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <system_error>

#include "records/peer_records.hpp"
#include "runtime/time.hpp"
#include "safety/guard.hpp"
#include "sessions/frames.hpp"
#include "sessions/noise.hpp"
#include "runtime/failure_marks.hpp"
#include "sessions/tcp_stream.hpp"

namespace roro::network {
namespace {

using namespace std::chrono_literals;
using sessions::ByteStream;
using sessions::NoiseHandshake;

// Dialing happens inside the initiator's limit, so a connection that takes the full 8 seconds
// leaves 7 for the exchange.
constexpr auto kConnectLimit = 8s;
constexpr auto kInitiatorLimit = 15s;

// Both ends of one pairing connection run these steps; only their order differs.
struct Handshake {
  // The identity stays beside the handshake so that the hello describes the same identity whose
  // private key the handshake uses.
  NoiseHandshake noise;
  LocalIdentity identity;
};

// XX needs no remote key in advance: both static keys travel inside the handshake messages.
Result<Handshake> start_handshake(PairingContext &context, sessions::HandshakeRole role) {
  auto identity = context.host.require_device_identity();
  RORO_TRY(identity);
  auto noise = NoiseHandshake::start({sessions::HandshakePattern::XX, role, {}, identity->private_key, std::nullopt});
  RORO_TRY(noise);
  return Handshake{std::move(*noise), std::move(*identity)};
}

Result<records::DeviceHello> own_hello(PairingContext &context, const LocalIdentity &identity) {
  auto port = context.host.listen_port();
  RORO_TRY(port);
  return records::DeviceHello{identity.device_id, identity.display_name, identity.os, port->value_or(0)};
}

// Writing advances the handshake state, so calls must follow the message order the other end
// expects.
asio::awaitable<Status> send_message(ByteStream &stream, NoiseHandshake &noise, std::string_view payload) {
  auto message = noise.write_message(platform::as_bytes(payload));
  if (!message) co_return std::move(message).take_error();
  co_return co_await sessions::write_frame(stream, *message);
}

template <class T>
asio::awaitable<Result<T>> receive_message(ByteStream &stream, NoiseHandshake &noise) {
  // Reading advances the handshake as well. Frame, handshake and JSON errors all end up in the
  // same Result, so callers need one check.
  auto frame = co_await sessions::read_frame(stream);
  if (!frame) co_return std::move(frame).take_error();
  auto payload = noise.read_message(*frame);
  if (!payload) co_return std::move(payload).take_error();
  co_return records::read_json<T>(std::string_view(reinterpret_cast<const char *>(payload->data()), payload->size()));
}

// Under XX the initiator learns this key from the second message and the responder from the third;
// asking earlier yields kNoIdentityKey.
Result<platform::PublicKey> remote_key(const NoiseHandshake &noise) {
  auto key = noise.remote_static_key();
  if (!key) return fail(std::string(kNoIdentityKey));
  return *key;
}

// The other device as it will be stored once this device's user confirms.
Result<records::PairedDevice> new_paired_device(const records::DeviceHello &hello, const platform::PublicKey &key,
                                                const std::string &ip, std::int64_t now) {
  auto fingerprint = records::key_fingerprint(std::span<const std::uint8_t, 32>(key));
  RORO_TRY(fingerprint);
  records::PairedDevice device;
  device.id = hello.id;
  device.display_name = hello.display_name;
  device.os = hello.os;
  device.public_key = platform::base64_encode(key);
  device.fingerprint = std::move(*fingerprint);
  // The IP is that of the live connection and the port is the one the hello gives, because the
  // source port of an incoming connection is not where that device listens.
  device.address = ip + ":" + std::to_string(hello.listen_port);
  device.paired_at = now;
  device.last_seen = now;
  device.enabled = true;
  device.incoming_policy = records::IncomingPolicy::ask_every_time;
  device.connection_mode = records::ConnectionMode::both;
  device.allow_folder_access = false;
  return device;
}

// Creates the pending pairing and the outcome both users see.
Result<records::PairingOutcome> hold_for_confirmation(PairingContext &context, records::PairedDevice device,
                                                      const platform::Digest &handshake_hash) {
  // Both ends of one handshake share its hash and so compute the same code. A relay in the middle
  // would have to run two handshakes, whose hashes and codes differ.
  auto sas = pairing_verification_code(handshake_hash);
  RORO_TRY(sas);
  // The device is copied into the table because the outcome below still needs it.
  auto pending_id = create_pending_pairing(context.pairing, device, *sas, context.sharing.now());
  RORO_TRY(pending_id);
  return records::PairingOutcome{false, std::move(device), std::string(kCompareCodes), std::move(*pending_id),
                                 std::move(*sas)};
}

// Checks the claim and, when it matches, consumes the code under the same lock.
Result<bool> consume_code(PairingContext &context, std::string_view claimed) {
  auto open = context.pairing.open_code.write();
  RORO_TRY(open);
  bool valid = pairing_code_is_valid(**open, claimed, context.sharing.now());
  // Of two connections claiming the same code at once, the second to get the lock finds no open
  // code. A wrong claim leaves the code open for another try within the attempt limit.
  if (valid) (**open).reset();
  return valid;
}

asio::awaitable<Result<std::unique_ptr<sessions::TcpStream>>> dial(PairingContext &context, const std::string &address) {
  auto connected = co_await runtime::with_timeout(context.sharing.clock(), sessions::connect_tcp(address), kConnectLimit);
  // The outer value is empty when the time limit passed; the inner one carries the connection's
  // own error.
  if (!connected) co_return fail(std::string(kNoResponse));
  if (!*connected) co_return fail("Could not connect to " + address + ": " + connected->error());
  co_return std::move(**connected);
}

Result<sessions::PeerEndpoint> remote_endpoint(sessions::TcpStream &stream) {
  std::error_code error;
  auto endpoint = stream.socket().remote_endpoint(error);
  if (error) return fail(sessions::io_error_text(error));
  return sessions::peer_endpoint(endpoint);
}

// A connection that ended before the other device's greeting: what the other device says then.
Error refused_unanswered(const std::string &text) {
  // Only a text starting with the retryable mark is read as a missing code; other errors pass
  // through unchanged.
  if (text.starts_with(roro::kRetryableMark)) return fail(std::string(kNoPairingCode));
  return fail(text);
}

// Removes at most one marker, the one at the very start.
std::string without_marker(std::string text) {
  for (auto marker : {roro::kRetryableMark, roro::kRecipientDeclinedMark})
    if (text.starts_with(marker)) return text.substr(marker.size());
  return text;
}

}  // namespace

OpenCodeAdmission::OpenCodeAdmission(PairingContext context) : context_(context) {}

// An expired code is still reported, with its past expiry, so the caller has to compare it with
// unix_now().
Result<std::optional<std::int64_t>> OpenCodeAdmission::open_code_expiry() {
  auto open = context_.pairing.open_code.read();
  if (!open) return fail("Pairing lock poisoned");
  if (!**open) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((**open)->expires_at);
}

std::int64_t OpenCodeAdmission::unix_now() { return context_.sharing.now(); }

Result<bool> OpenCodeAdmission::admit_pairing_attempt(std::string_view ip) {
  // The attempts lock is already released when this returns, so the open-code lock below is taken
  // on its own. With five attempts per window, the sixth from one address retires the code for all
  // addresses.
  auto admitted = network::admit_pairing_attempt(context_.pairing, ip, context_.sharing.now());
  if (!admitted || *admitted) return admitted;
  // The code cannot pair any more: it is retired, so that this device's page, its advertisement
  // and every other device see that a fresh code is needed.
  auto open = context_.pairing.open_code.write();
  if (!open) return fail(open.error());
  (**open).reset();
  // Uses the same event name as a held pairing but carries no device, pending id or verification
  // code. A failed emit is ignored, and the attempt stays refused.
  records::PairingOutcome used_up{false, std::nullopt, std::string(kNoPairingCode), std::nullopt, std::nullopt};
  (void)context_.host.events().emit("pairing-confirmation-required", records::json_value(used_up));
  return false;
}

// The captured context holds references, so the state behind it must outlive the service. The
// stream is owned by the coroutine until the request has been served.
ChannelService pairing_responder(PairingContext context) {
  return [context](std::unique_ptr<ByteStream> stream, sessions::PeerEndpoint peer) -> asio::awaitable<Status> {
    co_return co_await serve_pairing_request(*stream, peer, context);
  };
}

asio::awaitable<Status> serve_pairing_request(ByteStream &stream, const sessions::PeerEndpoint &peer,
                                              PairingContext context) {
  auto handshake = start_handshake(context, sessions::HandshakeRole::responder);
  if (!handshake) co_return std::move(handshake).take_error();
  auto &noise = handshake->noise;
  // The magic must already have been consumed, since the first read expects a framed handshake
  // message.
  auto first = co_await sessions::read_frame(stream);
  if (!first) co_return std::move(first).take_error();
  // The first XX message travels unencrypted, so its payload is ignored here and the initiator
  // leaves it empty.
  if (auto read = noise.read_message(*first); !read) co_return std::move(read).take_error();

  auto hello = own_hello(context, handshake->identity);
  if (!hello) co_return std::move(hello).take_error();
  if (auto sent = co_await send_message(stream, noise, records::compact_json(*hello)); !sent) co_return sent;
  auto claim = co_await receive_message<records::PairClaim>(stream, noise);
  if (!claim) co_return std::move(claim).take_error();
  auto key = remote_key(noise);
  if (!key) co_return std::move(key).take_error();

  // The code is consumed before the answer goes out, so a failed send still uses it up and a fresh
  // code is needed.
  auto accepted = consume_code(context, claim->code);
  if (!accepted) co_return std::move(accepted).take_error();
  // Taken while the handshake still exists, before into_transport() ends it.
  auto hash = noise.handshake_hash();
  auto transport = noise.into_transport();
  if (!transport) co_return std::move(transport).take_error();
  records::PairResponse response{*accepted, std::string(*accepted ? kCodeAccepted : kCodeRefused), *hello};
  auto answer = records::compact_json(response);
  if (auto sent = co_await sessions::send_encrypted(stream, *transport, platform::as_bytes(answer)); !sent) co_return sent;
  // A refusal is a completed exchange: it returns success and creates neither a pending pairing
  // nor an event.
  if (!*accepted) co_return Status{};

  auto device = new_paired_device(claim->device, *key, peer.ip, context.sharing.now());
  if (!device) co_return std::move(device).take_error();
  auto outcome = hold_for_confirmation(context, std::move(*device), hash);
  if (!outcome) co_return std::move(outcome).take_error();
  (void)context.host.events().emit("pairing-confirmation-required", records::json_value(*outcome));
  co_return Status{};
}

asio::awaitable<Result<records::PairingOutcome>> run_pairing_initiator(std::string address, std::string code,
                                                                       PairingContext context) {
  // Address and code are taken by value because the coroutine may suspend here after the caller's
  // own strings are gone.
  auto stream = co_await dial(context, address);
  if (!stream) co_return std::move(stream).take_error();
  auto peer = remote_endpoint(**stream);
  if (!peer) co_return std::move(peer).take_error();
  if (auto sent = co_await sessions::write_all(**stream, platform::as_bytes(sessions::kPairingMagic)); !sent)
    co_return std::move(sent).take_error();

  auto handshake = start_handshake(context, sessions::HandshakeRole::initiator);
  if (!handshake) co_return std::move(handshake).take_error();
  auto &noise = handshake->noise;
  // The other device ends a pairing connection unanswered right after its magic when it holds no
  // usable code: no code open, or this address's attempts used up.
  if (auto sent = co_await send_message(**stream, noise, ""); !sent) co_return refused_unanswered(sent.error());
  // Up to this point an error may mean that the other device has no usable code. Once its hello
  // has arrived, errors are returned as they are.
  auto their_hello = co_await receive_message<records::DeviceHello>(**stream, noise);
  if (!their_hello) co_return refused_unanswered(their_hello.error());
  auto key = remote_key(noise);
  if (!key) co_return std::move(key).take_error();

  auto hello = own_hello(context, handshake->identity);
  if (!hello) co_return std::move(hello).take_error();
  // The code travels in the third message, which is encrypted, unlike the first.
  auto claim = records::compact_json(records::PairClaim{code, *hello});
  if (auto sent = co_await send_message(**stream, noise, claim); !sent) co_return std::move(sent).take_error();
  auto hash = noise.handshake_hash();
  auto transport = noise.into_transport();
  if (!transport) co_return std::move(transport).take_error();

  auto answer = co_await sessions::recv_encrypted(**stream, *transport);
  if (!answer) co_return std::move(answer).take_error();
  auto response = records::read_json<records::PairResponse>(
      std::string_view(reinterpret_cast<const char *>(answer->data()), answer->size()));
  if (!response) co_return std::move(response).take_error();
  // A refused code is an outcome with the other device's message, not an error, and has no pending
  // id.
  if (!response->accepted) co_return records::PairingOutcome{false, std::nullopt, response->message, std::nullopt, std::nullopt};

  auto device = new_paired_device(*their_hello, *key, peer->ip, context.sharing.now());
  if (!device) co_return std::move(device).take_error();
  // The outcome goes back to the caller, whereas the responder has to emit an event because no
  // local call is waiting for it.
  co_return hold_for_confirmation(context, std::move(*device), hash);
}

asio::awaitable<Result<records::PairingOutcome>> run_pairing_exchange(std::string address, std::string code,
                                                                      PairingContext context) {
  // The limit covers dialing, handshake and answer together. An empty outer value means it ran
  // out; otherwise the exchange's own result is passed on.
  auto outcome = co_await runtime::with_timeout(context.sharing.clock(),
                                                run_pairing_initiator(std::move(address), std::move(code), context),
                                                kInitiatorLimit);
  if (!outcome) co_return fail(std::string(kInitiatorTimedOut));
  co_return std::move(*outcome);
}

asio::awaitable<Result<records::PairingOutcome>> pair_with_device(std::string address, std::string code,
                                                                  PairingContext context) {
  // Checked first, so that nothing is dialed when sharing is not allowed.
  if (auto sharing = context.sharing.require(); !sharing) co_return std::move(sharing).take_error();
  auto outcome = co_await safety::run_while_sharing(context.sharing,
                                                    run_pairing_exchange(std::move(address), std::move(code), context));
  // Markers are removed only at this outermost step, because refused_unanswered still needs to see
  // the retryable one.
  if (!outcome) co_return fail(without_marker(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace roro::network
