// The handshake is written as the operations of the Noise protocol framework (revision 34),
// section by section: CipherState, SymmetricState (MixKey, MixHash, EncryptAndHash,
// DecryptAndHash, Split, HKDF) and HandshakeState with its message patterns. Read it side by
// side with the framework's text.
#include "sessions/noise.hpp"

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sessions/transport_keys.hpp"

namespace roro::sessions {

using platform::Digest;
using platform::PublicKey;
using platform::SecretKey;
using platform::X25519KeyPair;

namespace {

constexpr std::size_t kDhLen = 32;
constexpr const char *kOutOfTurn = "Noise handshake message out of turn";
constexpr const char *kAlreadyFailed = "The Noise handshake already failed and cannot go on";
constexpr const char *kNotFinished = "The Noise handshake is not finished";
constexpr const char *kNeedsStaticKey = "The Noise handshake needs this device's static key";
constexpr const char *kNonceExhausted = "The Noise message counter is exhausted";
constexpr const char *kNoKey = "The Noise cipher has no key yet";

Error input_error() { return fail(std::string(kNoiseInputError)); }

// ---- HASH and HKDF (BLAKE2s, HASHLEN 32, BLOCKLEN 64) -----------------------------------------

Result<Digest> hash_of(ByteView first, ByteView second) {
  // Two updates digest the concatenation of both views without building a joined buffer. mix_hash
  // passes the running hash first, so the order of earlier data is fixed in the result.
  platform::Blake2s hash;
  hash.update(first);
  hash.update(second);
  return hash.finish();
}

struct KeyPairOutput {
  SecretKey first;
  SecretKey second;
};

// HKDF(chaining_key, input_key_material) with two outputs.
Result<KeyPairOutput> hkdf(const SecretKey &chaining_key, ByteView input_key_material) {
  // The chaining key is the HMAC key and the input is its message. The result then keys both
  // outputs, so neither can be computed from the input alone.
  auto temp_key = platform::hmac_blake2s(chaining_key.view(), input_key_material);
  RORO_TRY(temp_key);
  const std::uint8_t one = 0x01;
  auto output1 = platform::hmac_blake2s(temp_key->view(), ByteView(&one, 1));
  RORO_TRY(output1);
  // The second HMAC runs over output1 followed by the byte 0x02, 33 bytes in all. The joined copy
  // sits in a Secret because output1 becomes the next chaining key or a cipher key.
  platform::Secret<33> second_input;
  std::copy_n(output1->data(), 32, second_input.data());
  second_input.data()[32] = 0x02;
  auto output2 = platform::hmac_blake2s(temp_key->view(), second_input.view());
  RORO_TRY(output2);
  return KeyPairOutput{*output1, *output2};
}

// ---- SymmetricState ---------------------------------------------------------------------------

class SymmetricState {
 public:
  static Result<SymmetricState> initialize(std::string_view protocol_name) {
    SymmetricState state;
    // A name that fits the 32-byte hash is padded with zeros, a longer one is hashed. Both names
    // in pattern_spec have 33 characters, so they take the hashing branch.
    if (protocol_name.size() <= state.h_.size()) {
      state.h_.fill(0);
      std::copy(protocol_name.begin(), protocol_name.end(), state.h_.begin());
    } else {
      auto digest = platform::blake2s(platform::as_bytes(protocol_name));
      RORO_TRY(digest);
      state.h_ = *digest;
    }
    // The chaining key and the hash start equal and then part: mix_key moves only ck_, mix_hash
    // only h_.
    state.ck_ = SecretKey(state.h_);
    return state;
  }

  // Every Diffie-Hellman result passes through here. The new CipherState starts its counter at 0,
  // which is sound because its key is new too. A failure may leave ck_ already advanced, so
  // callers must give up the handshake.
  Status mix_key(ByteView input_key_material) {
    auto keys = hkdf(ck_, input_key_material);
    RORO_TRY(keys);
    ck_ = keys->first;
    auto cipher = CipherState::with_key(keys->second);  // HASHLEN equals the key size
    RORO_TRY(cipher);
    cipher_ = std::move(*cipher);
    return {};
  }

  Status mix_hash(ByteView data) {
    auto digest = hash_of(h_, data);
    RORO_TRY(digest);
    h_ = *digest;
    return {};
  }

