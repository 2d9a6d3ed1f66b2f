/*
 * Checks that a schedule status counts as finished only when it exactly matches one of four words.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "records/status.hpp"

namespace {

using roro::records::is_finished_schedule_status;

TEST(ScheduleStatus, OnlyTheFourEndingWordsAreFinished) {
  struct Case {
    std::string_view status;
    bool finished;
  };
  // The last row holds near misses: letter case, a trailing space, an empty text and another
  // spelling.
  const Case cases[] = {
      {"Completed", true}, {"Failed", true},   {"Cancelled", true}, {"Declined", true},
      {"Scheduled", false}, {"Waiting", false}, {"Running", false},  {"Blocked", false},
      {"completed", false}, {"Completed ", false}, {"", false},     {"Canceled", false},
  };
  for (const auto &item : cases) EXPECT_EQ(is_finished_schedule_status(item.status), item.finished) << item.status;
}

}  // namespace
