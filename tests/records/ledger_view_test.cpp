/*
 * Checks how a sequence of ledger lines is folded into one view. view_of passes each line, in file
 * order, to both a LedgerSummary, which tracks attempts, trailer and totals, and a LedgerPage,
 * which keeps the requested window of entries, and then joins the two. The tests vary the order of
 * the lines, the window and the filled fields, and compare the view or its JSON text.
 */
#include "records/ledger_view.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace roro::records {
namespace {

// Only the start time varies, so it serves as the mark by which the tests tell one header or
// attempt from another.
LedgerRecord header(std::int64_t started_at) {
  return {LedgerHeader{.job_id = "j", .direction = "Sent", .source_name = "s", .peer_name = "p",
                       .started_at = started_at}};
}
LedgerRecord entry(std::string path) {
  return {LedgerEntry{.path = std::move(path), .size = 1, .outcome = "AcknowledgedByReceiver"}};
}
LedgerRecord trailer(std::string outcome) { return {LedgerTrailer{.outcome = std::move(outcome)}}; }

// Copies the trailer out of the variant for use in expected values; std::get throws if the line is
// of another kind.
LedgerTrailer trailer_of(const LedgerRecord& line) { return std::get<LedgerTrailer>(line.value); }

// Summary and page must see the same lines, or the totals would not fit the entries. The result is
// empty when no header was among them. The default window starts at the first entry and asks for
// the largest page.
std::optional<LedgerView> view_of(const std::vector<LedgerRecord>& lines, std::uint64_t offset = 0,
                                  std::uint64_t limit = kMaxLedgerPage) {
  LedgerSummary summary;
  LedgerPage page(offset, limit);
  for (const auto& line : lines) {
    summary.add(line);
    page.add(line);
  }
  // take() hands over the collected entries, so it comes after the last add and the page is not
  // used again.
  return make_ledger_view(summary, page.take());
}

std::vector<std::string> page_paths(const LedgerView& view) {
  std::vector<std::string> paths;
  for (const auto& e : view.entries) paths.push_back(e.path);
  return paths;
}

TEST(LedgerViewFold, AttemptsTrailersAndTruncation) {
  const auto done = trailer("Completed");
  const auto failed = trailer("Failed");
  struct Case {
    const char* name;
    std::vector<LedgerRecord> lines;
    std::vector<LedgerAttempt> attempts;
    std::optional<LedgerTrailer> trailer;
    std::uint64_t total;
    bool truncated;
  };
  // A header opens an attempt, and entries count toward the attempt opened last. Entries before
  // the first header count in the total but in no attempt, and a trailer there is dropped. In
  // "entry after the trailer" the attempt keeps its trailer and counts both entries, yet the view
  // is truncated because the last line is not a trailer. The view's trailer is that of the last
  // attempt, so a closed first attempt does not help an open second one.
  const Case cases[] = {
      {"header alone", {header(5)}, {{1, 5, 0, std::nullopt}}, std::nullopt, 0, true},
      {"closed attempt", {header(5), entry("a"), entry("b"), done},
       {{1, 5, 2, trailer_of(done)}}, trailer_of(done), 2, false},
      {"resumed job", {header(5), entry("a"), header(9), entry("b"), entry("c"), done},
       {{1, 5, 1, std::nullopt}, {2, 9, 2, trailer_of(done)}}, trailer_of(done), 3, false},
      {"entry after the trailer", {header(5), entry("a"), done, entry("b")},
       {{1, 5, 2, trailer_of(done)}}, trailer_of(done), 2, true},
      {"later trailer wins", {header(5), failed, done}, {{1, 5, 0, trailer_of(done)}},
       trailer_of(done), 0, false},
      {"earlier attempt closed, last open", {header(5), done, header(9), entry("a")},
       {{1, 5, 0, trailer_of(done)}, {2, 9, 1, std::nullopt}}, std::nullopt, 1, true},
      {"lines before the first header", {entry("a"), failed, header(5), entry("b")},
       {{1, 5, 1, std::nullopt}}, std::nullopt, 2, true},
  };
  for (const auto& c : cases) {
    auto view = view_of(c.lines);
    // ASSERT leaves the test here, since the checks below dereference the view.
    ASSERT_TRUE(view.has_value()) << c.name;
    // The first expected attempt also supplies the expected header time, so each case needs at
    // least one attempt.
    EXPECT_EQ(view->header.started_at, c.attempts.front().started_at) << c.name;
    EXPECT_EQ(view->attempts, c.attempts) << c.name;
    EXPECT_EQ(view->trailer, c.trailer) << c.name;
    EXPECT_EQ(view->total_entries, c.total) << c.name;
    EXPECT_EQ(view->truncated, c.truncated) << c.name;
  }
}

TEST(LedgerViewFold, FirstHeaderIsTheViewsHeader) {
  // A later header adds an attempt but does not replace the view's header, which keeps the time 5.
  auto view = view_of({header(5), header(9)});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->header.started_at, 5);
  EXPECT_EQ(view->attempts.size(), 2u);
}

TEST(LedgerViewFold, NoHeaderGivesNoView) {
  EXPECT_FALSE(view_of({}).has_value());
  EXPECT_FALSE(view_of({entry("a"), trailer("Completed")}).has_value());

  // A trailer closes the summary even without a header, so closed() alone does not mean that a
  // view can be made.
  LedgerSummary summary;
  summary.add(trailer("Completed"));
  EXPECT_TRUE(summary.closed());
  EXPECT_TRUE(summary.attempts().empty());
}

