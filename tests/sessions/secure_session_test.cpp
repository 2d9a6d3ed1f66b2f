/*
 * Runs the initiator and the responder of an encrypted session against each other over a loopback
 * connection, then checks what each end concludes. A fixture holds two fake devices that list each
 * other as peers, and its handshake helper runs both ends as concurrent tasks and hands back their
 * results with the streams still open. Tests that go on to exchange messages move those streams
 * and transports into a channel per side. The failure tests alter one thing, such as a pinned key,
 * a peer record or a byte on the wire, and check which end notices and with what error.
 */
#include <gtest/gtest.h>

#include "fake_session_state.hpp"
#include "loopback.hpp"
#include "task_helpers.hpp"
#include "records/peer_records.hpp"
#include "runtime/tasks.hpp"
#include "sessions/frames.hpp"
#include "sessions/secure_session.hpp"

namespace {

using namespace roro::sessions;
using namespace roro::sessions::testing;
using roro::Result;
using roro::records::PairedDevice;

// Two devices, each paired with the other, and a runtime to connect them over loopback.
class IntegrationSecureSession : public ::testing::Test {
 protected:
  // Both identities must exist before the peer lists are filled, since each list is built from the
  // other device's identity. The sender's port 52311 is the one expected later in the recorded
  // address.
  IntegrationSecureSession()
      : sender(make_identity("sender-id", "Sender"), clock), receiver(make_identity("receiver-id", "Receiver"), clock) {
    sender.port = 52311;
    receiver.port = 40000;
    sender.peers = {paired_record(receiver.identity)};
    receiver.peers = {paired_record(sender.identity)};
  }

  // Owns both streams so that a session can carry on after the handshake. The client is null when
  // the initiator failed, because its task has then destroyed the stream; the server is handed
  // back either way.
  struct Outcome {
    Result<NoiseTransport> initiator;
    Result<AcceptedSession> responder;
    std::unique_ptr<ByteStream> client;
    std::unique_ptr<ByteStream> server;
    PeerEndpoint client_as_seen;
  };

  // Runs both ends at once; the initiator's stream is closed when it fails, as its task would.
  Outcome handshake(const PairedDevice &dialled, int tamper_side = -1, int tamper_frame = 0) {
    // With the default side of -1 neither stream is wrapped. Otherwise the frame number counts
    // that side's own writes from zero: the initiator's frame 0 is message 1 and its frame 1 is
    // message 3, while the responder's frame 0 is message 2.
    auto pair = run_to_end(runtime, loopback_pair());
    if (tamper_side == 0) pair.client = std::make_unique<TamperingStream>(std::move(pair.client), tamper_frame, 10);
    if (tamper_side == 1) pair.server = std::make_unique<TamperingStream>(std::move(pair.server), tamper_frame, 10);
    Slot<Result<NoiseTransport>> initiator;
    Slot<Result<AcceptedSession>> responder;
    std::unique_ptr<ByteStream> kept;
    // The initiator's task owns its stream and drops it on failure, closing the connection.
    auto init = spawn_into(runtime,
                           [](std::unique_ptr<ByteStream> stream, FakeSessionState &state, PairedDevice device,
                              std::unique_ptr<ByteStream> &keep) -> asio::awaitable<Result<NoiseTransport>> {
                             // The stream and the other inputs are coroutine parameters, not
                             // lambda captures, because the temporary lambda is gone before the
                             // task ends and captures would dangle.
                             auto result = co_await open_paired_session(*stream, state, device);
                             // Handing the stream out on success keeps the connection open for the
                             // caller. On failure it dies with the coroutine, which is what ends a
                             // responder still reading.
                             if (result.ok()) keep = std::move(stream);
                             co_return result;
                           }(std::move(pair.client), sender, dialled, kept),
                           initiator);
    auto resp = spawn_into(runtime, accept_paired_session(*pair.server, pair.client_as_seen, receiver), responder);
    // Both tasks hold references to locals of this function, so neither may outlive it. The slots
    // hold a value only once their tasks have ended, so they are read after both waits.
    init.wait();
    resp.wait();
    return {std::move(*initiator.value), std::move(*responder.value), std::move(kept), std::move(pair.server),
            pair.client_as_seen};
  }

