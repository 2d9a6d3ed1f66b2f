/*
 * Filters stored requests down to those still unanswered, and derives a local id by passing the
 * two foreign ids through compact JSON, SHA-256 and hex.
 */
#include "records/incoming.hpp"

#include <array>

#include <openssl/sha.h>

#include "records/status.hpp"

namespace roro::records {
namespace {

constexpr std::size_t kMaxJobIdBytes = 128;

// Takes the high half of each byte first and keeps leading zeros, so 0x0A gives "0a" and a digest
// of 32 bytes gives 64 digits.
std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

}  // namespace

std::vector<IncomingTransferRequest> pending_requests(
    const std::vector<IncomingTransferRequest>& requests) {
  std::vector<IncomingTransferRequest> pending;
  for (const auto& request : requests) {
    if (request.status == kRequestPending) pending.push_back(request);
  }
  return pending;
}

Result<std::string> scoped_incoming_id(std::string_view peer_id, std::string_view job_id) {
  // The limit counts bytes, not characters, and applies to the job id alone; an empty peer id is
  // still hashed.
  if (job_id.empty() || job_id.size() > kMaxJobIdBytes) return fail("Invalid incoming transfer ID");
  // The compact writer escapes exactly as the id's definition asks, so both sides of a transfer
  // hash the same bytes.
  const std::string pair = compact_json(std::vector<std::string>{std::string(peer_id),
                                                                 std::string(job_id)});
  // Hashing the JSON array rather than joined text keeps the boundary between the ids: ("a", "bc")
  // and ("ab", "c") give different digests.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  if (SHA256(reinterpret_cast<const unsigned char*>(pair.data()), pair.size(), digest.data()) ==
      nullptr) {
    return fail("SHA-256 is not available in this build of OpenSSL");
  }
  return "incoming-" + lower_hex(digest.data(), digest.size());
}

}  // namespace roro::records