TEST(LedgerViewPage, OffsetAndLimit) {
  // "e0" stands before the header to show that such entries still take a place in the page
  // numbering.
  std::vector<LedgerRecord> lines{entry("e0"), header(1)};
  for (const char* p : {"e1", "e2", "e3", "e4"}) lines.push_back(entry(p));
  lines.push_back(trailer("Completed"));
  struct Case {
    std::uint64_t offset, limit;
    std::vector<std::string> page;
  };
  // The offset counts entries from zero and skips headers and trailers: {2, 1} gives "e2". A limit
  // of 0 gives an empty page, not a default one, and an offset at or past the five entries gives
  // an empty page without an error.
  const Case cases[] = {
      {2, 1, {"e2"}},
      {0, 0, {}},
      {5, 10, {}},
      {10, 10, {}},
      {3, 99, {"e3", "e4"}},
      {0, 5, {"e0", "e1", "e2", "e3", "e4"}},
  };
  for (const auto& c : cases) {
    auto view = view_of(lines, c.offset, c.limit);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(page_paths(*view), c.page) << c.offset << "+" << c.limit;
    // The total ignores the window, so a caller can page by it.
    EXPECT_EQ(view->total_entries, 5u);
  }
}

TEST(LedgerViewPage, NeverMoreThanTheCap) {
  std::vector<LedgerRecord> lines{header(1)};
  for (int i = 0; i < 2500; ++i) lines.push_back(entry("f" + std::to_string(i)));
  // The limit of 5000 is cut to the cap, and the offset is applied first: f100 to f2099 are 2000
  // entries, although 2400 remain after the offset.
  auto view = view_of(lines, 100, 5000);
  ASSERT_TRUE(view.has_value());
  // Must hold before front() and back(), which are undefined on an empty vector.
  ASSERT_EQ(view->entries.size(), kMaxLedgerPage);
  EXPECT_EQ(view->entries.front().path, "f100");
  EXPECT_EQ(view->entries.back().path, "f2099");
  EXPECT_EQ(view->total_entries, 2500u);
}

TEST(LedgerViewForms, CompactResponse) {
  // The entry's own attempt of 4 must not show up; the "attempt":1 in the expected text is the
  // running number of the attempt.
  LedgerEntry with_attempt{.path = "a", .size = 3, .outcome = "Transferred", .at = -1, .attempt = 4};
  auto view = view_of({header(-7), LedgerRecord{with_attempt},
                       LedgerRecord{LedgerTrailer{.outcome = "Completed", .verified = true,
                                                  .files = 1, .bytes = 3, .finished_at = 8}}});
  ASSERT_TRUE(view.has_value());
  // Used twice below, since the closing trailer appears both in its attempt and at the top of the
  // view. Nested records carry no "record" tag.
  const std::string trailer_text =
      R"({"outcome":"Completed","verified":true,"files":1,"bytes":3,"finishedAt":8,"logError":null})";
  EXPECT_EQ(compact_json(*view),
            R"({"header":{"jobId":"j","direction":"Sent","sourceName":"s","peerName":"p",)"
            R"("startedAt":-7,"plannedFiles":0,"plannedBytes":0,"root":null,"appVersion":""},)"
            R"("attempts":[{"attempt":1,"startedAt":-7,"entries":1,"trailer":)" + trailer_text + "}],"
            R"("entries":[{"path":"a","size":3,"sha256":null,"outcome":"Transferred",)"
            R"("localPath":null,"originalPath":null,"at":-1}],)"
            R"("trailer":)" + trailer_text + R"(,"totalEntries":1,"truncated":false})");

  // Without a trailer both places hold null, and truncated is true.
  auto open = view_of({header(2)});
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(compact_json(*open),
            R"({"header":{"jobId":"j","direction":"Sent","sourceName":"s","peerName":"p",)"
            R"("startedAt":2,"plannedFiles":0,"plannedBytes":0,"root":null,"appVersion":""},)"
            R"("attempts":[{"attempt":1,"startedAt":2,"entries":0,"trailer":null}],)"
            R"("entries":[],"trailer":null,"totalEntries":0,"truncated":true})");
}

TEST(LedgerViewForms, IndentedAttempt) {
  EXPECT_EQ(indented_json(LedgerAttempt{.attempt = 2, .started_at = 4, .entries = 1,
                                        .trailer = LedgerTrailer{.outcome = "Failed"}}),
            R"({
  "attempt": 2,
  "startedAt": 4,
  "entries": 1,
  "trailer": {
    "outcome": "Failed",
    "verified": false,
    "files": 0,
    "bytes": 0,
    "finishedAt": 0,
    "logError": null
  }
})");
}

TEST(LedgerViewForms, ExportAttemptValueSortsKeys) {
  EXPECT_EQ(ledger_attempt_value(LedgerAttempt{.attempt = 1, .started_at = 4, .entries = 2}).dump(),
            R"({"attempt":1,"entries":2,"startedAt":4,"trailer":null})");
  // A trailer that is present but all defaults is written as an object, not as null, so the two
  // states stay distinct. Keys are sorted at both levels.
  EXPECT_EQ(ledger_attempt_value(LedgerAttempt{.attempt = 1, .trailer = LedgerTrailer{}}).dump(),
            R"({"attempt":1,"entries":0,"startedAt":0,"trailer":{"bytes":0,"files":0,)"
            R"("finishedAt":0,"logError":null,"outcome":"","verified":false}})");
}

}  // namespace
}  // namespace roro::records
