// The live transfer connections of this device: at most one per paired device and transfer, each
// with a connection-disabled flag that settings changes raise.
//
// Promises:
// - `register_session` refuses a key whose previous session is still alive with a retryable
//   sentence, so a transfer never runs twice at once with the same peer. The registry never keeps
//   a session alive: it lives as long as the handle returned to the connection's code.
// - `disable_peer_connections` raises the flag of every live session of that peer and reports a
//   poisoned registry lock instead of ignoring it, so a caller that disables or forgets a device
//   always learns whether its live connections were told.
// - A raised flag stays raised; a new session of the same key gets a fresh flag.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/guarded.hpp"
#include "runtime/result.hpp"

namespace roro::state {

inline constexpr std::string_view kPreviousConnectionFinishing =
    "This transfer is finishing its previous connection. Saved progress is kept; retry shortly.";

struct TransferSession {
  // Readers keep their own reference and read it without any lock.
  std::shared_ptr<std::atomic<bool>> connection_disabled = std::make_shared<std::atomic<bool>>(false);
};

// Keyed by (paired device id, transfer id), compared byte for byte.
using TransferSessionKey = std::pair<std::string, std::string>;
using TransferSessionMap = std::map<TransferSessionKey, std::weak_ptr<TransferSession>>;

class TransferSessionRegistry {
 public:
  TransferSessionRegistry() : sessions_("Session") {}

  Result<std::shared_ptr<TransferSession>> register_session(std::string_view peer_id,
                                                            std::string_view transfer_id);
  Status disable_peer_connections(std::string_view peer_id);

  // The lock itself, for tests that poison it and for code that needs the map whole.
  runtime::Guarded<TransferSessionMap> &sessions() { return sessions_; }

 private:
  runtime::Guarded<TransferSessionMap> sessions_;
};

}  // namespace roro::state