  // Declared ahead of the runtime and both devices because they are constructed with it, and
  // members are initialised in declaration order.
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
  FakeSessionState sender;
  FakeSessionState receiver;
};

TEST_F(IntegrationSecureSession, PairedDevicesAuthenticateAndExchangeMessages) {
  auto outcome = handshake(sender.peers[0]);
  ASSERT_TRUE(outcome.initiator.ok()) << outcome.initiator.error();
  ASSERT_TRUE(outcome.responder.ok()) << outcome.responder.error();
  EXPECT_EQ(outcome.responder->device, receiver.peers[0]);
  // The Noise handshake hash covers the whole transcript, so equal hashes show that both ends saw
  // the same messages.
  EXPECT_EQ(outcome.initiator->handshake_hash(), outcome.responder->transport.handshake_hash());
  // The address comes from the connection's IP and the greeting's port, not the source port.
  ASSERT_EQ(receiver.recorded.size(), 1u);
  EXPECT_EQ(receiver.recorded[0], std::make_pair(std::string("sender-id"), std::string("127.0.0.1:52311")));
  EXPECT_NE(outcome.client_as_seen.port, 52311);

  SecureChannel client(std::move(outcome.client), std::move(*outcome.initiator));
  SecureChannel server(std::move(outcome.server), std::move(outcome.responder->transport));
  const std::string control = "J{\"type\":\"KeepAlive\"}";
  // With the 16-byte authentication tag, 61440 bytes stay below Noise's limit of 65535 bytes per
  // message.
  const Bytes data(61440, 0x5A);
  auto exchange = [&]() -> asio::awaitable<bool> {
    bool ok = (co_await client.send(roro::platform::as_bytes(control))).ok();
    ok = ok && (co_await client.send(data)).ok();
    auto first = co_await server.receive();
    auto second = co_await server.receive();
    ok = ok && first.ok() && second.ok() && Bytes(control.begin(), control.end()) == *first && *second == data;
    // The reply matters because Noise uses a separate key for each direction, so the sends above
    // prove nothing about this one.
    ok = ok && (co_await server.send(data)).ok();
    auto back = co_await client.receive();
    co_return ok && back.ok() && *back == data;
  };
  EXPECT_TRUE(*runtime.block_on(exchange()));
}

TEST_F(IntegrationSecureSession, ResponderWithAnotherKeyIsRefusedBeforeMessageThree) {
  PairedDevice pinned = sender.peers[0];
  // Only the key changes. The id still matches the receiver, so the refusal can come from nothing
  // but the key comparison, which is possible once message 2 has delivered the responder's static
  // key.
  pinned.public_key = pinned_key_text(make_identity("x", "x").public_key);
  auto outcome = handshake(pinned);
  ASSERT_FALSE(outcome.initiator.ok());
  EXPECT_EQ(outcome.initiator.error(),
            "The other device's identity no longer matches the paired device. Pair it again before transferring.");
  // No message 3 arrived: the responder's read ended with the connection.
  ASSERT_FALSE(outcome.responder.ok());
  EXPECT_EQ(outcome.responder.error(), "__DIRIRODEVUVORO_RETRYABLE__:unexpected end of file");
}

TEST_F(IntegrationSecureSession, OnlyAnEnabledDeviceWithThatIdAndKeyIsTrusted) {
  struct Case {
    const char *name;
    // Breaks one property of an otherwise trusted record. A null function means the receiver has
    // no peers at all.
    std::function<void(PairedDevice &)> change;
  };
  const std::vector<Case> cases = {
      {"unpaired", nullptr},
      {"disabled", [](PairedDevice &d) { d.enabled = false; }},
      {"another id", [](PairedDevice &d) { d.id = "someone-else"; }},
      {"another key", [](PairedDevice &d) { d.public_key = pinned_key_text(make_identity("y", "y").public_key); }},
  };
  // Copied before the loop replaces the receiver's peers, so every case starts from the same
  // intact record.
  const PairedDevice trusted = receiver.peers[0];
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PairedDevice> peers;
    if (c.change) {
      peers.push_back(trusted);
      c.change(peers.back());
    }
    receiver.set_peers(peers);
    auto outcome = handshake(sender.peers[0]);
    // Message 3 is the last of the handshake and gets no answer, so the initiator has finished
    // before the responder judges the device.
    EXPECT_TRUE(outcome.initiator.ok()) << "the initiator learns of the refusal only later";
    ASSERT_FALSE(outcome.responder.ok());
    EXPECT_EQ(outcome.responder.error(), "Untrusted transfer attempt from 127.0.0.1");
    // The receiver is shared by all cases, so this also shows that no earlier refusal left an
    // address behind.
    EXPECT_TRUE(receiver.recorded.empty());
  }
}

