/*
 * Tracks live connections through weak references under one lock: registering returns the owning
 * handle, and disabling a peer raises the flags of its entries.
 */
#include "state/transfer_sessions.hpp"

#include <iterator>

#include "runtime/failure_marks.hpp"

namespace roro::state {

Result<std::shared_ptr<TransferSession>> TransferSessionRegistry::register_session(
    std::string_view peer_id, std::string_view transfer_id) {
  auto sessions = sessions_.lock();
  if (!sessions) return fail(sessions.error());
  // Ended sessions leave expired entries behind, which would otherwise block their key.
  std::erase_if(**sessions, [](const auto &entry) { return entry.second.expired(); });
  TransferSessionKey key{std::string(peer_id), std::string(transfer_id)};
  if ((*sessions)->contains(key)) {
    return fail(retryable_error(kPreviousConnectionFinishing));
  }
  auto session = std::make_shared<TransferSession>();
  (*sessions)->emplace(std::move(key), session);
  return session;
}

Status TransferSessionRegistry::disable_peer_connections(std::string_view peer_id) {
  auto sessions = sessions_.lock();
  if (!sessions) return fail(sessions.error());
  // Keys sort by peer first, so the empty transfer id starts at the peer's lowest key and its
  // entries follow without a gap.
  for (auto it = (*sessions)->lower_bound({std::string(peer_id), std::string()});
       it != (*sessions)->end() && it->first.first == peer_id; ++it) {
    if (auto session = it->second.lock()) session->connection_disabled->store(true);
  }
  return {};
}

}  // namespace roro::state
