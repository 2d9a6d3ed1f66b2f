/*
 * Adapts the shared session state and the handler context to the interface that the receiving side
 * calls. Cancellation checks, session registration and the cancellation watch go to the shared
 * state, while the transfer itself runs with the stored context.
 */
#include "transfer/receive/state_reception.hpp"

#include "records/cancellations.hpp"
#include "state/operations.hpp"

namespace roro::transfer {
namespace {

// Owns the activity behind the KeepAwakeActivity interface, so destroying the handle destroys the
// activity too.
class HeldActivity final : public KeepAwakeActivity {
 public:
  explicit HeldActivity(std::unique_ptr<runtime::AwakeActivity> activity) : activity_(std::move(activity)) {}

 private:
  std::unique_ptr<runtime::AwakeActivity> activity_;
};

}  // namespace

std::unique_ptr<KeepAwakeActivity> KestrelTransferReception::begin_preparing_activity(
    const std::string &activity_job_id) {
  // The activity is begun first, because the update finds it by the same job id.
  auto &keep_awake = context_.events.keep_awake();
  auto activity = keep_awake.begin(activity_job_id, "Received", std::nullopt);
  keep_awake.update_activity(activity_job_id, "Received", "Preparing");
  return std::make_unique<HeldActivity>(std::move(activity));
}

asio::awaitable<Status> KestrelTransferReception::handle_incoming_transfer(IncomingTransfer transfer) {
  // The qualified name picks the free function; unqualified, it would find this member.
  co_return co_await transfer::handle_incoming_transfer(context_, std::move(transfer));
}

Status KestrelTransferReception::ensure_incoming_ids_scoped() {
  return state::ensure_incoming_ids_scoped(sessions_.shared());
}

Result<std::shared_ptr<state::TransferSession>> KestrelTransferReception::register_transfer_session(
    std::string_view device_id, std::string_view transfer_id) {
  return sessions_.shared().transfer_sessions.register_session(device_id, transfer_id);
}

Result<bool> KestrelTransferReception::transfer_cancelled(std::string_view device_id, std::string_view transfer_id) {
  auto persisted = sessions_.shared().persisted.read();
  // A failed read is returned as an error, not as "not cancelled".
  if (!persisted) return std::move(persisted).take_error();
  // Refers into `persisted`, which must outlive the check below.
  const auto &lists = **persisted;
  return records::is_transfer_cancelled(lists.incoming_cancellations, lists.incoming_transfer_requests,
                                        lists.schedules, device_id, transfer_id);
}

runtime::WatchSubscription<std::monostate> KestrelTransferReception::watch_cancellations() {
  return sessions_.shared().incoming_cancellation_watch.subscribe();
}

}  // namespace roro::transfer
