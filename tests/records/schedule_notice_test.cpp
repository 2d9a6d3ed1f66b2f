/*
 * Checks that a schedule notice reads the same whatever carries it. Each case supplies one JSON
 * text, read_all_ways reads it three times, and each of the three results must match the expected
 * notice or error start. Both case tables build on kRequired, adding members around its eight keys
 * or replacing parts of it.
 */
#include <gtest/gtest.h>

#include "records/schedule_notice.hpp"
#include "records/wire_schedule.hpp"

namespace {

using roro::records::ScheduleNotice;

// Has no braces, so a case can put members before or after these eight and close the object
// itself.
const std::string kRequired =
    R"("id":"s-1","sourceName":"Photos","fileCount":2,"totalBytes":30,"dueAt":-5,"createdAt":1700000000,)"
    R"("status":"Scheduled","detail":"")";

// The same notice read three ways: as "data" before "type", as "data" after "type", and
// through the content reader directly.
std::vector<roro::Result<ScheduleNotice>> read_all_ways(const std::string &data) {
  std::vector<roro::Result<ScheduleNotice>> out;
  for (const std::string &message : {R"({"data":)" + data + R"(,"type":"Upsert"})", R"({"type":"Upsert","data":)" + data + "}"}) {
    auto read = roro::records::deserialize_schedule_message(message);
    // std::get throws if the message was read as another alternative, so a wrong variant fails the
    // test too.
    if (read.ok()) out.emplace_back(std::get<ScheduleNotice>(read->value));
    else out.emplace_back(roro::fail(read.error()));
  }
  out.push_back(roro::records::deserialize_schedule_notice_content(data));
  return out;
}

TEST(ScheduleNoticeReading, AcceptedForms) {
  const ScheduleNotice plain{"s-1", "Photos", 2, 30, -5, 1700000000, "Scheduled", "", {}, {}, {}};
  struct Case {
    const char *name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"no destination keys", "{" + kRequired + "}"},
      {"destinations null", "{" + kRequired + R"(,"destinationId":null,"destinationName":null,"destinationPath":null})"},
      {"extra string", "{" + kRequired + R"(,"version":"2"})"},
      {"extra number", R"({"later":-1.5e3,)" + kRequired + "}"},
      {"extra object and array", "{" + kRequired + R"(,"x":{"id":1},"y":[1,{"z":null}]})"},
      {"array of eight", R"(["s-1","Photos",2,30,-5,1700000000,"Scheduled",""])"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &read : read_all_ways(c.data)) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, plain);
    }
  }
}

TEST(ScheduleNoticeReading, RefusedForms) {
  struct Case {
    const char *name;
    std::string data;
    // Compared as a prefix only; the empty one for twelve values matches whatever error is
    // reported.
    std::string error_start;
  };
  // The renamed key is skipped like the extra keys accepted above, so the error names the key now
  // absent.
  std::string without_source = kRequired;
  without_source.replace(without_source.find("sourceName"), 10, "source_name");
  // Each edit works on a copy: "2," is first found at fileCount, so 2 becomes -1, and "-5" at
  // dueAt.
  const std::vector<Case> cases = {
      {"negative count", "{" + std::string(kRequired).replace(kRequired.find("2,"), 1, "-1") + "}", "invalid value: integer `-1`"},
      {"fraction in a time", "{" + std::string(kRequired).replace(kRequired.find("-5"), 2, "1.5") + "}", "invalid type: floating point `1.5`"},
      {"status twice", "{" + kRequired + R"(,"status":"Scheduled"})", "duplicate field `status`"},
      {"misspelled key", "{" + without_source + "}", "missing field `sourceName`"},
      {"twelve values", R"(["s-1","Photos",2,30,-5,1700000000,"Scheduled","",null,null,null,null])", ""},
      {"a string", R"("s-1")", "invalid type: string"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &read : read_all_ways(c.data)) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().rfind(c.error_start, 0), 0u) << read.error();
    }
  }
}

}  // namespace
