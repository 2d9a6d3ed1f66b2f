/*
 * Wraps OpenSSL's EVP interface in small functions and movable classes, and adds hand-written
 * hexadecimal and Base64 conversion. Fetched algorithm objects are shared by the whole process,
 * while each working context belongs to one object or one thread. The hash and MAC streams carry
 * an ok flag through their updates, so a failed step surfaces only when the caller asks for the
 * result. The cipher class keeps its key inside its context and restarts that context for each
 * message, in a fixed order: nonce, associated data, text, tag. Failures of these operations reach
 * the caller as one of a few fixed sentences, whichever library call was the cause.
 */
#include "platform/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>

#include "platform/random.hpp"

namespace roro::platform {
namespace {

constexpr const char *kHashFailed = "The hash function failed";
constexpr const char *kMacFailed = "The message authentication code failed";
// Also returned when our own key cannot be loaded or the derivation itself fails, so it does not
// prove that the peer's key was at fault.
constexpr const char *kKeyUnusable = "The key exchange failed: the other device's key is not usable";
constexpr const char *kKeyDerivationFailed = "The public key could not be derived from the private key";
constexpr const char *kCipherFailed = "The cipher failed";

struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Algorithms are fetched once: an implicit fetch on every initialisation costs a lookup per
// message. The fetched objects are immutable and shared by all threads.
const EVP_MD *sha256_md() {
  // The static is initialised once, even when several threads arrive together, and is kept until
  // the process ends. A failed fetch leaves it null for good, so users of these getters test for
  // null before starting a context.
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}
const EVP_MD *blake2s_md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC *blake2s_mac() {
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}
EVP_MAC *hmac_mac() {
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
const EVP_CIPHER *chacha20_poly1305_cipher() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// OpenSSL lengths are ints; callers hand buffers that may be larger.
template <class Step>
bool in_int_pieces(ByteView data, Step step) {
  // Empty data never reaches the step and counts as success, so a null pointer from an empty span
  // is not passed on. With INT_MAX at 2147483647 a piece is at most 1073741823 bytes: 2147483648
  // bytes go as 1073741823, 1073741823 and 2.
  while (!data.empty()) {
    std::size_t piece = std::min<std::size_t>(data.size(), INT_MAX / 2);
    // Stops at the first failure; the pieces before it have already been taken in, so the context
    // must not be used to finish after a false result.
    if (!step(data.first(piece))) return false;
    data = data.subspan(piece);
  }
  return true;
}

// A digest context over one fetched message digest.
class DigestStream {
 public:
  explicit DigestStream(const EVP_MD *md) : ctx_(EVP_MD_CTX_new()) {
    // A constructor has no result to return, so a missing algorithm, a failed allocation and a
    // failed init all end up in ok_, which finish() reports.
    ok_ = md != nullptr && ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
  }
  ~DigestStream() { EVP_MD_CTX_free(ctx_); }
  DigestStream(const DigestStream &) = delete;
  DigestStream &operator=(const DigestStream &) = delete;

  // After a failure or after finish(), this does nothing. The flag therefore never goes back to
  // true, and a digest with a gap in its input cannot be returned.
  void update(ByteView data) {
    if (!ok_) return;
    ok_ = in_int_pieces(data, [&](ByteView p) { return EVP_DigestUpdate(ctx_, p.data(), p.size()) == 1; });
  }
  Result<Digest> finish() {
    Digest digest{};
    unsigned int length = 0;
    // The length check ties the algorithm to the 32-byte Digest: one with a shorter output is
    // reported as a failure instead of leaving zero bytes at the end.
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
      ok_ = false;
      return fail(kHashFailed);
    }
    ok_ = false;  // spent
    return digest;
  }

 private:
  EVP_MD_CTX *ctx_;
  bool ok_;
};

// A MAC context; used for keyed BLAKE2s and HMAC.
class MacStream {
 public:
  // The params and whatever they point to are read during this constructor only, so callers may
  // build them from local variables.
  MacStream(EVP_MAC *mac, ByteView key, const OSSL_PARAM *params)
      : ctx_(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr) {
    ok_ = ctx_ != nullptr && EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1;
  }
  ~MacStream() { EVP_MAC_CTX_free(ctx_); }
  MacStream(const MacStream &) = delete;
  MacStream &operator=(const MacStream &) = delete;

  void update(ByteView data) {
    if (!ok_) return;
    ok_ = in_int_pieces(data, [&](ByteView p) { return EVP_MAC_update(ctx_, p.data(), p.size()) == 1; });
  }
  // Works once: the flag is cleared whatever the outcome, so a second call returns false. On false
  // the content of out must not be used.
  bool finish(std::span<std::uint8_t, 32> out) {
    std::size_t length = 0;
    bool done = ok_ && EVP_MAC_final(ctx_, out.data(), &length, out.size()) == 1 && length == out.size();
    ok_ = false;
    return done;
  }

