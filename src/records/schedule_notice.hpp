// Reading the schedule notice that a sending device announces on the schedule channel, from the
// text of the value collected as a message's "data". Reading the text itself (not a parsed tree)
// keeps a repeated key visible, which must fail the read. The rules are those
// of the notice's record (records/peer_records.hpp): eight required keys, three optional
// destination keys (absent or null: none), unknown keys skipped whatever their value, a repeated
// key refused, integers within their width, and the array form of at most eleven values.
// The contents of the texts are not checked here.
#pragma once

#include <string_view>

#include "records/peer_records.hpp"
#include "runtime/result.hpp"

namespace roro::records {

Result<ScheduleNotice> deserialize_schedule_notice_content(std::string_view data);

}  // namespace roro::records
