/*
 * Reads a schedule notice from JSON text; a parsing failure is returned unchanged.
 */
#include "sessions/schedule_notice.hpp"

namespace roro::sessions {

Result<records::ScheduleNotice> deserialize_schedule_notice_content(std::string_view data) {
  return records::read_json<records::ScheduleNotice>(data);
}

}  // namespace roro::sessions