 private:
  EVP_MAC_CTX *ctx_;
  bool ok_;
};

// Gathers every byte with OR and does not leave early, so the time taken does not tell where the
// first non-zero byte of a secret lies.
bool all_zero(ByteView bytes) {
  std::uint8_t seen = 0;
  for (std::uint8_t b : bytes) seen |= b;
  return seen == 0;
}

}  // namespace

ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool equal_constant_time(ByteView a, ByteView b) {
  // Different lengths return at once, so the length of a compared value is not hidden, only its
  // content.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0f]);
  }
  return text;
}

// ---- SHA-256 ----------------------------------------------------------------------------------

struct Sha256::Context : DigestStream {
  // The base class does all the work; deriving from it only gives the nested type declared in the
  // header a body.
  Context() : DigestStream(sha256_md()) {}
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
// Moving leaves the source with a null context_, so a moved-from object may only be destroyed or
// assigned to; update() and finish() would dereference null.
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;
void Sha256::update(ByteView data) { context_->update(data); }
Result<Digest> Sha256::finish() { return context_->finish(); }

namespace {

// Per thread: a SHA-256 context set up once and left empty, and a working context that each
// one-shot digest starts as a copy of it. A copy skips the set-up of the algorithm, whose look
// for an engine takes a lock that every thread shares.
struct ThreadSha256 {
  EVP_MD_CTX *empty = EVP_MD_CTX_new();
  EVP_MD_CTX *work = EVP_MD_CTX_new();
  // Members are initialised in the order declared, so this must stay below both contexts. It also
  // records failure, since a thread_local object has no caller to report to.
  bool ready = empty != nullptr && work != nullptr && sha256_md() != nullptr &&
               EVP_DigestInit_ex2(empty, sha256_md(), nullptr) == 1;
  ThreadSha256() = default;
  ThreadSha256(const ThreadSha256 &) = delete;
  ThreadSha256 &operator=(const ThreadSha256 &) = delete;
  ~ThreadSha256() {
    EVP_MD_CTX_free(work);
    EVP_MD_CTX_free(empty);
  }
};

}  // namespace

Result<Digest> sha256_of_chunks(std::initializer_list<ByteView> chunks) {
  thread_local ThreadSha256 held;
  EVP_MD_CTX *ctx = held.work;
  // The copy replaces whatever the previous digest left in the working context, including one that
  // failed halfway, so no reset is needed between calls. The empty context is never updated and
  // stays a valid starting point.
  bool ok = held.ready && EVP_MD_CTX_copy_ex(ctx, held.empty) == 1;
  for (ByteView chunk : chunks) {
    // Once ok is false the remaining chunks are skipped. Chunk boundaries do not affect the
    // digest: "ab" then "c" gives the same result as "abc", so callers that need the boundaries to
    // count must encode them in the data.
    ok = ok && in_int_pieces(chunk, [&](ByteView p) { return EVP_DigestUpdate(ctx, p.data(), p.size()) == 1; });
  }
  Digest digest{};
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != digest.size()) {
    return fail(kHashFailed);
  }
  return digest;
}

Result<Digest> sha256(ByteView data) { return sha256_of_chunks({data}); }

// ---- BLAKE2s ----------------------------------------------------------------------------------

struct Blake2s::Context {
  // Exactly one of the two is set by the constructors, and update() and finish() choose their path
  // by testing plain.
  std::unique_ptr<DigestStream> plain;
  std::unique_ptr<MacStream> keyed;
};

Blake2s::Blake2s() : context_(std::make_unique<Context>()) {
  context_->plain = std::make_unique<DigestStream>(blake2s_md());
}

Blake2s::Blake2s(ByteView key) : context_(std::make_unique<Context>()) {
  // Asks the MAC for 32 bytes, the size that finish() insists on. The parameter holds a pointer to
  // this variable, so it has to outlive the MacStream constructor below.
  std::size_t size = 32;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  context_->keyed = std::make_unique<MacStream>(blake2s_mac(), key, params);
}

Blake2s::~Blake2s() = default;
Blake2s::Blake2s(Blake2s &&) noexcept = default;
Blake2s &Blake2s::operator=(Blake2s &&) noexcept = default;

void Blake2s::update(ByteView data) {
  if (context_->plain) context_->plain->update(data);
  else context_->keyed->update(data);
}

Result<Digest> Blake2s::finish() {
  if (context_->plain) return context_->plain->finish();
  Digest digest{};
  // A key the library refused shows up here, because the constructor could only record the failure
  // in the stream.
  if (!context_->keyed->finish(digest)) return fail(kHashFailed);
  return digest;
}

Result<Digest> blake2s(ByteView data) {
  Blake2s hash;
  hash.update(data);
  return hash.finish();
}