  // The hash before this field is the associated data, which ties the field to everything
  // exchanged so far. `out` may already hold earlier fields of the message, so only the bytes
  // appended from `start` are hashed.
  Status encrypt_and_hash(ByteView plaintext, Bytes &out) {
    const std::size_t start = out.size();
    RORO_TRY(cipher_.encrypt_with_ad(h_, plaintext, out));
    return mix_hash(ByteView(out).subspan(start));
  }

  // Hashes the ciphertext as received, not the plaintext, because the writer hashed those same
  // bytes. A field that fails to open never enters the hash.
  Status decrypt_and_hash(ByteView ciphertext, Bytes &out) {
    RORO_TRY(cipher_.decrypt_with_ad(h_, ciphertext, out));
    return mix_hash(ciphertext);
  }

  // Derives both transport keys from the final chaining key with empty input. The order of the
  // pair matters: into_transport gives the first to the initiator for sending and to the responder
  // for receiving.
  Result<std::pair<CipherState, CipherState>> split() {
    auto keys = hkdf(ck_, {});
    RORO_TRY(keys);
    auto c1 = CipherState::with_key(keys->first);
    RORO_TRY(c1);
    auto c2 = CipherState::with_key(keys->second);
    RORO_TRY(c2);
    return std::pair{std::move(*c1), std::move(*c2)};
  }

  bool has_key() const { return cipher_.has_key(); }
  const Digest &hash() const { return h_; }

 private:
  SymmetricState() = default;

