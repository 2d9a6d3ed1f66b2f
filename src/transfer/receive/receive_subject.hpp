// What every progress report of one incoming transfer says about it: the scoped job id, "Received", the offer's
// source name and totals, and the sending device's name.
#pragma once

#include <string>

#include "records/paired_device.hpp"
#include "records/peer_records.hpp"
#include "records/status.hpp"
#include "transfer/progress_events.hpp"

namespace roro::transfer {

inline ProgressSubject receive_subject(const records::TransferStart &start, const records::PairedDevice &sender) {
  return ProgressSubject{start.job_id,           std::string(records::kReceived), start.source_name,
                         sender.display_name,    start.total_bytes,               start.total_files};
}

}  // namespace roro::transfer