Result<SecretKey> hmac_blake2s(ByteView key, ByteView data) {
  // A writable array, as the parameter constructor takes a non-const char pointer. The length 0
  // passed with it tells OpenSSL to measure the string itself.
  char digest_name[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  MacStream mac(hmac_mac(), key, params);
  mac.update(data);
  // Held in a SecretKey from the start, so the bytes are wiped on the failure path as well.
  SecretKey out;
  if (!mac.finish(std::span<std::uint8_t, 32>(out.data(), 32))) return fail(kMacFailed);
  return out;
}

// ---- X25519 -----------------------------------------------------------------------------------

Result<PublicKey> x25519_public_key(const SecretKey &private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  PublicKey public_key{};
  // Goes in as the room available and comes back as the bytes written, which is why it is compared
  // with the size again afterwards.
  std::size_t length = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size())
    return fail(kKeyDerivationFailed);
  return public_key;
}

Result<X25519KeyPair> generate_x25519_key_pair() {
  X25519KeyPair pair;
  // The private key has to be filled before the next step, which derives the public key from it.
  RORO_TRY(fill_random(pair.private_key.span()));
  auto public_key = x25519_public_key(pair.private_key);
  RORO_TRY(public_key);
  pair.public_key = *public_key;
  return pair;
}

Result<SecretKey> x25519(const SecretKey &private_key, const PublicKey &peer_public_key) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!own || !peer) return fail(kKeyUnusable);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  // Being a SecretKey, it is wiped on each early return below, even if the derivation had already
  // written part of it.
  SecretKey shared;
  std::size_t length = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != shared.size())
    return fail(kKeyUnusable);
  // A low-order peer point gives the all-zero secret, which would make the session key public.
  if (all_zero(shared.view())) return fail(kKeyUnusable);
  return shared;
}

// ---- ChaCha20-Poly1305 ------------------------------------------------------------------------

struct ChaCha20Poly1305::Context {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  ~Context() { EVP_CIPHER_CTX_free(ctx); }  // frees and wipes the expanded key

  // Null cipher and key arguments keep those set by create() or copied by copy(); only the nonce
  // and the direction change, so the key is not expanded again. A null output pointer marks the
  // input as associated data, which must all go in before run() handles any text.
  bool start(const Nonce &nonce, ByteView associated_data, int encrypt) {
    int ignored = 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), encrypt, nullptr) != 1) return false;
    return in_int_pieces(associated_data, [&](ByteView p) {
      return EVP_CipherUpdate(ctx, nullptr, &ignored, p.data(), static_cast<int>(p.size())) == 1;
    });
  }

  bool run(ByteView in, std::uint8_t *out) {
    return in_int_pieces(in, [&](ByteView p) {
      int written = 0;
      // The cipher is a stream cipher, so each piece must give exactly as many bytes as it takes.
      // That keeps out in step with the input over several pieces, also when both start at the
      // same address.
      if (EVP_CipherUpdate(ctx, out, &written, p.data(), static_cast<int>(p.size())) != 1 ||
          written != static_cast<int>(p.size()))
        return false;
      out += written;
      return true;
    });
  }
};

ChaCha20Poly1305::Nonce ChaCha20Poly1305::counter_nonce(std::uint64_t counter) {
  Nonce nonce{};
  // Bytes 0 to 3 stay zero and the lowest counter byte goes first: counter 0x0102 gives nonce[4] =
  // 0x02 and nonce[5] = 0x01. One counter value must never seal two messages under the same key.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

ChaCha20Poly1305::ChaCha20Poly1305(std::unique_ptr<Context> context) : context_(std::move(context)) {}
ChaCha20Poly1305::~ChaCha20Poly1305() = default;
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305 &&) noexcept = default;
ChaCha20Poly1305 &ChaCha20Poly1305::operator=(ChaCha20Poly1305 &&) noexcept = default;

Result<ChaCha20Poly1305> ChaCha20Poly1305::create(const SecretKey &key) {
  auto context = std::make_unique<Context>();
  if (context->ctx == nullptr || chacha20_poly1305_cipher() == nullptr ||
      EVP_CipherInit_ex2(context->ctx, chacha20_poly1305_cipher(), key.data(), nullptr, 1, nullptr) != 1)
    return fail(kCipherFailed);
  return ChaCha20Poly1305(std::move(context));
}

Result<ChaCha20Poly1305> ChaCha20Poly1305::copy() const {
  auto context = std::make_unique<Context>();
  // Duplicates the whole context with its expanded key, so the copy works without the original key
  // and the two objects share no cipher state.
  if (context->ctx == nullptr || EVP_CIPHER_CTX_copy(context->ctx, context_->ctx) != 1) return fail(kCipherFailed);
  return ChaCha20Poly1305(std::move(context));
}