  CipherState cipher_;
  SecretKey ck_;
  Digest h_{};
};

// ---- Message patterns -------------------------------------------------------------------------

enum class Token { e, s, ee, es, se };

// The outer vector lists the messages in sending order, and a message's index there also decides
// which side writes it.
struct PatternSpec {
  std::string_view protocol_name;
  std::vector<std::vector<Token>> messages;
  bool needs_static_key;
};

const PatternSpec &pattern_spec(HandshakePattern pattern) {
  using enum Token;
  // XX:  -> e   <- e, ee, s, es   -> s, se
  static const PatternSpec xx{"Noise_XX_25519_ChaChaPoly_BLAKE2s", {{e}, {e, ee, s, es}, {s, se}}, true};
  // NN:  -> e   <- e, ee
  static const PatternSpec nn{"Noise_NN_25519_ChaChaPoly_BLAKE2s", {{e}, {e, ee}}, false};
  // Both specs are function-local statics, so the pointer kept in NoiseHandshake::State outlives
  // every handshake.
  return pattern == HandshakePattern::XX ? xx : nn;
}

// Bytes that the tokens of one message add around a payload of the given size, given whether
// a key is set when the message starts.
std::size_t message_size(const std::vector<Token> &tokens, bool has_key, std::size_t payload) {
  // Must follow the same key rules as write_tokens and read_tokens. For XX message 2 with no key
  // yet and an empty payload: e adds 32, ee sets a key, s adds 32 + 16, es adds nothing and the
  // payload tag adds 16, which makes 96.
  std::size_t size = 0;
  for (Token token : tokens) {
    if (token == Token::e) size += kDhLen;
    else if (token == Token::s) size += kDhLen + (has_key ? kNoiseTagSize : 0);
    else has_key = true;
  }
  return size + payload + (has_key ? kNoiseTagSize : 0);
}

}  // namespace

// ---- CipherState ------------------------------------------------------------------------------

Result<CipherState> CipherState::with_key(const SecretKey &key) {
  auto cipher = platform::ChaCha20Poly1305::create(key);
  RORO_TRY(cipher);
  CipherState state;
  state.cipher_.emplace(std::move(*cipher));
  return state;
}

// The counter value 2^64-1 is reserved: reaching it ends the session rather than reusing a nonce.
Status CipherState::take_nonce(std::uint64_t &nonce) const {
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail(kNonceExhausted);
  // Only reads the counter. Callers advance it after their own step has succeeded, so a failed
  // seal or open does not use up a value.
  nonce = nonce_;
  return {};
}

Status CipherState::encrypt_with_ad(ByteView associated_data, ByteView plaintext, Bytes &out) {
  // Before the first mix_key the bytes pass through unchanged, with no tag and without moving the
  // counter. In XX this covers the payload of message 1.
  if (!cipher_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kNoiseTagSize);
  auto sealed = seal_into(associated_data, plaintext, std::span(out).subspan(start));
  // Cuts off only the space added here, so the fields already in `out` stay as they were.
  if (!sealed.ok()) out.resize(start);
  return sealed;
}

Status CipherState::decrypt_with_ad(ByteView associated_data, ByteView ciphertext, Bytes &out) {
  if (!cipher_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (ciphertext.size() < kNoiseTagSize) return fail(std::string(kNoiseDecryptError));
  const std::size_t start = out.size();
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  auto opened = open_in_place(associated_data, std::span(out).subspan(start));
  // On success the tag is dropped: a 48-byte encrypted static key leaves 32 bytes. On failure
  // everything appended here goes, including the copied ciphertext.
  out.resize(opened.ok() ? out.size() - kNoiseTagSize : start);
  return opened;
}

Status CipherState::seal_into(ByteView associated_data, ByteView plaintext, std::span<std::uint8_t> out) {
  // Unlike encrypt_with_ad, a missing key is an error here, so transport data can't pass through
  // in the clear.
  if (!cipher_) return fail(kNoKey);
  std::uint64_t nonce = 0;
  RORO_TRY(take_nonce(nonce));
  RORO_TRY(cipher_->seal_into(platform::ChaCha20Poly1305::counter_nonce(nonce), associated_data, plaintext, out));
  ++nonce_;
  return {};
}

Status CipherState::open_in_place(ByteView associated_data, std::span<std::uint8_t> message) {
  if (!cipher_) return fail(kNoKey);
  // Must come before the subtraction below, which would wrap around for a message shorter than its
  // tag.
  if (message.size() < kNoiseTagSize) return fail(std::string(kNoiseDecryptError));
  std::uint64_t nonce = 0;
  RORO_TRY(take_nonce(nonce));
  // The plaintext is written over the front of the ciphertext in the same buffer, and the last 16
  // bytes are the tag's place.
  RORO_TRY(cipher_->open_into(platform::ChaCha20Poly1305::counter_nonce(nonce), associated_data, message,
                              message.first(message.size() - kNoiseTagSize)));
  ++nonce_;
  return {};
}

// With the counter at 5 this returns 5 and leaves 6. The caller must use the value for one message
// only, since it is not handed out again.
Result<std::uint64_t> CipherState::claim_nonce() {
  std::uint64_t nonce = 0;
  RORO_TRY(take_nonce(nonce));
  ++nonce_;
  return nonce;
}

// Copies the key but not the counter, so whoever uses the copy must get its nonces from this state
// to avoid using one twice.
Result<platform::ChaCha20Poly1305> CipherState::copy_cipher() const {
  if (!cipher_) return fail(kNoKey);
  return cipher_->copy();
}

Status MessageCipher::seal_in_place(std::uint64_t nonce, std::span<std::uint8_t> message) {
  // `message` is the plaintext plus 16 spare bytes at its end for the tag. The lower bound also
  // keeps the subtraction below from wrapping.
  if (message.size() > kNoiseMaxMessage || message.size() < kNoiseTagSize) return input_error();
  return cipher_.seal_into(platform::ChaCha20Poly1305::counter_nonce(nonce), {},
                           message.first(message.size() - kNoiseTagSize), message);
}

Status MessageCipher::seal_into(std::uint64_t nonce, ByteView plaintext, std::span<std::uint8_t> message) {
  // The sizes must match exactly: 100 bytes of plaintext need a 116-byte message. The upper limit
  // therefore allows 65,519 bytes of plaintext.
  if (message.size() > kNoiseMaxMessage || message.size() != plaintext.size() + kNoiseTagSize) return input_error();
  return cipher_.seal_into(platform::ChaCha20Poly1305::counter_nonce(nonce), {}, plaintext, message);
}

// Keeps no counter of its own: the caller names the nonce, so several tasks can open different
// messages at once, each with its own copy of the key.
Status MessageCipher::open_in_place(std::uint64_t nonce, std::span<std::uint8_t> message) {
  if (message.size() > kNoiseMaxMessage) return input_error();
  if (message.size() < kNoiseTagSize) return fail(std::string(kNoiseDecryptError));
  return cipher_.open_into(platform::ChaCha20Poly1305::counter_nonce(nonce), {}, message,
                           message.first(message.size() - kNoiseTagSize));
}

// ---- Transport --------------------------------------------------------------------------------

NoiseTransport::NoiseTransport(CipherState send, CipherState receive, Digest handshake_hash)
    : send_(std::move(send)), receive_(std::move(receive)), handshake_hash_(handshake_hash) {}

Result<Bytes> NoiseTransport::encrypt(ByteView plaintext) {
  if (plaintext.size() > kNoiseMaxPlaintext) return input_error();
  Bytes out(plaintext.size() + kNoiseTagSize);
  RORO_TRY(encrypt_into(plaintext, out));
  return out;
}

Result<Bytes> NoiseTransport::decrypt(ByteView message) {
  if (message.size() > kNoiseMaxMessage) return input_error();
  if (message.size() < kNoiseTagSize) return fail(std::string(kNoiseDecryptError));
  // Opens a copy, which leaves the caller's bytes untouched. decrypt_in_place saves that copy
  // where the input may be overwritten.
  Bytes out(message.begin(), message.end());
  RORO_TRY(decrypt_in_place(out));
  return out;
}

Status NoiseTransport::encrypt_into(ByteView plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() > kNoiseMaxPlaintext) return input_error();
  return send_.seal_into({}, plaintext, out);
}

Status NoiseTransport::decrypt_in_place(Bytes &message) {
  RORO_TRY(open_in_place(message));
  message.resize(message.size() - kNoiseTagSize);
  return {};
}

Status NoiseTransport::open_in_place(std::span<std::uint8_t> message) {
  // Only the upper limit is checked here. Messages too short for a tag are refused by
  // CipherState::open_in_place with the decrypt error.
  if (message.size() > kNoiseMaxMessage) return input_error();
  return receive_.open_in_place({}, message);
}

// ---- The pipelined scopes' keys and counters -----------------------------------------------

Result<MessageCipher> TransportKeys::sending(const NoiseTransport &transport) {
  // The MessageCipher gets the key alone. Its nonces have to come from claim_send, which shares
  // one counter with NoiseTransport::encrypt, so both can be used in turn without repeating a
  // nonce.
  auto cipher = transport.send_.copy_cipher();
  RORO_TRY(cipher);
  return MessageCipher(std::move(*cipher));
}

Result<MessageCipher> TransportKeys::receiving(const NoiseTransport &transport) {
  auto cipher = transport.receive_.copy_cipher();
  RORO_TRY(cipher);
  return MessageCipher(std::move(*cipher));
}

Result<std::uint64_t> TransportKeys::claim_send(NoiseTransport &transport) { return transport.send_.claim_nonce(); }

Result<std::uint64_t> TransportKeys::claim_receive(NoiseTransport &transport) {
  return transport.receive_.claim_nonce();
}

// Looks at the counter without moving it. The pipelined receiver adds each frame's index to this
// start value and claims the counters later, as messages are delivered.
std::uint64_t TransportKeys::next_receive(const NoiseTransport &transport) { return transport.receive_.next_nonce(); }

// ---- HandshakeState ---------------------------------------------------------------------------

struct NoiseHandshake::State {
  const PatternSpec *pattern;
  bool initiator;
  SymmetricState symmetric;
  // The own static and ephemeral pairs, then the peer's static and ephemeral public keys. s is set
  // by start and the others as their tokens are handled, so each is empty until then.
  std::optional<X25519KeyPair> s;
  std::optional<X25519KeyPair> e;
  std::optional<PublicKey> rs;
  std::optional<PublicKey> re;
  std::optional<SecretKey> fixed_ephemeral;
  // Counts messages in both directions. Writing and reading each advance it by one, which keeps
  // the two sides in step.
  std::size_t next_message = 0;
  bool failed = false;
  std::optional<std::pair<CipherState, CipherState>> ciphers;  // (c1, c2) after Split

