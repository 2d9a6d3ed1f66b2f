/*
 * Keeps the open pairing code, the attempt windows of remote addresses and the pairings awaiting
 * confirmation, each behind its own lock in PairingState. Connections are counted against their
 * address, and a successful exchange is parked by create_pending_pairing until
 * confirm_pending_pairing takes it out and stores it or reject_pending_pairing drops it. Times are
 * whole seconds, passed in by the caller or read from context.sharing.now(). Failures, including a
 * lock that cannot be taken, come back as Result or Status errors.
 */
#include "network/pairing.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/random.hpp"

namespace roro::network {
namespace {

// Zero padding keeps every code six characters long: a draw of 4217 becomes "004217".
Result<std::string> draw_code() {
  auto value = platform::random_below(1'000'000);
  RORO_TRY(value);
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(*value));
  return std::string(text);
}

Status forget_attempts(PairingState &pairing) {
  auto attempts = pairing.attempts.lock();
  RORO_TRY(attempts);
  (**attempts).clear();
  return {};
}

// Fails until a session id has been set. The three dereferences pass the Result, the lock guard
// and the optional.
Result<std::string> discovery_session_id(DiscoveryParts &discovery) {
  auto id = discovery.session_id.read();
  RORO_TRY(id);
  if (!**id) return fail(std::string(kDiscoveryStarting));
  return ***id;
}

void evict_earliest_window(PairingAttemptTable &table) {
  auto earliest = std::min_element(table.begin(), table.end(), [](const auto &a, const auto &b) {
    return a.second.window_end < b.second.window_end;
  });
  if (earliest != table.end()) table.erase(earliest);
}

}  // namespace

std::string pairing_hint(std::string_view session_id) {
  std::string head(session_id.substr(0, 6));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (head.size() != 6) return head;
  return head.substr(0, 3) + "-" + head.substr(3);
}

Result<records::PairingCode> issue_pairing_code(PairingContext context) {
  RORO_TRY(context.sharing.require());
  RORO_TRY(context.host.require_device_identity());
  RORO_TRY(forget_attempts(context.pairing));
  auto code = draw_code();
  RORO_TRY(code);
  auto session_id = discovery_session_id(context.discovery);
  RORO_TRY(session_id);
  auto identity = context.host.require_device_identity();
  RORO_TRY(identity);
  records::PairingCode issued{*code, context.sharing.now() + kPairingCodeLifetime, identity->display_name,
                              pairing_hint(*session_id)};
  // The open code is replaced only after every step that can fail, so a failed call leaves the
  // previous code in place.
  auto open = context.pairing.open_code.write();
  RORO_TRY(open);
  **open = issued;
  return issued;
}

bool pairing_code_is_valid(const std::optional<records::PairingCode> &open_code, std::string_view claimed,
                           std::int64_t now) {
  return open_code && open_code->code == claimed && open_code->expires_at >= now;
}

// A first attempt at 1000 opens a window ending at 1600. Four more are admitted, then calls return
// false without extending the window; at 1600 the entry is erased and the address starts afresh.
Result<bool> admit_pairing_attempt(PairingState &pairing, std::string_view remote_ip, std::int64_t now) {
  auto attempts = pairing.attempts.lock();
  RORO_TRY(attempts);
  auto &table = **attempts;
  std::erase_if(table, [now](const auto &entry) { return entry.second.window_end <= now; });
  auto found = table.find(std::string(remote_ip));
  if (found == table.end()) {
    // Only an address without a live window can evict another, and the one evicted is the window
    // closest to ending.
    if (table.size() >= kMaxAttemptAddresses) evict_earliest_window(table);
    found = table.emplace(std::string(remote_ip), AttemptWindow{now + kAttemptWindow, 0}).first;
  }
  if (found->second.attempt_count >= kAttemptsPerWindow) return false;
  ++found->second.attempt_count;
  return true;
}

void purge_expired_pending_pairings(PendingPairings &pending, std::int64_t now) {
  std::erase_if(pending, [now](const auto &entry) { return entry.second.expires_at < now; });
}

Result<std::string> create_pending_pairing(PairingState &pairing, records::PairedDevice device, std::string sas,
                                           std::int64_t now) {
  auto id = platform::uuid_v4();
  RORO_TRY(id);
  auto pending = pairing.pending.write();
  RORO_TRY(pending);
  // Purging under the same write lock keeps abandoned pairings from piling up.
  purge_expired_pending_pairings(**pending, now);
  (**pending)[*id] = PendingPairing{std::move(device), std::move(sas), now + kPendingPairingLifetime};
  return *id;
}

Result<records::PairedDevice> confirm_pending_pairing(PairingContext context, std::string_view pending_id,
                                                      std::string_view sas) {
  // The entry is moved out and erased before it is checked, so every outcome consumes it, and the
  // lock is released before store_paired_device runs.
  std::optional<PendingPairing> entry;
  {
    auto pending = context.pairing.pending.write();
    RORO_TRY(pending);
    auto found = (**pending).find(std::string(pending_id));
    if (found == (**pending).end()) return fail(std::string(kConfirmationExpired));
    entry = std::move(found->second);
    (**pending).erase(found);
  }
  if (entry->expires_at < context.sharing.now()) return fail(std::string(kConfirmationExpired));
  if (entry->sas != sas) return fail(std::string(kVerificationChanged));
  RORO_TRY(context.host.store_paired_device(entry->device));
  return std::move(entry->device);
}

Status reject_pending_pairing(PairingState &pairing, std::string_view pending_id) {
  auto pending = pairing.pending.write();
  RORO_TRY(pending);
  (**pending).erase(std::string(pending_id));
  return {};
}

// Eight digest bytes give sixteen hex digits, with a hyphen before bytes 2, 4 and 6. The label is
// hashed with its trailing zero byte, so changing its length changes every code.
Result<std::string> pairing_verification_code(platform::ByteView handshake_hash) {
  platform::Sha256 hash;
  hash.update(platform::ByteView(reinterpret_cast<const std::uint8_t *>(kVerificationLabel.data()),
                                 kVerificationLabel.size()));
  hash.update(handshake_hash);
  auto digest = hash.finish();
  RORO_TRY(digest);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) code.push_back('-');
    code.push_back(kDigits[(*digest)[i] >> 4]);
    code.push_back(kDigits[(*digest)[i] & 0xF]);
  }
  return code;
}

}  // namespace roro::network