Status ChaCha20Poly1305::seal_into(const Nonce &nonce, ByteView associated_data, ByteView plaintext,
                                   std::span<std::uint8_t> out) {
  // The exact size is what makes the tag pointer below valid: 5 bytes of plaintext need 21 bytes
  // of output, with the tag at offset 5.
  if (out.size() != plaintext.size() + tag_size) return fail(kCipherFailed);
  int final_length = 0;
  std::uint8_t *tag = out.data() + plaintext.size();
  if (!context_->start(nonce, associated_data, 1) || !context_->run(plaintext, out.data()) ||
      EVP_CipherFinal_ex(context_->ctx, tag, &final_length) != 1 || final_length != 0 ||
      EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_AEAD_GET_TAG, tag_size, tag) != 1) {
    // When sealing in place this also destroys the plaintext, so a caller that wants to retry
    // needs its own copy.
    wipe(out);
    return fail(kCipherFailed);
  }
  return {};
}

Status ChaCha20Poly1305::open_into(const Nonce &nonce, ByteView associated_data, ByteView ciphertext,
                                   std::span<std::uint8_t> out) {
  // Too short to hold a tag, and reported like a forged message. This return and the next one
  // leave out untouched.
  if (ciphertext.size() < tag_size) return fail(std::string(kAeadTagMismatch));
  if (out.size() != ciphertext.size() - tag_size) return fail(kCipherFailed);
  ByteView body = ciphertext.first(out.size());
  // The control call takes a mutable pointer but only reads the expected tag.
  std::array<std::uint8_t, tag_size> tag{};
  std::copy_n(ciphertext.end() - tag_size, tag_size, tag.begin());
  int final_length = 0;
  // The expected tag is set after the start for this message and before the final step, which does
  // the comparison. Until then run() has written unverified plaintext to out, so nothing may read
  // it before this function returns success.
  if (!context_->start(nonce, associated_data, 0) ||
      EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_AEAD_SET_TAG, tag_size, tag.data()) != 1 ||
      !context_->run(body, out.data()) ||
      EVP_CipherFinal_ex(context_->ctx, nullptr, &final_length) != 1) {
    // The plaintext of a forged message must never be seen.
    wipe(out);
    return fail(std::string(kAeadTagMismatch));
  }
  return {};
}

Result<Bytes> ChaCha20Poly1305::seal(const Nonce &nonce, ByteView associated_data, ByteView plaintext) {
  Bytes out(plaintext.size() + tag_size);
  RORO_TRY(seal_into(nonce, associated_data, plaintext, out));
  return out;
}

Result<Bytes> ChaCha20Poly1305::open(const Nonce &nonce, ByteView associated_data, ByteView ciphertext) {
  // Tested before the subtraction below, which is unsigned: a 10-byte input would otherwise ask
  // for an enormous buffer.
  if (ciphertext.size() < tag_size) return fail(std::string(kAeadTagMismatch));
  Bytes out(ciphertext.size() - tag_size);
  RORO_TRY(open_into(nonce, associated_data, ciphertext, out));
  return out;
}

// ---- Base64 -----------------------------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" too, which is how padding anywhere but at the end is rejected.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error bad_symbol(std::size_t offset) {
  return fail("Invalid Base64 text: unexpected character at offset " + std::to_string(offset));
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string text;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, the exact
  // final length.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) text.push_back(kAlphabet[(v >> shift) & 0x3f]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero. The single byte 0x4D gives v = 0x4D0000, whose top two
    // sextets are 19 and 16, hence "TQ==".
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    text.push_back(kAlphabet[(v >> 18) & 0x3f]);
    text.push_back(kAlphabet[(v >> 12) & 0x3f]);
    text.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=');
    text.push_back('=');
  }
  return text;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid Base64 text: its length is not a multiple of 4");
  std::size_t padding = 0;
  // Non-empty text has at least 4 characters here, so looking at the last but one is within
  // bounds. Only the last two positions count as padding: in "T===" the "=" at offset 1 is treated
  // as a symbol and refused.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t symbols = text.size() - padding;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    int v = sextet(text[i]);
    if (v < 0) return bad_symbol(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // The final partial group: its unused low bits must be zero so that every byte string has
  // exactly one accepted text.
  if (padding == 2) {
    // Two symbols carry 12 bits, of which 8 are data. "TQ==" leaves acc = 0x4D0 and yields 0x4D;
    // "TR==" leaves 0x4D1 and is refused at offset 1, its last symbol.
    if ((acc & 0x0f) != 0) return bad_symbol(symbols - 1);
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (padding == 1) {
    // Three symbols carry 18 bits, of which 16 are data: "TWE=" leaves acc = 0x13584, whose two
    // low bits are zero, and yields 0x4D and 0x61.
    if ((acc & 0x03) != 0) return bad_symbol(symbols - 1);
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace roro::platform