TEST_F(IntegrationSecureSession, AFlippedByteInAnyFrameEndsTheSessionWithTheDecryptError) {
  struct Case {
    const char *name;
    int side;  // 0: the initiator's writes, 1: the responder's
    int frame;
    bool initiator_fails;
  };
  // Message 1 carries its ephemeral key unencrypted, so the responder accepts the changed key and
  // the mismatch surfaces at the initiator. Message 3 is decrypted by the responder after the
  // initiator has finished.
  const std::vector<Case> cases = {
      {"message 1", 0, 0, true},  // a changed ephemeral key: message 2 no longer decrypts
      {"message 2", 1, 0, true},
      {"message 3", 0, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = handshake(sender.peers[0], c.side, c.frame);
    const auto &failed = c.initiator_fails ? outcome.initiator.error() : outcome.responder.error();
    EXPECT_EQ(failed, "decrypt error");
  }

  // Frames 0 and 1 from the initiator are messages 1 and 3, so frame 2 is its first write after
  // the handshake, which therefore succeeds.
  auto outcome = handshake(sender.peers[0], 0, 2);  // the first transport message
  ASSERT_TRUE(outcome.initiator.ok() && outcome.responder.ok());
  SecureChannel client(std::move(outcome.client), std::move(*outcome.initiator));
  SecureChannel server(std::move(outcome.server), std::move(outcome.responder->transport));
  auto sent = *runtime.block_on(client.send(Bytes(100, 1)));
  // The byte changes below the channel, so the send succeeds and the receiving end is the one to
  // notice.
  ASSERT_TRUE(sent.ok());
  auto received = *runtime.block_on(server.receive());
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error(), "decrypt error");
}

TEST_F(IntegrationSecureSession, AGreetingThatIsNotADeviceHelloIsRefusedBeforeAnyLookup) {
  auto pair = run_to_end(runtime, loopback_pair());
  Slot<Result<AcceptedSession>> responder;
  auto responding = spawn_into(runtime, accept_paired_session(*pair.server, pair.client_as_seen, receiver), responder);
  // Plays the initiator by hand with the sender's real key and id. The receiver would trust both,
  // so the refusal must come from the greeting itself.
  auto rogue = [&]() -> asio::awaitable<void> {
    auto handshake = NoiseHandshake::start(
        {HandshakePattern::XX, HandshakeRole::initiator, {}, sender.identity.private_key, std::nullopt});
    (void)co_await write_frame(*pair.client, *handshake->write_message({}));
    (void)handshake->read_message(*co_await read_frame(*pair.client));
    const std::string not_a_greeting = R"({"id":"sender-id","display_name":"Sender","os":"linux"})";
    (void)co_await write_frame(*pair.client, *handshake->write_message(roro::platform::as_bytes(not_a_greeting)));
  };
  runtime.block_on(rogue());
  responding.wait();
  auto &result = *responder.value;
  ASSERT_FALSE(result.ok());
  // The greeting is 55 characters long, so column 55 is its closing brace, the point where the
  // field is known to be absent.
  EXPECT_EQ(result.error(), "missing field `listen_port` at line 1 column 55");
  EXPECT_TRUE(receiver.recorded.empty());
}

TEST_F(IntegrationSecureSession, IdentityProblemsStopBothEnds) {
  sender.identity_problem = "Identity lock poisoned";
  auto pair = run_to_end(runtime, loopback_pair());
  // No responder runs here, so the call must fail before it waits for an answer; otherwise the
  // hang limit would end the test.
  auto result = run_to_end(runtime, open_paired_session(*pair.client, sender, sender.peers[0]));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Identity lock poisoned");
}

}  // namespace