  bool finished() const { return next_message == pattern->messages.size(); }
  // Even-numbered messages go from initiator to responder.
  bool my_turn_to_write() const { return (next_message % 2 == 0) == initiator; }

  Status check_turn(bool writing) const {
    if (failed) return fail(kAlreadyFailed);
    // With next_message at 1, an odd index, only the responder may write and only the initiator
    // may read. An out-of-turn call does not set `failed`, so the right call can still follow.
    if (finished() || my_turn_to_write() != writing) return fail(kOutOfTurn);
    return {};
  }

  Status generate_ephemeral() {
    if (fixed_ephemeral) {
      auto public_key = platform::x25519_public_key(*fixed_ephemeral);
      RORO_TRY(public_key);
      e = X25519KeyPair{*fixed_ephemeral, *public_key};
      return {};
    }
    auto pair = platform::generate_x25519_key_pair();
    RORO_TRY(pair);
    e = std::move(*pair);
    return {};
  }

  // The remote key and the own private key give both sides the same shared secret, and mixing it
  // in replaces the chaining key and the cipher. A missing key is refused before anything is
  // mixed.
  Status mix_dh(const std::optional<X25519KeyPair> &own, const std::optional<PublicKey> &remote) {
    if (!own || !remote) return fail(kOutOfTurn);
    auto shared = platform::x25519(own->private_key, *remote);
    RORO_TRY(shared);
    return symmetric.mix_key(shared->view());
  }

