/*
 * Hashes a script with SHA-256 after evening out its line ends and formats the digest as a quoted
 * policy source.
 */
#include "desktop/shell/script_hash.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace roro::desktop {
namespace {

std::string with_lf_line_ends(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR is dropped only directly before LF; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised.push_back(text[i]);
  }
  return normalised;
}

}  // namespace

std::string script_hash_source(std::string_view script_text) {
  std::string normalised = with_lf_line_ends(script_text);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(normalised.data()), normalised.size(), digest);
  // For 32 bytes this is 4 * 11 + 1 = 45: 44 Base64 characters and a NUL, which length leaves out.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char *>(encoded), length) + "'";
}

}  // namespace roro::desktop
