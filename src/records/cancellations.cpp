/*
 * Decides whether a sender's cancellation counts by asking three lists in turn and stopping at the
 * first that settles it.
 */
#include "records/cancellations.hpp"

#include <algorithm>
#include <string>

#include "records/status.hpp"

namespace roro::records {

bool is_transfer_cancelled(const CancellationSet &cancellations, const std::vector<IncomingTransferRequest> &requests,
                           const std::vector<ScheduledTransfer> &schedules, std::string_view device_id,
                           std::string_view transfer_id) {
  if (cancellations.contains(CancellationKey{std::string(device_id), std::string(transfer_id)})) return true;
  const bool declined_here = std::any_of(requests.begin(), requests.end(), [&](const auto &request) {
    return request.peer_id == device_id && request.job_id == transfer_id && request.status == kRequestDeclined;
  });
  // Must precede the schedule check: a request declined here answers false even if its incoming
  // row reads cancelled.
  if (declined_here) return false;
  return std::any_of(schedules.begin(), schedules.end(), [&](const auto &row) {
    // A row without a peer never matches; the presence test must come before the dereference.
    return row.direction == kIncoming && row.peer_id && *row.peer_id == device_id && row.id == transfer_id &&
           row.status == kStatusCancelled;
  });
}

}  // namespace roro::records
