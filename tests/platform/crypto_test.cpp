/*
 * Runs the platform crypto functions against known answers and against each other: hashes, a MAC,
 * key agreement, authenticated encryption, Base64, hex and constant-time comparison. Inputs and
 * expected values are mostly hex text, which the helpers turn into byte vectors, fixed arrays or
 * secret keys; results go back through to_hex, so a mismatch prints readably. Fallible calls
 * return a result that is checked with ok() before its value is read, and ASSERT is used there
 * because it leaves the function on failure. The cipher tests share one fixture holding a key,
 * nonce, associated data, plaintext and sealed text, while the other tests build their own data.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/crypto.hpp"

namespace {

using namespace roro::platform;

// Decodes two digits at a time, so "000f" gives the bytes 0 and 15. Text that does not start with
// a hex digit at a pair makes std::stoi throw, which fails the test that passed it.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Writing the bound as i + 1 < size keeps empty text from wrapping an unsigned subtraction, and
  // it drops an unpaired last digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Fills a fixed-size array such as a public key or nonce from hex. The text must not decode to
// more bytes than the array holds, because the copy is bounded by the source alone. Shorter text
// leaves the tail at zero, thanks to the value initialisation of out.
template <class Array>
Array array_from_hex(std::string_view hex) {
  Array out{};
  Bytes bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

SecretKey key_from_hex(std::string_view hex) { return SecretKey(from_hex(hex)); }

// ---- SHA-256 ----

struct HashCase {
  // The raw message, hashed as bytes without a terminating null.
  std::string input;
  // Lower-case hex, since it is compared as text with what to_hex returns.
  std::string digest;
};

// The lengths matter for padding, which adds at least 9 bytes to a message. The 56-byte message
// needs 65 bytes and so spills into a second 64-byte block, while the 112-byte one leaves 48 in
// its last block and still fits.
TEST(Sha256, PublishedExamples) {
  const HashCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto &c : cases) {
    auto digest = sha256(as_bytes(c.input));
    ASSERT_TRUE(digest.ok()) << c.input;
    EXPECT_EQ(to_hex(*digest), c.digest) << c.input;
  }
}

// Cuts each message into three chunks at every possible first position and expects the digest of
// the uncut text, so chunk borders must not influence the hash.
TEST(Sha256, ChunksHashLikeTheirJoinedText) {
  const HashCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  // An ASSERT in here returns from the lambda only, not from the test, so the checks after a call
  // still run.
  auto check_all = [&] {
    for (const auto &c : cases) {
      const std::string_view text = c.input;
      // The bound includes text.size(), so the first chunk ranges from empty to the whole text.
      // The empty message still gets one pass, with three empty chunks.
      for (std::size_t first = 0; first <= text.size(); ++first) {
        // The second cut halves what is left. For "abc", first = 0 gives second = 1 and the chunks
        // "", "a", "bc"; first = 2 gives second = 2 and "ab", "", "c", so empty chunks also turn
        // up in the middle.
        const std::size_t second = first + (text.size() - first) / 2;
        auto digest = sha256_of_chunks({as_bytes(text.substr(0, first)), as_bytes(text.substr(first, second - first)),
                                        as_bytes(text.substr(second))});
        ASSERT_TRUE(digest.ok());
        EXPECT_EQ(to_hex(*digest), c.digest) << c.input << " split at " << first << " and " << second;
      }
    }
  };
  // A list with no chunks at all must hash like the empty message, which is cases[0].
  auto none = sha256_of_chunks({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(to_hex(*none), cases[0].digest);

  // A stream under way on the same thread is not disturbed by these digests, and a stream begun on
  // one thread finishes right on another.
  Sha256 stream;
  // Leaves the stream half fed while check_all computes many other digests on this thread. If they
  // shared working state with it, the final digest would not be that of "abc".
  stream.update("ab");
  check_all();
  std::thread other([&] {
    check_all();
    stream.update("c");
  });
  // The join orders the other thread's update before finish below. Until then this thread must not
  // touch the stream, as nothing else synchronises the two.
  other.join();
  auto streamed = stream.finish();
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(to_hex(*streamed), cases[1].digest);
}

TEST(Sha256, MillionAStreamedInUnevenPieces) {
  // Pieces that straddle the 64-byte block boundary exercise the buffering of partial blocks.
  const std::string piece(997, 'a');
  Sha256 hash;
  // 1,000,000 is 1003 pieces of 997 bytes plus 9, so the last update is a short one. A full piece
  // is 15 blocks and 37 bytes, which shifts the fill level of the partial block each time.
  std::size_t left = 1'000'000;
  while (left > 0) {
    std::size_t n = std::min(left, piece.size());
    hash.update(std::string_view(piece).substr(0, n));
    left -= n;
  }
  auto digest = hash.finish();
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(to_hex(*digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Finishing ends the hash: a second call must report an error instead of returning a digest again.
TEST(Sha256, SecondFinishIsAnError) {
  Sha256 hash;
  hash.update("abc");
  ASSERT_TRUE(hash.finish().ok());
  EXPECT_FALSE(hash.finish().ok());
}

// ---- BLAKE2s and HMAC-BLAKE2s ----

TEST(Blake2s, PlainAndKeyedVectors) {
  // 32 bytes, the longest key BLAKE2s accepts.
  const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  struct Case {
    const char *name;
    // Selects the constructor below. A key changes the result even for an empty message, because
    // BLAKE2s processes it as a block of its own ahead of the data; hence the two different
    // digests for empty input.
    bool keyed;
    Bytes input;
    std::string digest;
  } cases[] = {
      {"abc", false, Bytes{'a', 'b', 'c'}, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"empty", false, {}, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"keyed empty", true, {}, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {"keyed 00", true, Bytes{0x00}, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
  };
  for (auto &c : cases) {
    Blake2s hash = c.keyed ? Blake2s(key) : Blake2s();
    hash.update(c.input);
    auto digest = hash.finish();
    ASSERT_TRUE(digest.ok()) << c.name;
    EXPECT_EQ(to_hex(*digest), c.digest) << c.name;
  }
}

TEST(Blake2s, StreamingEqualsOneShot) {
  std::string text(200, 'x');
  // The product is cut to one byte, and as 7 is odd the 200 values are all different. A swapped,
  // lost or repeated byte therefore changes the text. The first byte is zero, so the length has to
  // come from the view and not from a terminator.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  Blake2s hash;
  // The pieces are 63, 2 and 135 bytes. The first stops one byte short of a 64-byte block, the
  // second crosses the border, and the third starts one byte into the next block and crosses two
  // more.
  hash.update(std::string_view(text).substr(0, 63));
  hash.update(std::string_view(text).substr(63, 2));
  hash.update(std::string_view(text).substr(65));
  auto streamed = hash.finish();
  auto whole = blake2s(as_bytes(text));
  ASSERT_TRUE(streamed.ok() && whole.ok());
  EXPECT_EQ(*streamed, *whole);
}

TEST(HmacBlake2s, MatchesIndependentImplementation) {
  // Expected values computed with a separate HMAC over a separate BLAKE2s (64-byte block).
  struct Case {
    // Both keys, 3 and 32 bytes long, are shorter than the hash block, so HMAC pads them with
    // zeros instead of hashing them first.
    Bytes key;
    std::string data;
    std::string mac;
  } cases[] = {
      {Bytes{'k', 'e', 'y'}, "The quick brown fox jumps over the lazy dog",
       "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      {from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), "",
       "e2641d24dfa8dd89e8cb77f1cdc77d8c006e5bebdfc4d6a3a3a6f8d5b7586fb0"},
  };
  for (auto &c : cases) {
    auto mac = hmac_blake2s(c.key, as_bytes(c.data));
    ASSERT_TRUE(mac.ok()) << c.data;
    EXPECT_EQ(to_hex(mac->view()), c.mac) << c.data;
  }
}

// ---- X25519 ----

TEST(X25519, ScalarMultiplicationVectors) {
  struct Case {
    // The scalars are raw and X25519 has to clamp them: the first starts with a5, whose low three
    // bits are cleared to give a0. The second u ends in 93, whose top bit has to be ignored.
    std::string scalar, u, out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (auto &c : cases) {
    auto shared = x25519(key_from_hex(c.scalar), array_from_hex<PublicKey>(c.u));
    // The streamed message is evaluated only when the assertion fails, so error() is not read from
    // a successful result.
    ASSERT_TRUE(shared.ok()) << c.scalar << ": " << shared.error();
    EXPECT_EQ(to_hex(shared->view()), c.out);
  }
}

TEST(X25519, IteratedThousandTimes) {
  // k, u = X25519(k, u), k starting and u starting at the base point 9.
  PublicKey k{};
  // Coordinates are little-endian, so the value 9 sits in the first byte and the rest stay zero.
  k[0] = 9;
  PublicKey u = k;
  std::string after_one;
  for (int i = 0; i < 1000; ++i) {
    auto next = x25519(SecretKey(k), u);
    ASSERT_TRUE(next.ok());
    // u must take the old k before k is overwritten. In the reverse order both would hold the new
    // output and the sequence would go wrong from the second round on.
    u = k;
    std::copy_n(next->data(), 32, k.begin());
    // Keeping the first result helps to tell a wrong multiplication from an error that appears
    // only in later rounds.
    if (i == 0) after_one = to_hex(k);
  }
  EXPECT_EQ(after_one, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Checks each step of an exchange: public keys derived from the private ones, then the shared
// secret from both sides. Each side combines its own private key with the other's public key, and
// both must reach the same value.
TEST(X25519, DiffieHellmanExample) {
  SecretKey alice = key_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  SecretKey bob = key_from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  auto alice_public = x25519_public_key(alice);
  auto bob_public = x25519_public_key(bob);
  ASSERT_TRUE(alice_public.ok() && bob_public.ok());
  EXPECT_EQ(to_hex(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519(alice, *bob_public);
  auto ba = x25519(bob, *alice_public);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(to_hex(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(ba->view()), to_hex(ab->view()));
}

// Clamping makes every scalar a multiple of 8, so a point whose order divides 8 ends at the
// identity and the output would be zero whatever the private key is. Such a secret depends on
// nothing private, so the exchange must fail, with exactly this message.
TEST(X25519, LowOrderPeerKeysAreRefused) {
  SecretKey own = key_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const char *low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // all zero
      "0100000000000000000000000000000000000000000000000000000000000000",  // order 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
  };
  for (const char *peer : low_order) {
    auto shared = x25519(own, array_from_hex<PublicKey>(peer));
    ASSERT_FALSE(shared.ok()) << peer;
    EXPECT_EQ(shared.error(), "The key exchange failed: the other device's key is not usable");
  }
}

// Random keys have no expected values, so this checks relations: two pairs differ, a public key
// matches its own private key, and both sides derive the same secret.
TEST(X25519, GeneratedPairsAgreeAndDiffer) {
  auto a = generate_x25519_key_pair();
  auto b = generate_x25519_key_pair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->public_key, b->public_key);
  auto derived = x25519_public_key(a->private_key);
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(*derived, a->public_key);
  auto ab = x25519(a->private_key, b->public_key);
  auto ba = x25519(b->private_key, a->public_key);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(to_hex(ab->view()), to_hex(ba->view()));
}

// ---- ChaCha20-Poly1305 ----

class ChaChaPolyExample : public ::testing::Test {
 protected:
  // With a fixed key and nonce the cipher is deterministic, which is what allows sealed output to
  // be compared with a constant. The test framework builds a new fixture for each test, so no test
  // sees another's state.
  const SecretKey key = key_from_hex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  const ChaCha20Poly1305::Nonce nonce = array_from_hex<ChaCha20Poly1305::Nonce>("070000004041424344454647");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // The ciphertext, as long as the plaintext at 114 bytes, followed by the 16-byte tag on the last
  // line: 130 bytes in all.
  const std::string sealed =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST_F(ChaChaPolyExample, SealsAndOpensThePublishedExample) {
  auto aead = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(aead.ok());
  auto ciphertext = aead->seal(nonce, aad, as_bytes(plaintext));
  ASSERT_TRUE(ciphertext.ok());
  EXPECT_EQ(to_hex(*ciphertext), sealed);
  // The same context switches direction between messages, as a handshake needs.
  auto opened = aead->open(nonce, aad, from_hex(sealed));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
}

// Changes one input at a time by a single bit, then checks that opening fails and that the output
// buffer holds only zeros.
TEST_F(ChaChaPolyExample, ForgeriesFailAndLeaveNoPlaintext) {
  auto aead = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(aead.ok());
  struct Case {
    const char *name;
    Bytes ciphertext;
    Bytes aad;
    ChaCha20Poly1305::Nonce nonce;
  };
  Bytes flipped_body = from_hex(sealed);
  // Turns the fourth ciphertext byte from 34 into 35. The tag covers the ciphertext, so one bit is
  // enough to refuse the whole message.
  flipped_body[3] ^= 0x01;
  Bytes flipped_tag = from_hex(sealed);
  flipped_tag.back() ^= 0x80;
  Bytes other_aad = aad;
  other_aad[0] ^= 0x01;
  auto other_nonce = nonce;
  other_nonce[11] ^= 0x01;
  const Case cases[] = {
      {"body", flipped_body, aad, nonce},
      {"tag", flipped_tag, aad, nonce},
      {"associated data", from_hex(sealed), other_aad, nonce},
      {"nonce", from_hex(sealed), aad, other_nonce},
      {"shorter than a tag", Bytes(15, 0), aad, nonce},
  };
  for (const auto &c : cases) {
    // The 0xAA fill makes the zero check below meaningful, since a buffer that was merely left
    // alone would fail it. The size test keeps the 15-byte case from wrapping around in 15 - 16;
    // its buffer is empty, so the zero check holds trivially there.
    Bytes out(c.ciphertext.size() >= 16 ? c.ciphertext.size() - 16 : 0, 0xAA);
    auto status = aead->open_into(c.nonce, c.aad, c.ciphertext, out);
    ASSERT_FALSE(status.ok()) << c.name;
    // One message serves all causes, so a caller cannot tell from it which part did not match.
    EXPECT_EQ(status.error(), "decrypt error") << c.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) << c.name;
  }
  // A failed message does not spoil the context for the next one.
  EXPECT_TRUE(aead->open(nonce, aad, from_hex(sealed)).ok());
}

TEST_F(ChaChaPolyExample, OpensInPlaceAndWipesAForgeryWhereItLies) {
  auto aead = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(aead.ok());
  Bytes message = from_hex(sealed);
  // Covers the first 114 bytes of message itself, so plaintext replaces ciphertext at the same
  // address. The tag lies behind the span and is not part of the output.
  const std::span<std::uint8_t> body(message.data(), message.size() - ChaCha20Poly1305::tag_size);
  ASSERT_TRUE(aead->open_into(nonce, aad, message, body).ok());
  EXPECT_EQ(std::string(body.begin(), body.end()), plaintext);

  Bytes forged = from_hex(sealed);
  forged[7] ^= 0x01;
  const std::span<std::uint8_t> forged_body(forged.data(), forged.size() - ChaCha20Poly1305::tag_size);
  auto refused = aead->open_into(nonce, aad, forged, forged_body);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "decrypt error");
  // Input and output share memory here, so a refused message loses its ciphertext too and cannot
  // be tried again from this buffer.
  EXPECT_TRUE(std::all_of(forged_body.begin(), forged_body.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(ChaChaPolyExample, ACopySealsInPlaceAndOpensLikeTheOriginal) {
  auto aead = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(aead.ok());
  auto copy = aead->copy();
  ASSERT_TRUE(copy.ok());
  // The original goes on working after it was copied, and the copy outlives it.
  EXPECT_EQ(to_hex(*aead->seal(nonce, aad, as_bytes(plaintext))), sealed);
  // Puts an error in place of the cipher, so everything below has to work from the copy's own
  // state.
  aead = roro::fail("gone");

  Bytes message(as_bytes(plaintext).begin(), as_bytes(plaintext).end());
  // Makes room for the tag before any span is taken, because growing the vector may move its
  // storage. The filler is not zero, so a tag byte that was never written would show up in the
  // comparison.
  message.resize(message.size() + ChaCha20Poly1305::tag_size, 0xEE);
  // The input is the first 114 bytes and the output all 130, both starting at the same address.
  ASSERT_TRUE(copy->seal_into(nonce, aad, std::span(message).first(plaintext.size()), message).ok());
  EXPECT_EQ(to_hex(message), sealed);
  auto opened = copy->open(nonce, aad, message);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
}

TEST(ChaCha20Poly1305Counter, NonceIsFourZeroBytesThenLittleEndianCounter) {
  // Every byte of the counter is different, so a wrong byte order or offset shows: the lowest
  // byte, 01, must come right after the four zero bytes.
  auto nonce = ChaCha20Poly1305::counter_nonce(0x0807060504030201ULL);
  EXPECT_EQ(to_hex(nonce), "000000000102030405060708");
  // Read as hex, the 64 digits give 32 bytes of 0x11.
  auto aead = ChaCha20Poly1305::create(key_from_hex(std::string(64, '1')));
  ASSERT_TRUE(aead.ok());
  // The overload taking a counter must build the same nonce as counter_nonce, or the two sealed
  // texts would differ.
  auto by_counter = aead->seal(0x0807060504030201ULL, {}, as_bytes("payload"));
  auto by_nonce = aead->seal(nonce, {}, as_bytes("payload"));
  ASSERT_TRUE(by_counter.ok() && by_nonce.ok());
  EXPECT_EQ(*by_counter, *by_nonce);
  // An empty message without associated data is valid and seals to the bare 16-byte tag, which
  // must still open.
  auto empty = aead->seal(1, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_TRUE(aead->open(1, {}, *empty).ok());
}

// ---- Base64 ----

TEST(Base64, PublishedVectorsBothWays) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so each amount of padding. For "f", 0x66
  // splits into 011001 and 10 filled up with zeros to 100000, that is 25 and 32, or "Zg", plus two
  // padding characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto &[plain, text] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

// 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving three
// characters and one padding sign.
TEST(Base64, KeyRoundTripIs44Characters) {
  Bytes key(32);
  // Runs from 255 down to 162 without wrapping, so the bytes are all different and have their top
  // bit set.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i * 3);
  std::string text = base64_encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  auto decoded = base64_decode(text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, key);
}

// Each byte string has exactly one accepted spelling. In "Zh==" the h is 33, or 100001, and its
// low four bits belong to no byte; ignoring them would decode it like "Zg==". The offset names the
// first character that breaks a rule, which for stray bits is the last one before the padding.
TEST(Base64, RefusesNonCanonicalText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "Invalid Base64 text: its length is not a multiple of 4"},
      {"Zm9vY", "Invalid Base64 text: its length is not a multiple of 4"},
      {"Zm9-", "Invalid Base64 text: unexpected character at offset 3"},      // URL-safe alphabet
      {"Zm9_", "Invalid Base64 text: unexpected character at offset 3"},
      {"Zm 9", "Invalid Base64 text: unexpected character at offset 2"},
      {"Zg=a", "Invalid Base64 text: unexpected character at offset 2"},      // padding inside
      {"Z===", "Invalid Base64 text: unexpected character at offset 1"},
      {"====", "Invalid Base64 text: unexpected character at offset 0"},
      {"Zg==Zg==", "Invalid Base64 text: unexpected character at offset 2"},  // padding mid-text
      {"Zh==", "Invalid Base64 text: unexpected character at offset 1"},      // stray low bits
      {"Zm9=", "Invalid Base64 text: unexpected character at offset 2"},
  };
  for (const auto &[text, error] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

// Bytes below 0x10 keep their leading zero, so the text is always twice as long as the input.
TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(to_hex(Bytes{}), "");
}

// Inputs of different length are unequal even when one is a prefix of the other, and two empty
// inputs are equal. Only the answers are checked here, not the time taken.
TEST(ConstantTimeEquality, ComparesLengthAndBytes) {
  EXPECT_TRUE(equal_constant_time(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(equal_constant_time(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  EXPECT_FALSE(equal_constant_time(Bytes{1, 2}, Bytes{1, 2, 3}));
  EXPECT_TRUE(equal_constant_time(Bytes{}, Bytes{}));
}

}  // namespace
