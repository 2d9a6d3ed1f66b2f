/*
 * Parses notice text into its record, returning read errors unchanged.
 */
#include "records/schedule_notice.hpp"

namespace roro::records {

Result<ScheduleNotice> deserialize_schedule_notice_content(std::string_view data) {
  return read_json<ScheduleNotice>(data);
}

}  // namespace roro::records
