/*
 * Keeps stored transfer figures within bounds: progress within the row's plan, reuse within what
 * the record's transfer completed.
 */
#include "records/schedule.hpp"

#include <algorithm>

namespace roro::records {

void record_progress(ScheduledTransfer& row, std::uint64_t bytes, std::uint64_t files) {
  row.transferred_bytes = std::min(bytes, row.total_bytes);
  row.transferred_files = std::min(files, row.file_count);
}

void settle_history_reuse(TransferRecord& record, const std::vector<ScheduledTransfer>& rows) {
  // Only the file count is tested, so a matching row also replaces any reused bytes the record
  // had.
  if (record.reused.files == 0) {
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const ScheduledTransfer& r) { return r.id == record.job_id; });
    if (row != rows.end()) record.reused = row->reused;
  }
  // Clamping follows the copy so that a row's figures are limited too.
  record.reused.bytes = std::min(record.reused.bytes, record.bytes_transferred);
  record.reused.files = std::min(record.reused.files, record.files_transferred);
}

}  // namespace roro::records
