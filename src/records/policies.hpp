// The user's per-device and per-transfer settings: which directions a paired device may use, how
// its offered transfers are approved, and how a copy or send treats names that already exist.
// Each is written as its kebab-case name; the order below is the order of the values and of the
// names in reader errors.
#pragma once

#include "records/json.hpp"

namespace roro::records {

enum class ConnectionMode { receive_only, send_only, both };

enum class IncomingPolicy { always_allow, ask_every_time, block };

enum class ConflictPolicy { keep_both, skip_identical };

constexpr auto describe(tag<ConnectionMode>) {
  return enumeration<ConnectionMode>("ConnectionMode", {"receive-only", "send-only", "both"});
}

constexpr auto describe(tag<IncomingPolicy>) {
  return enumeration<IncomingPolicy>("IncomingPolicy", {"always-allow", "ask-every-time", "block"});
}

constexpr auto describe(tag<ConflictPolicy>) {
  return enumeration<ConflictPolicy>("ConflictPolicy", {"keep-both", "skip-identical"});
}

// The "conflictPolicy" argument of the copy, send and schedule commands: absent or null means
// keep-both.
inline Result<ConflictPolicy> read_conflict_policy_argument(const nlohmann::json& args,
                                                            std::string_view command) {
  auto policy = read_argument<std::optional<ConflictPolicy>>(args, command, "conflictPolicy");
  if (!policy) return std::move(policy).take_error();
  return policy->value_or(ConflictPolicy::keep_both);
}

}  // namespace roro::records
