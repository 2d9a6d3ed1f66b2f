/*
 * Hashes a raw key and formats the start of the digest for people to compare, returning an error
 * instead when OpenSSL yields no digest.
 */
#include "records/paired_device.hpp"

#include <array>

#include <openssl/sha.h>

namespace roro::records {
namespace {

constexpr std::size_t kFingerprintBytes = 10;

}  // namespace

Result<std::string> key_fingerprint(std::span<const std::uint8_t> raw_key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  if (SHA256(raw_key.data(), raw_key.size(), digest.data()) == nullptr) {
    return fail("SHA-256 is not available in this build of OpenSSL");
  }
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Ten pairs and nine separators: 3 * 10 - 1 = 29 characters.
  text.reserve(3 * kFingerprintBytes - 1);
  for (std::size_t i = 0; i < kFingerprintBytes; ++i) {
    if (i > 0) text += ':';
    // High half first: the byte 0x3F gives "3F".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

}  // namespace roro::records
