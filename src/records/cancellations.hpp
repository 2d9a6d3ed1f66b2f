// Whether a sending device has cancelled a transfer to this device, read from the three stored
// lists that can say so. Pure: the caller holds whatever lock guards the lists.
#pragma once

#include <string_view>
#include <vector>

#include "records/incoming.hpp"
#include "records/schedule.hpp"

namespace roro::records {

// For the transfer `transfer_id` (a scoped id) from `device_id`: cancelled when the cancellation
// is recorded in `cancellations`; else not when this device declined its request; else when its
// incoming schedule row is "Cancelled".
bool is_transfer_cancelled(const CancellationSet &cancellations, const std::vector<IncomingTransferRequest> &requests,
                           const std::vector<ScheduledTransfer> &schedules, std::string_view device_id,
                           std::string_view transfer_id);

}  // namespace roro::records
