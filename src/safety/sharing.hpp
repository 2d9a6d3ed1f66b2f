// The trusted-network sharing session: the one switch behind all network work.
//
// Promises:
// - the session record {enabled, expiresAt, reason, revision} is written only by enable() and
//   end(), each in one write that raises the revision by exactly one and then wakes every
//   subscriber; readers always see a whole record;
// - "active" means enabled and now (wall clock, Unix seconds, 0 before 1970) strictly before
//   expiresAt; a session past its expiry behaves as off everywhere, though the record still reads
//   enabled until the network service ends it;
// - the session's lock never reports poisoning;
// - every refusal for lack of a session is exactly kSharingOff, so callers can compare it.
// There is no persistence: every program start begins with sharing off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/reports.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"

namespace roro::safety {

inline constexpr std::string_view kSharingOff =
    "Network sharing is off. Enable a trusted-network session on both devices; queued progress is kept.";
inline constexpr std::string_view kSharingStartsOff = "Sharing starts off. Local copies work without network access.";
inline constexpr std::string_view kSessionActive =
    "Trusted-network session active. Turn off before joining a public network.";
inline constexpr std::string_view kTurnedOff =
    "Network sharing is off. Local copies remain available; network jobs keep their checkpoints.";
inline constexpr std::string_view kDiscoveryFailed = "Could not start discovery; sharing remains off.";
inline constexpr std::string_view kAddressesChanged =
    "Network addresses changed. Enable sharing again only if you trust this network.";
inline constexpr std::string_view kSessionExpired =
    "Sharing session expired. Enable again on a trusted network to resume queued work.";
inline constexpr std::string_view kChooseSessionLength = "Choose a 1, 4, or 8 hour sharing session";

// The session record. `revision` never reaches the page.
struct SharingSession {
  bool enabled = false;
  std::optional<std::int64_t> expires_at;
  std::string reason;
  std::uint64_t revision = 0;

  // The page's form: everything but the revision.
  records::NetworkStatus status() const { return {enabled, expires_at, reason}; }
  bool operator==(const SharingSession &) const = default;
};

class NetworkSharingState {
 public:
  explicit NetworkSharingState(runtime::Clock &clock);
  NetworkSharingState(const NetworkSharingState &) = delete;
  NetworkSharingState &operator=(const NetworkSharingState &) = delete;

  bool is_active() const;
  // Success while active, else kSharingOff.
  Status require() const;
  SharingSession current() const;

  // Only 60, 240 or 480 minutes; anything else is refused and changes nothing.
  Result<SharingSession> set_session(std::uint16_t minutes);
  // Starts a new session (new expiry, new revision), also while one is on.
  SharingSession enable(std::uint16_t minutes);
  void end(std::string_view reason);

  // Sees every write made after this call.
  runtime::WatchSubscription<SharingSession> subscribe() const { return session_.subscribe(); }
  runtime::Clock &clock() const { return clock_; }
  // Now on the wall clock in whole Unix seconds; 0 before 1970.
  std::int64_t now() const;

  // Serialises the commands that turn sharing on or off; whoever holds it owns `service_task`.
  runtime::AsyncMutex &service_task_lock() { return service_task_lock_; }
  // The network service task of the current session, while one runs.
  std::optional<runtime::JoinHandle<void>> service_task;

 private:
  runtime::Clock &clock_;
  runtime::Watch<SharingSession> session_;
  runtime::AsyncMutex service_task_lock_;
};

bool is_active(const SharingSession &session, std::int64_t now);

}  // namespace roro::safety