  // es and se name the initiator's key first; the responder swaps the roles of the keys.
  Status apply_dh(Token token) {
    // For es the initiator combines its ephemeral key with the peer's static key and the responder
    // its static key with the peer's ephemeral key, which gives the same secret. The e and s
    // tokens never get here, as both callers handle them first.
    switch (token) {
      case Token::ee: return mix_dh(e, re);
      case Token::es: return initiator ? mix_dh(e, rs) : mix_dh(s, re);
      case Token::se: return initiator ? mix_dh(s, re) : mix_dh(e, rs);
      default: return {};
    }
  }

  Status write_tokens(const std::vector<Token> &tokens, ByteView payload, Bytes &out) {
    for (Token token : tokens) {
      if (token == Token::e) {
        RORO_TRY(generate_ephemeral());
        out.insert(out.end(), e->public_key.begin(), e->public_key.end());
        // The ephemeral key travels in the clear, but hashing it means that a changed key makes
        // later tagged fields fail to open.
        RORO_TRY(symmetric.mix_hash(e->public_key));
      } else if (token == Token::s) {
        // Only XX contains this token, and start requires a static key for XX, so `s` is set. In
        // XX a key is in place by then, so the field takes 48 bytes.
        RORO_TRY(symmetric.encrypt_and_hash(s->public_key, out));
      } else {
        RORO_TRY(apply_dh(token));
      }
    }
    // The payload closes every message, even when empty. Once a key is set, its tag then confirms
    // the keys and the transcript so far.
    return symmetric.encrypt_and_hash(payload, out);
  }

  // Mirrors write_tokens step by step, cutting each field off the front of `message`. read_message
  // has already checked the minimum length, so the copies and subspans stay in range.
  Status read_tokens(const std::vector<Token> &tokens, ByteView message, Bytes &payload) {
    for (Token token : tokens) {
      if (token == Token::e) {
        re.emplace();
        std::copy_n(message.begin(), kDhLen, re->begin());
        message = message.subspan(kDhLen);
        RORO_TRY(symmetric.mix_hash(*re));
      } else if (token == Token::s) {
        // Whether a tag follows is decided at this token, not at the start of the message: in XX
        // message 2, ee has just set the key.
        const std::size_t length = kDhLen + (symmetric.has_key() ? kNoiseTagSize : 0);
        Bytes key;
        RORO_TRY(symmetric.decrypt_and_hash(message.first(length), key));
        // The field has opened, but the es or se token that ties the peer to this key is still to
        // come in the same message. The key should be relied on only after read_message succeeds.
        rs.emplace();
        std::copy_n(key.begin(), kDhLen, rs->begin());
        message = message.subspan(length);
      } else {
        RORO_TRY(apply_dh(token));
      }
    }
    // Whatever is left after the tokens is the payload with its tag, if a key is set.
    return symmetric.decrypt_and_hash(message, payload);
  }

  Status finish_message() {
    ++next_message;
    if (!finished()) return {};
    // Splits only after the last payload has been mixed into the hash, so the transport keys and
    // the handshake hash are both final. For XX that is after the third message.
    auto pair = symmetric.split();
    RORO_TRY(pair);
    ciphers = std::move(*pair);
    e.reset();  // the ephemeral secret has done its work
    return {};
  }
};

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> state) : state_(std::move(state)) {}
NoiseHandshake::~NoiseHandshake() = default;
NoiseHandshake::NoiseHandshake(NoiseHandshake &&) noexcept = default;
NoiseHandshake &NoiseHandshake::operator=(NoiseHandshake &&) noexcept = default;

