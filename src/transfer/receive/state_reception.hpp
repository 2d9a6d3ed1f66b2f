// The receiving side's use of the shared state: cancellations are read under the State lock, the
// connection registry and the cancellation watch are the shared state's own. The receiving engine
// and the keep-awake activity come from the program, which derives from this.
#pragma once

#include "network/shared_state_access.hpp"
#include "transfer/receive/incoming_connection.hpp"

namespace roro::transfer {

class KestrelTransferReception : public TransferReception {
 public:
  explicit KestrelTransferReception(network::KestrelSessionState &sessions) : sessions_(sessions) {}

  sessions::SessionState &session_state() override { return sessions_; }
  Status ensure_incoming_ids_scoped() override;
  Result<std::shared_ptr<state::TransferSession>> register_transfer_session(std::string_view device_id,
                                                                            std::string_view transfer_id) override;
  Result<bool> transfer_cancelled(std::string_view device_id, std::string_view transfer_id) override;
  runtime::WatchSubscription<std::monostate> watch_cancellations() override;

 private:
  network::KestrelSessionState &sessions_;
};

}  // namespace roro::transfer
