// The Noise handshake that authenticates and encrypts every connection between two devices:
// Noise_XX_25519_ChaChaPoly_BLAKE2s (and Noise_NN for tests of the core), revision 34 of the
// Noise protocol framework, on the primitives of platform/crypto.hpp.
//
// Promises:
// - messages are produced and consumed exactly as the framework lays them out, so the other
//   side may be any conforming implementation;
// - no handshake or transport message exceeds 65,535 bytes; a payload that would not fit is
//   refused with "input error" before any state changes;
// - a message that does not authenticate fails with "decrypt error"; after any failure other
//   than a refused payload or an out-of-turn call the handshake refuses to go on and must be
//   dropped with its connection;
// - the initiator learns the responder's static key while reading message 2, so it can compare
//   it with a pinned key before it writes message 3 and reveals its own identity;
// - both sides end with the same handshake hash, which binds everything exchanged;
// - private keys, the chaining key and cipher keys are wiped when their holder goes away.
// One handshake or transport belongs to one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/crypto.hpp"
#include "runtime/result.hpp"

namespace roro::sessions {

using platform::ByteView;
using platform::Bytes;

inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagSize;
inline constexpr std::string_view kNoiseInputError = "input error";
inline constexpr std::string_view kNoiseDecryptError = "decrypt error";

// One direction of encryption: a key (possibly not yet set) and a 64-bit message counter.
class CipherState {
 public:
  CipherState() = default;
  static Result<CipherState> with_key(const platform::SecretKey &key);

  bool has_key() const { return cipher_.has_value(); }
  // Append the ciphertext (or the plaintext while no key is set) to `out`.
  Status encrypt_with_ad(ByteView associated_data, ByteView plaintext, Bytes &out);
  // Append the plaintext to `out`. A failed tag leaves the counter and `out` as they were.
  Status decrypt_with_ad(ByteView associated_data, ByteView ciphertext, Bytes &out);

  // The same two steps without a buffer of their own, for a key that is set. `out` holds exactly
  // plaintext.size() + 16 bytes; an opened message keeps its plaintext in its first bytes. A
  // failure leaves the counter as it was and wipes what was written.
  Status seal_into(ByteView associated_data, ByteView plaintext, std::span<std::uint8_t> out);
  Status open_in_place(ByteView associated_data, std::span<std::uint8_t> message);

 private:
  friend class TransportKeys;  // the pipelined scopes' counters (sessions/transport_keys.hpp)

  // The counter the next message uses, which is then passed: for a message sealed or opened
  // elsewhere at that counter. The reserved last value fails as sealing with it would.
  Result<std::uint64_t> claim_nonce();
  std::uint64_t next_nonce() const { return nonce_; }
  // A second context with this state's key, for another thread.
  Result<platform::ChaCha20Poly1305> copy_cipher() const;
  Status take_nonce(std::uint64_t &nonce) const;

  std::optional<platform::ChaCha20Poly1305> cipher_;
  std::uint64_t nonce_ = 0;
};

// The two ciphers of a finished handshake and its hash.
class NoiseTransport {
 public:
  NoiseTransport(CipherState send, CipherState receive, platform::Digest handshake_hash);

  // One transport message: at most 65,519 bytes of plaintext, else "input error".
  Result<Bytes> encrypt(ByteView plaintext);
  // Messages of 65,536 bytes or more give "input error"; short or forged ones "decrypt error".
  Result<Bytes> decrypt(ByteView message);

  // encrypt() into `out`, which holds exactly plaintext.size() + 16 bytes.
  Status encrypt_into(ByteView plaintext, std::span<std::uint8_t> out);
  // decrypt() where the message lies: on success `message` is cut to its plaintext; on failure
  // it holds no plaintext and the receiving counter is unchanged.
  Status decrypt_in_place(Bytes &message);
  // The same for a message in a buffer of the caller's: on success its first size() - 16 bytes
  // are the plaintext.
  Status open_in_place(std::span<std::uint8_t> message);

  const platform::Digest &handshake_hash() const { return handshake_hash_; }

 private:
  // The counters are this transport's alone: only the secure channel's pipelined scopes seal or
  // open beside it, at counters they claim from it in order.
  friend class TransportKeys;

  CipherState send_;
  CipherState receive_;
  platform::Digest handshake_hash_;
};

enum class HandshakePattern { XX, NN };
enum class HandshakeRole { initiator, responder };

struct HandshakeOptions {
  HandshakePattern pattern = HandshakePattern::XX;
  HandshakeRole role = HandshakeRole::initiator;
  Bytes prologue;
  // This device's static private key; required by XX, unused by NN.
  std::optional<platform::SecretKey> static_private_key;
  // Replaces the fresh ephemeral key. Only for reproducing published test vectors.
  std::optional<platform::SecretKey> fixed_ephemeral_key;
};

class NoiseHandshake {
 public:
  static Result<NoiseHandshake> start(HandshakeOptions options);
  ~NoiseHandshake();
  NoiseHandshake(NoiseHandshake &&) noexcept;
  NoiseHandshake &operator=(NoiseHandshake &&) noexcept;

  // The next message of this side, carrying `payload`.
  Result<Bytes> write_message(ByteView payload);
  // Processes the other side's next message and returns its payload.
  Result<Bytes> read_message(ByteView message);

  bool is_finished() const;
  // The other side's static public key, once a message carrying it has been read.
  std::optional<platform::PublicKey> remote_static_key() const;
  // The running handshake hash; final once the handshake is finished.
  platform::Digest handshake_hash() const;
  // The transport ciphers of a finished handshake; the handshake is spent afterwards.
  Result<NoiseTransport> into_transport();

 private:
  struct State;
  explicit NoiseHandshake(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace roro::sessions
