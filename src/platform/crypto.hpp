// Cryptographic primitives on the system's crypto library: SHA-256, BLAKE2s and HMAC-BLAKE2s,
// X25519, ChaCha20-Poly1305 and Base64.
//
// Promises:
// - every failure of the library comes back as a sentence, never as an exception or a crash;
// - secret material (private keys, shared secrets, AEAD keys, decrypted data of a message whose
//   tag failed) is wiped as soon as it is no longer needed;
// - X25519 refuses a peer key that yields an all-zero shared secret (low-order points);
// - Base64 decoding accepts only canonical standard-alphabet text with "=" padding.
// The caller keeps each object to one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace roro::platform {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for hashing and for payloads.
ByteView as_bytes(std::string_view text);

// Overwrites memory in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes);

// Compares two byte strings in time that depends only on their lengths.
bool equal_constant_time(ByteView a, ByteView b);

// A fixed-size secret, wiped when it goes away. Copies are secrets of their own.
template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(ByteView from) {
    bytes_.fill(0);
    std::copy_n(from.begin(), std::min(from.size(), N), bytes_.begin());
  }
  Secret(const Secret &other) : bytes_(other.bytes_) {}
  Secret &operator=(const Secret &other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~Secret() { wipe(bytes_); }

  std::uint8_t *data() { return bytes_.data(); }
  const std::uint8_t *data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  ByteView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey = Secret<32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(ByteView bytes);

// ---- SHA-256 ----------------------------------------------------------------------------------

// Streaming SHA-256. A failed step is remembered and reported by finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256 &&) noexcept;
  Sha256 &operator=(Sha256 &&) noexcept;

  void update(ByteView data);
  void update(std::string_view text) { update(as_bytes(text)); }
  // The digest of everything given so far; the object is then spent.
  Result<Digest> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// One-shot digests: each thread starts every one from an empty context it set up once.
Result<Digest> sha256(ByteView data);
// SHA-256 of the chunks one after the other, as of their concatenation, without joining them.
Result<Digest> sha256_of_chunks(std::initializer_list<ByteView> chunks);

// ---- BLAKE2s-256 and HMAC-BLAKE2s --------------------------------------------------------------

// Streaming BLAKE2s with a 32-byte output, plain or keyed (key of 1 to 32 bytes).
class Blake2s {
 public:
  Blake2s();
  explicit Blake2s(ByteView key);
  ~Blake2s();
  Blake2s(Blake2s &&) noexcept;
  Blake2s &operator=(Blake2s &&) noexcept;

  void update(ByteView data);
  void update(std::string_view text) { update(as_bytes(text)); }
  Result<Digest> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Result<Digest> blake2s(ByteView data);

// HMAC over BLAKE2s-256 with its 64-byte block, as used for key derivation. The result is a
// secret when the key is.
Result<SecretKey> hmac_blake2s(ByteView key, ByteView data);

// ---- X25519 -----------------------------------------------------------------------------------

struct X25519KeyPair {
  SecretKey private_key;
  PublicKey public_key;
};

// A new key pair from the secure random source.
Result<X25519KeyPair> generate_x25519_key_pair();

Result<PublicKey> x25519_public_key(const SecretKey &private_key);

// The shared secret of our private key and the peer's public key. Fails for a peer key that
// gives an all-zero secret.
Result<SecretKey> x25519(const SecretKey &private_key, const PublicKey &peer_public_key);

// ---- ChaCha20-Poly1305 ------------------------------------------------------------------------

// ChaCha20-Poly1305 under one key. Sessions use a 64-bit counter nonce, laid out as four zero
// bytes and the counter in little-endian order; the full 96-bit nonce is accepted too. The
// cipher context is built once and reused for every message; the key is wiped with the object.
class ChaCha20Poly1305 {
 public:
  static constexpr std::size_t tag_size = 16;
  using Nonce = std::array<std::uint8_t, 12>;

  static Nonce counter_nonce(std::uint64_t counter);
  static Result<ChaCha20Poly1305> create(const SecretKey &key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305 &&) noexcept;
  ChaCha20Poly1305 &operator=(ChaCha20Poly1305 &&) noexcept;

  // A second context with the same key, for sealing or opening on another thread.
  Result<ChaCha20Poly1305> copy() const;

  // Writes the ciphertext followed by its tag into `out`, which must hold exactly
  // plaintext.size() + tag_size bytes; it may start at the plaintext itself (sealing in place)
  // but must not overlap it otherwise.
  Status seal_into(const Nonce &nonce, ByteView associated_data, ByteView plaintext,
                   std::span<std::uint8_t> out);
  // Writes the plaintext (exactly ciphertext.size() - tag_size bytes) into `out`, which may be
  // the ciphertext's own first bytes (decrypting in place) but must not overlap it otherwise.
  // When the tag does not verify, `out` is wiped and "decrypt error" is returned.
  Status open_into(const Nonce &nonce, ByteView associated_data, ByteView ciphertext,
                   std::span<std::uint8_t> out);

  Result<Bytes> seal(const Nonce &nonce, ByteView associated_data, ByteView plaintext);
  Result<Bytes> open(const Nonce &nonce, ByteView associated_data, ByteView ciphertext);
  Result<Bytes> seal(std::uint64_t counter, ByteView associated_data, ByteView plaintext) {
    return seal(counter_nonce(counter), associated_data, plaintext);
  }
  Result<Bytes> open(std::uint64_t counter, ByteView associated_data, ByteView ciphertext) {
    return open(counter_nonce(counter), associated_data, ciphertext);
  }

 private:
  struct Context;
  explicit ChaCha20Poly1305(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// The sentence of a message whose tag does not verify.
inline constexpr std::string_view kAeadTagMismatch = "decrypt error";

// ---- Base64 -----------------------------------------------------------------------------------

// Standard alphabet with "=" padding.
std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);

}  // namespace roro::platform
