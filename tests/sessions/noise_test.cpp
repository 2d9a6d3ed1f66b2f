/*
 * Runs the handshake and transport code against recorded vectors first, then against live XX and
 * NN exchanges with keys made on the spot. Two handshake objects pass messages directly to each
 * other in memory, the initiator writing first and the turns alternating, until each side yields a
 * transport that encrypts and decrypts with its own counters. The vector test fixes the ephemeral
 * keys and compares exact bytes; the live tests compare sizes, error texts and what the two ends
 * agree on. Many checks reuse a handshake or transport after a refused call, so a refusal that
 * changed its state would show up in a later step.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sessions/noise.hpp"

namespace {

using namespace roro::sessions;
using roro::platform::PublicKey;
using roro::platform::SecretKey;
using roro::platform::to_hex;

// Takes two digits at a time, so "0aff" gives the bytes 10 and 255. The bound `i + 1` leaves out
// an unpaired last digit, and a pair that does not begin with a hex digit makes std::stoi throw,
// which fails the test.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// An absent field becomes nullopt, the same value the live tests pass for a key that is not given,
// so one call to start() serves vectors with and without static keys.
std::optional<SecretKey> key_field(const nlohmann::json &v, const char *name) {
  if (!v.contains(name)) return std::nullopt;
  return SecretKey(from_hex(v[name].get<std::string>()));
}

PublicKey public_of(const SecretKey &key) { return *roro::platform::x25519_public_key(key); }

// ---- Published vectors ----

TEST(NoiseVectors, ReproduceEveryMessageAndHandshakeHash) {
  std::ifstream file(RORO_SOURCE_DIR "/tests/sessions/data/noise-vectors.json");
  ASSERT_TRUE(file) << "missing vector file";
  const auto vectors = nlohmann::json::parse(file)["vectors"];
  // Counts the vectors that get past the name filter; without it, a file in which no name matched
  // would pass with nothing checked.
  int checked = 0;
  for (const auto &v : vectors) {
    const std::string name = v["protocol_name"];
    if (name != "Noise_XX_25519_ChaChaPoly_BLAKE2s" && name != "Noise_NN_25519_ChaChaPoly_BLAKE2s") continue;
    SCOPED_TRACE(name);
    const bool xx = name.starts_with("Noise_XX");
    // Builds one side from the fields that share a prefix: "init" reads init_prologue, init_static
    // and init_ephemeral. The ephemeral key has to come from the vector, since a random one would
    // change every ciphertext compared below.
    auto side = [&](HandshakeRole role, const char *prefix) {
      const std::string p(prefix);
      return NoiseHandshake::start({xx ? HandshakePattern::XX : HandshakePattern::NN, role,
                                    from_hex(v[p + "_prologue"].get<std::string>()), key_field(v, (p + "_static").c_str()),
                                    key_field(v, (p + "_ephemeral").c_str())});
    };
    auto initiator = side(HandshakeRole::initiator, "init");
    auto responder = side(HandshakeRole::responder, "resp");
    ASSERT_TRUE(initiator.ok() && responder.ok());

    const auto &messages = v["messages"];
    // XX takes three messages and NN two. The check after this asks for at least one message more,
    // so the transport loop below has something to run on.
    const std::size_t handshake_messages = xx ? 3 : 2;
    ASSERT_GT(messages.size(), handshake_messages);
    for (std::size_t i = 0; i < handshake_messages; ++i) {
      // Even indexes are written by the initiator, odd ones by the responder.
      auto &sender = i % 2 == 0 ? *initiator : *responder;
      auto &receiver = i % 2 == 0 ? *responder : *initiator;
      const Bytes payload = from_hex(messages[i]["payload"].get<std::string>());
      auto written = sender.write_message(payload);
      ASSERT_TRUE(written.ok()) << "message " << i << ": " << written.error();
      EXPECT_EQ(to_hex(*written), messages[i]["ciphertext"]) << "message " << i;
      auto read = receiver.read_message(*written);
      ASSERT_TRUE(read.ok()) << "message " << i << ": " << read.error();
      EXPECT_EQ(*read, payload) << "message " << i;
    }
    // Only XX sends static keys, so only there can each side be asked for the other's key.
    if (xx) {
      EXPECT_EQ(initiator->remote_static_key(), public_of(*key_field(v, "resp_static")));
      EXPECT_EQ(responder->remote_static_key(), public_of(*key_field(v, "init_static")));
    }
    ASSERT_TRUE(initiator->is_finished() && responder->is_finished());
    auto init_transport = initiator->into_transport();
    auto resp_transport = responder->into_transport();
    ASSERT_TRUE(init_transport.ok() && resp_transport.ok());
    // Both ends are compared with the recorded hash and not just with each other, as two ends
    // making the same mistake would still agree.
    EXPECT_EQ(to_hex(init_transport->handshake_hash()), v["handshake_hash"]);
    EXPECT_EQ(to_hex(resp_transport->handshake_hash()), v["handshake_hash"]);

    // After the handshake the vectors keep alternating senders.
    for (std::size_t i = handshake_messages; i < messages.size(); ++i) {
      // The index runs on from the handshake, and so does the parity: XX starts here at 3, so the
      // responder sends first, while NN starts at 2 with the initiator.
      auto &sender = i % 2 == 0 ? *init_transport : *resp_transport;
      auto &receiver = i % 2 == 0 ? *resp_transport : *init_transport;
      const Bytes payload = from_hex(messages[i]["payload"].get<std::string>());
      auto sealed = sender.encrypt(payload);
      ASSERT_TRUE(sealed.ok()) << "message " << i;
      EXPECT_EQ(to_hex(*sealed), messages[i]["ciphertext"]) << "message " << i;
      auto opened = receiver.decrypt(*sealed);
      ASSERT_TRUE(opened.ok()) << "message " << i << ": " << opened.error();
      EXPECT_EQ(*opened, payload) << "message " << i;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

// ---- Live handshakes ----

struct Pair {
  NoiseHandshake initiator;
  NoiseHandshake responder;
  // What the opposite side must report as its remote static key once it has read the message that
  // carries it.
  PublicKey initiator_public;
  PublicKey responder_public;
};

// Gives no ephemeral keys and an empty prologue on both sides. The message bytes therefore differ
// from run to run, and callers can check lengths and agreement but no fixed ciphertext.
Pair fresh_xx_pair() {
  auto a = *roro::platform::generate_x25519_key_pair();
  auto b = *roro::platform::generate_x25519_key_pair();
  auto i = NoiseHandshake::start({HandshakePattern::XX, HandshakeRole::initiator, {}, a.private_key, std::nullopt});
  auto r = NoiseHandshake::start({HandshakePattern::XX, HandshakeRole::responder, {}, b.private_key, std::nullopt});
  return Pair{std::move(*i), std::move(*r), a.public_key, b.public_key};
}

// Runs the three XX messages with greetings; returns the two transports (initiator first).
std::pair<NoiseTransport, NoiseTransport> complete(Pair &p) {
  // EXPECT is used because the ASSERT macros of GoogleTest only work in functions that return
  // void. The && keeps a failed write from being dereferenced for the read.
  auto m1 = p.initiator.write_message({});
  EXPECT_TRUE(m1.ok() && p.responder.read_message(*m1).ok());
  auto m2 = p.responder.write_message(roro::platform::as_bytes("responder hello"));
  EXPECT_TRUE(m2.ok() && p.initiator.read_message(*m2).ok());
  auto m3 = p.initiator.write_message(roro::platform::as_bytes("initiator hello"));
  EXPECT_TRUE(m3.ok() && p.responder.read_message(*m3).ok());
  return {std::move(*p.initiator.into_transport()), std::move(*p.responder.into_transport())};
}

TEST(NoiseXX, StaticKeysAreLearnedInOrderAndSizesAreAsLaidOut) {
  Pair p = fresh_xx_pair();
  auto m1 = p.initiator.write_message({});
  ASSERT_TRUE(m1.ok());
  // The ephemeral key alone: no key is agreed yet, so the empty payload is sent in clear and gets
  // no tag.
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(p.responder.read_message(*m1).ok());
  auto m2 = p.responder.write_message(roro::platform::as_bytes("hello"));
  ASSERT_TRUE(m2.ok());
  // 32 for e, 32 + 16 for s and 5 + 16 for the payload make 101.
  EXPECT_EQ(m2->size(), 96u + 5);  // e, s and its tag, the payload and its tag
  EXPECT_FALSE(p.initiator.remote_static_key().has_value());
  auto greeting = p.initiator.read_message(*m2);
  ASSERT_TRUE(greeting.ok());
  EXPECT_EQ(std::string(greeting->begin(), greeting->end()), "hello");
  // The pinned-key check happens here, before message 3 reveals the initiator.
  EXPECT_EQ(p.initiator.remote_static_key(), p.responder_public);
  // The responder has only seen the initiator's ephemeral key so far; the static key travels in
  // message 3.
  EXPECT_FALSE(p.responder.remote_static_key().has_value());
  EXPECT_FALSE(p.initiator.is_finished());
  auto m3 = p.initiator.write_message(roro::platform::as_bytes("hi"));
  ASSERT_TRUE(m3.ok());
  // No new ephemeral key this time: 32 + 16 for the static key and 2 + 16 for the payload make 66.
  EXPECT_EQ(m3->size(), 64u + 2);
  ASSERT_TRUE(p.responder.read_message(*m3).ok());
  EXPECT_EQ(p.responder.remote_static_key(), p.initiator_public);
  EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
}

TEST(NoiseXX, TamperedHandshakeMessagesFail) {
  // {message to tamper, byte offset, side whose read fails, expected text}
  struct Case {
    const char *name;
    int message;
    std::size_t offset;
    // The number of the message whose read must fail, which can be later than the altered one: a
    // change to message 1 goes unnoticed until message 2 is read.
    int failing_read;
  } cases[] = {
      {"message 1 ephemeral key", 1, 5, 2},  // unauthenticated here, caught by message 2's tags
      {"message 2 ephemeral key", 2, 0, 2},
      {"message 2 encrypted static key", 2, 40, 2},
      {"message 2 payload tag", 2, 100, 2},
      {"message 3 encrypted static key", 3, 10, 3},
      {"message 3 payload", 3, 60, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = fresh_xx_pair();
    // Entry 0 is a filler so that the message number, counted from 1, indexes both arrays
    // directly.
    NoiseHandshake *writers[] = {nullptr, &p.initiator, &p.responder, &p.initiator};
    NoiseHandshake *readers[] = {nullptr, &p.responder, &p.initiator, &p.responder};
    // With 8 payload bytes, message 2 holds e at 0 to 31, the sealed static key at 32 to 79 and
    // the sealed payload at 80 to 103. Message 3 holds the sealed static key at 0 to 47 and the
    // sealed payload at 48 to 71. The offsets in the table are picked from these ranges.
    const Bytes payload(8, 'x');
    for (int m = 1; m <= 3; ++m) {
      auto msg = writers[m]->write_message(payload);
      ASSERT_TRUE(msg.ok());
      // Altered after the write, so the writer's own state still covers the original bytes and the
      // two sides drift apart.
      if (m == c.message) (*msg)[c.offset] ^= 0x20;
      auto read = readers[m]->read_message(*msg);
      if (m == c.failing_read) {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), "decrypt error");
        // A failed handshake cannot be resumed or turned into a session.
        EXPECT_FALSE(readers[m]->into_transport().ok());
        EXPECT_FALSE(readers[m]->write_message({}).ok());
        break;
      }
      ASSERT_TRUE(read.ok()) << "message " << m << ": " << read.error();
    }
  }
}

TEST(NoiseXX, MessageSizeLimits) {
  Pair p = fresh_xx_pair();
  // Message 1 is the ephemeral key followed by the payload in clear.
  auto too_big = p.initiator.write_message(Bytes(kNoiseMaxMessage - 32 + 1));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "input error");
  // One byte less than the refused payload: 65,503 and the 32-byte key fill the 65,535 bytes
  // exactly. It is written by the same handshake object, which must still be at message 1.
  auto largest = p.initiator.write_message(Bytes(kNoiseMaxMessage - 32));
  ASSERT_TRUE(largest.ok()) << "an oversized payload must not spoil the handshake";
  EXPECT_EQ(largest->size(), kNoiseMaxMessage);
  ASSERT_TRUE(p.responder.read_message(*largest).ok());

  // Message 2 carries 96 bytes besides the payload: the largest payload is 65,439 bytes.
  EXPECT_EQ(p.responder.write_message(Bytes(kNoiseMaxMessage - 96 + 1)).error(), "input error");
  auto m2 = p.responder.write_message(Bytes(kNoiseMaxMessage - 96));
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->size(), kNoiseMaxMessage);
  ASSERT_TRUE(p.initiator.read_message(*m2).ok());
}

TEST(NoiseXX, MalformedIncomingLengthsAreInputErrors) {
  const std::pair<const char *, std::size_t> cases[] = {
      {"shorter than an ephemeral key", 31},
      {"longer than the maximum", kNoiseMaxMessage + 1},
  };
  for (const auto &[name, size] : cases) {
    // A new pair for each length, so that the second case does not depend on what the first
    // refusal left behind.
    Pair p = fresh_xx_pair();
    auto read = p.responder.read_message(Bytes(size, 7));
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error(), "input error") << name;
  }
  // The initiator only accepts a message 2 after its own message 1, so the short one is cut from a
  // real exchange. The expected text shows that the length is checked before anything is
  // decrypted.
  Pair p = fresh_xx_pair();
  auto m1 = p.initiator.write_message({});
  ASSERT_TRUE(p.responder.read_message(*m1).ok());
  auto m2 = p.responder.write_message({});
  ASSERT_TRUE(m2.ok());
  m2->resize(95);  // one byte short of e, s and the payload tag
  EXPECT_EQ(p.initiator.read_message(*m2).error(), "input error");
}

TEST(NoiseXX, AllZeroEphemeralKeyIsRefused) {
  // A peer that sends the identity point would make every derived key public.
  const char *expected = "The key exchange failed: the other device's key is not usable";
  {
    Pair p = fresh_xx_pair();
    ASSERT_TRUE(p.responder.read_message(Bytes(32, 0)).ok());  // e is only hashed on arrival
    // The first key exchange that uses the received e is done while writing message 2, so the
    // refusal appears here and not in the read above.
    auto m2 = p.responder.write_message({});
    ASSERT_FALSE(m2.ok());
    EXPECT_EQ(m2.error(), expected);
  }
  {
    Pair p = fresh_xx_pair();
    auto m1 = p.initiator.write_message({});
    ASSERT_TRUE(p.responder.read_message(*m1).ok());
    auto m2 = p.responder.write_message({});
    ASSERT_TRUE(m2.ok());
    // Replaces only the ephemeral key at the front. The initiator runs the key exchange before it
    // opens the static key behind it, so the error names the exchange instead of "decrypt error",
    // and no remote key is stored.
    std::fill_n(m2->begin(), 32, 0);
    auto read = p.initiator.read_message(*m2);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), expected);
    EXPECT_FALSE(p.initiator.remote_static_key().has_value());
  }
}

TEST(NoiseHandshakeMisuse, RefusedWithoutSideEffects) {
  EXPECT_EQ(NoiseHandshake::start({HandshakePattern::XX, HandshakeRole::initiator, {}, std::nullopt, std::nullopt})
                .error(),
            "The Noise handshake needs this device's static key");
  Pair p = fresh_xx_pair();
  // The initiator writes first, so at the start the responder may not write and the initiator may
  // not read. The 32 bytes given to the read are a valid length for a first message, which leaves
  // the turn as the reason for the refusal.
  EXPECT_EQ(p.responder.write_message({}).error(), "Noise handshake message out of turn");
  EXPECT_EQ(p.initiator.read_message(Bytes(32)).error(), "Noise handshake message out of turn");
  EXPECT_EQ(p.initiator.into_transport().error(), "The Noise handshake is not finished");
  // None of the refusals above disturbed the real exchange.
  auto [initiator, responder] = complete(p);
  auto sealed = initiator.encrypt(roro::platform::as_bytes("ok"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(responder.decrypt(*sealed).ok());
}

TEST(NoiseNN, CompletesWithoutStaticKeys) {
  auto i = NoiseHandshake::start({HandshakePattern::NN, HandshakeRole::initiator, {}, std::nullopt, std::nullopt});
  auto r = NoiseHandshake::start({HandshakePattern::NN, HandshakeRole::responder, {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(i.ok() && r.ok());
  auto m1 = i->write_message({});
  ASSERT_TRUE(m1.ok() && r->read_message(*m1).ok());
  auto m2 = r->write_message({});
  ASSERT_TRUE(m2.ok() && i->read_message(*m2).ok());
  EXPECT_TRUE(i->is_finished() && r->is_finished());
  // Still empty after the finish: NN authenticates nobody, and the ends can only compare the
  // handshake hash.
  EXPECT_FALSE(i->remote_static_key().has_value());
  EXPECT_EQ(i->handshake_hash(), r->handshake_hash());
}

// ---- Transport ----

class NoiseTransportTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one begins with transports whose counters are unused. The
  // members are optional because they can only be filled once a handshake has finished.
  void SetUp() override {
    Pair p = fresh_xx_pair();
    auto [i, r] = complete(p);
    initiator.emplace(std::move(i));
    responder.emplace(std::move(r));
  }
  std::optional<NoiseTransport> initiator;
  std::optional<NoiseTransport> responder;
};

TEST_F(NoiseTransportTest, BothDirectionsInOrder) {
  for (int round = 0; round < 3; ++round) {
    std::string there = "to responder " + std::to_string(round);
    std::string back = "to initiator " + std::to_string(round);
    auto a = initiator->encrypt(roro::platform::as_bytes(there));
    // Sealed before the first message is opened: the directions count separately, so messages may
    // cross on the way.
    auto b = responder->encrypt(roro::platform::as_bytes(back));
    ASSERT_TRUE(a.ok() && b.ok());
    auto ra = responder->decrypt(*a);
    auto rb = initiator->decrypt(*b);
    ASSERT_TRUE(ra.ok() && rb.ok());
    EXPECT_EQ(std::string(ra->begin(), ra->end()), there);
    EXPECT_EQ(std::string(rb->begin(), rb->end()), back);
  }
  EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
}

TEST_F(NoiseTransportTest, SizeLimitsOfTransportMessages) {
  auto largest = initiator->encrypt(Bytes(kNoiseMaxPlaintext, 1));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), kNoiseMaxMessage);
  auto too_big = initiator->encrypt(Bytes(kNoiseMaxPlaintext + 1, 1));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "input error");
  // Shorter than the 16-byte tag, which counts as a failed decryption; a message over the maximum
  // is an input error instead.
  EXPECT_EQ(responder->decrypt(Bytes(15)).error(), "decrypt error");
  EXPECT_EQ(responder->decrypt(Bytes(kNoiseMaxMessage + 1)).error(), "input error");
  // The refusals consumed no counter value on either side.
  auto opened = responder->decrypt(*largest);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->size(), kNoiseMaxPlaintext);
}

TEST_F(NoiseTransportTest, ForgedReplayedAndReorderedMessagesFail) {
  // The two messages take counters 0 and 1 of the initiator's direction, and the responder opens
  // only the one whose counter is next.
  auto first = initiator->encrypt(roro::platform::as_bytes("first"));
  auto second = initiator->encrypt(roro::platform::as_bytes("second"));
  ASSERT_TRUE(first.ok() && second.ok());
  // A copy, because the untouched message must still open further down.
  Bytes forged = *first;
  forged[0] ^= 1;
  EXPECT_EQ(responder->decrypt(forged).error(), "decrypt error");
  EXPECT_EQ(responder->decrypt(*second).error(), "decrypt error");  // out of order
  // The two failures left the responder at counter 0, so the first message opens and moves it to
  // 1. The replay then fails without moving it, and the second message, sealed with 1, opens.
  ASSERT_TRUE(responder->decrypt(*first).ok());
  EXPECT_EQ(responder->decrypt(*first).error(), "decrypt error");  // replay
  EXPECT_TRUE(responder->decrypt(*second).ok());
  // A message sealed for one direction does not open in the other.
  auto own = initiator->encrypt(roro::platform::as_bytes("mine"));
  ASSERT_TRUE(own.ok());
  EXPECT_FALSE(initiator->decrypt(*own).ok());
}

}  // namespace