Result<NoiseHandshake> NoiseHandshake::start(HandshakeOptions options) {
  const PatternSpec &pattern = pattern_spec(options.pattern);
  if (pattern.needs_static_key && !options.static_private_key) return fail(kNeedsStaticKey);
  auto symmetric = SymmetricState::initialize(pattern.protocol_name);
  RORO_TRY(symmetric);
  // The prologue is never sent, but both sides must give the same bytes. A difference shows as a
  // decrypt error at the first encrypted field. An empty prologue is hashed too.
  RORO_TRY(symmetric->mix_hash(options.prologue));
  // Fills the first three members of State in their declared order and leaves the rest at their
  // defaults, so reordering those members must be matched here.
  auto state = std::unique_ptr<State>(new State{&pattern, options.role == HandshakeRole::initiator,
                                                std::move(*symmetric)});
  if (pattern.needs_static_key) {
    auto public_key = platform::x25519_public_key(*options.static_private_key);
    RORO_TRY(public_key);
    state->s = X25519KeyPair{*options.static_private_key, *public_key};
  }
  state->fixed_ephemeral = std::move(options.fixed_ephemeral_key);
  return NoiseHandshake(std::move(state));
}

Result<Bytes> NoiseHandshake::write_message(ByteView payload) {
  State &st = *state_;
  RORO_TRY(st.check_turn(true));
  const auto &tokens = st.pattern->messages[st.next_message];
  // The exact final size, so `out` is allocated once, and the limit is checked before any key is
  // generated or mixed.
  const std::size_t size = message_size(tokens, st.symmetric.has_key(), payload.size());
  if (size > kNoiseMaxMessage) return input_error();  // refused before anything changes
  Bytes out;
  out.reserve(size);
  Status written = st.write_tokens(tokens, payload, out);
  if (written.ok()) written = st.finish_message();
  if (!written.ok()) {
    // By now keys or hashes may have moved on without the peer, so the message can't be tried
    // again.
    st.failed = true;
    return std::move(written).take_error();
  }
  return out;
}

Result<Bytes> NoiseHandshake::read_message(ByteView message) {
  State &st = *state_;
  RORO_TRY(st.check_turn(false));
  const auto &tokens = st.pattern->messages[st.next_message];
  // The size with an empty payload is the minimum: XX message 2 needs at least 96 bytes. Unlike an
  // oversized payload in write_message, a bad length here ends the handshake, since the peer sent
  // it.
  if (message.size() > kNoiseMaxMessage || message.size() < message_size(tokens, st.symmetric.has_key(), 0)) {
    st.failed = true;
    return input_error();
  }
  Bytes payload;
  Status read = st.read_tokens(tokens, message, payload);
  if (read.ok()) read = st.finish_message();
  if (!read.ok()) {
    st.failed = true;
    return std::move(read).take_error();
  }
  return payload;
}

// False again after into_transport, which gives up the state.
bool NoiseHandshake::is_finished() const { return state_ && state_->ciphers.has_value(); }

std::optional<PublicKey> NoiseHandshake::remote_static_key() const {
  return state_ ? state_->rs : std::nullopt;
}

// Returns an all-zero digest once the state is gone, so read the hash before into_transport or
// take it from the transport.
Digest NoiseHandshake::handshake_hash() const { return state_ ? state_->symmetric.hash() : Digest{}; }

Result<NoiseTransport> NoiseHandshake::into_transport() {
  // A handshake that was already turned into a transport has no state and gets this same error.
  if (!state_ || state_->failed) return fail(kAlreadyFailed);
  if (!state_->ciphers) return fail(kNotFinished);
  // c1 protects what the initiator sends and c2 what the responder sends, so the two sides take
  // them in opposite order. Both names refer into the state, so the transport must be built before
  // the reset below.
  auto &[c1, c2] = *state_->ciphers;
  const Digest hash = state_->symmetric.hash();
  NoiseTransport transport = state_->initiator ? NoiseTransport(std::move(c1), std::move(c2), hash)
                                               : NoiseTransport(std::move(c2), std::move(c1), hash);
  state_.reset();
  return transport;
}

}  // namespace roro::sessions
