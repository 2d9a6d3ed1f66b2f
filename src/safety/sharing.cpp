/*
 * Holds the sharing session in one watched record and compares it with the wall clock at each
 * question, so expiry needs no write here. Starting and ending a session each change the record in
 * a single modify step. The revision raised there tells a restarted session from the one before
 * it.
 */
#include "safety/sharing.hpp"

#include <algorithm>

namespace roro::safety {

// With expires_at 1000, second 999 is active and 1000 is not; without an expiry only `enabled`
// counts.
bool is_active(const SharingSession &session, std::int64_t now) {
  return session.enabled && (!session.expires_at || now < *session.expires_at);
}

NetworkSharingState::NetworkSharingState(runtime::Clock &clock)
    : clock_(clock), session_(SharingSession{false, std::nullopt, std::string(kSharingStartsOff), 0}) {}

std::int64_t NetworkSharingState::now() const { return std::max<std::int64_t>(0, clock_.unix_seconds()); }

bool NetworkSharingState::is_active() const { return safety::is_active(session_.get(), now()); }

Status NetworkSharingState::require() const {
  if (!is_active()) return fail(std::string(kSharingOff));
  return {};
}

SharingSession NetworkSharingState::current() const { return session_.get(); }

Result<SharingSession> NetworkSharingState::set_session(std::uint16_t minutes) {
  if (minutes != 60 && minutes != 240 && minutes != 480) return fail(std::string(kChooseSessionLength));
  return enable(minutes);
}

SharingSession NetworkSharingState::enable(std::uint16_t minutes) {
  SharingSession after;
  std::int64_t expires = now() + std::int64_t{minutes} * 60;
  session_.modify([&](SharingSession &session) {
    session.enabled = true;
    session.expires_at = expires;
    session.reason = kSessionActive;
    ++session.revision;
    // Copied inside the step, so the caller gets the record this call wrote even if another write
    // follows.
    after = session;
  });
  return after;
}

void NetworkSharingState::end(std::string_view reason) {
  session_.modify([&](SharingSession &session) {
    session.enabled = false;
    session.expires_at.reset();
    session.reason = reason;
    ++session.revision;
  });
}

}  // namespace roro::safety
