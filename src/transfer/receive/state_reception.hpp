// The receiving side of the transfer channel as the program runs it: cancellations are read under the State lock,
// the connection registry and the cancellation watch are the shared state's own, the preamble's keep-awake activity
// is the events handle's ("Received", "Preparing"), and each authenticated connection runs the incoming job with the
// handler's context. The program hands it the state access and that context, with the scheduler's hooks wired in.
#pragma once

#include "network/shared_state_access.hpp"
#include "transfer/receive/incoming_connection.hpp"
#include "transfer/receive/incoming_job.hpp"

namespace roro::transfer {

class KestrelTransferReception final : public TransferReception {
 public:
  KestrelTransferReception(network::KestrelSessionState &sessions, IncomingHandlerContext context)
      : sessions_(sessions), context_(std::move(context)) {}

  sessions::SessionState &session_state() override { return sessions_; }
  std::unique_ptr<KeepAwakeActivity> begin_preparing_activity(const std::string &activity_job_id) override;
  Status ensure_incoming_ids_scoped() override;
  Result<std::shared_ptr<state::TransferSession>> register_transfer_session(std::string_view device_id,
                                                                            std::string_view transfer_id) override;
  Result<bool> transfer_cancelled(std::string_view device_id, std::string_view transfer_id) override;
  runtime::WatchSubscription<std::monostate> watch_cancellations() override;
  asio::awaitable<Status> handle_incoming_transfer(IncomingTransfer transfer) override;

 private:
  network::KestrelSessionState &sessions_;
  IncomingHandlerContext context_;
};

}  // namespace roro::transfer
