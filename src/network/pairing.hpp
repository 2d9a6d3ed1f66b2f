// Pairing state: the one open pairing code, the per-address limit on pairing connections, the
// pairings waiting for their user's confirmation, and the verification code both users compare.
//
// Promises:
// - a code is 6 decimal digits drawn uniformly by the secure generator, valid for 600 seconds
//   (a claim in its last second still matches; the dispatcher stops admitting a second earlier)
//   and usable once; issuing a code replaces the open one and forgets every attempt window;
// - one remote address may open at most 5 pairing connections in a 600-second window that starts
//   with its first admitted one; the table holds at most 256 addresses;
// - a pending pairing is consumed by any confirmation attempt, so a wrong verification code
//   cannot be retried; nothing is stored as paired except by confirmation;
// - each operation holds one pairing lock at a time and never across a wait.
// None of it is saved: a restart begins with no code, no attempts and no pending pairings.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "network/discovery.hpp"
#include "platform/crypto.hpp"
#include "records/device_results.hpp"
#include "records/paired_device.hpp"
#include "runtime/guarded.hpp"
#include "runtime/result.hpp"
#include "safety/sharing.hpp"
#include "state/presence.hpp"

namespace roro::network {

// Hashed ahead of the handshake hash, so the verification code means nothing elsewhere. A protocol
// constant: every installation must use the same bytes (29 characters and a zero byte).
inline constexpr std::array<char, 30> kVerificationLabel{"rorozavari/pairing-verify/v01"};

inline constexpr std::int64_t kPairingCodeLifetime = 600;
inline constexpr std::int64_t kAttemptWindow = 600;
inline constexpr std::uint8_t kAttemptsPerWindow = 5;
inline constexpr std::size_t kMaxAttemptAddresses = 256;
inline constexpr std::int64_t kPendingPairingLifetime = 600;

inline constexpr std::string_view kDiscoveryStarting = "Device discovery is still starting; try again in a moment";
inline constexpr std::string_view kConfirmationExpired =
    "This pairing confirmation expired; create a fresh code and compare again";
inline constexpr std::string_view kVerificationChanged =
    "The pairing verification code changed. Reject this attempt and create a fresh code.";

// Pairing's parts of the shared state (state/presence.hpp).
using state::AttemptWindow;
using state::PairingAttemptTable;
using state::PairingState;
using state::PendingPairing;
using state::PendingPairings;

// Everything pairing reads besides its own state.
struct PairingContext {
  PresenceHost &host;
  safety::NetworkSharingState &sharing;
  DiscoveryParts &discovery;
  PairingState &pairing;
};

Result<records::PairingCode> issue_pairing_code(PairingContext context);

// A stored, unexpired (expiresAt >= now) code with exactly the claimed bytes.
bool pairing_code_is_valid(const std::optional<records::PairingCode> &open_code, std::string_view claimed,
                           std::int64_t now);

// True (admitted), false (refused) or the poisoned-lock sentence.
Result<bool> admit_pairing_attempt(PairingState &pairing, std::string_view remote_ip, std::int64_t now);

// The new pending id.
Result<std::string> create_pending_pairing(PairingState &pairing, records::PairedDevice device, std::string sas,
                                           std::int64_t now);
void purge_expired_pending_pairings(PendingPairings &pending, std::int64_t now);
Result<records::PairedDevice> confirm_pending_pairing(PairingContext context, std::string_view pending_id,
                                                      std::string_view sas);
Status reject_pending_pairing(PairingState &pairing, std::string_view pending_id);

// "ABCD-EF01-2345-6789" from the handshake hash.
Result<std::string> pairing_verification_code(platform::ByteView handshake_hash);

// "3FA-0C9" from a session id beginning "3fa0c9".
std::string pairing_hint(std::string_view discovery_session_id);

}  // namespace roro::network
