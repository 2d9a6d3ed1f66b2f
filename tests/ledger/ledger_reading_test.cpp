/*
 * Checks how a ledger of JSON lines is turned into a view: which damage makes it unreadable, how
 * headers and trailers split it into attempts, and how entries are paged. The fixture writes the
 * given text to one job's file and reads it back through read_transfer_ledger, so the checks cover
 * the path from disk to LedgerView. Damage is made by cutting a line short or putting stray text
 * between whole ones.
 */
#include "ledger/ledger_reading.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ledger_fixture.hpp"

namespace roro::ledger {
namespace {

using namespace testing;
using records::LedgerView;

class LedgerReading : public ::testing::Test {
 protected:
  // Replaces the job's file on each call, so one test can run many contents in turn without
  // leftovers from the one before.
  Result<LedgerView> read(std::string_view content, std::uint64_t offset = 0,
                          std::uint64_t limit = 2000) {
    app_.put("Received", "job-1", content);
    return read_transfer_ledger(app_.state_file(), "Received", "job-1", offset, limit);
  }
  static std::vector<std::string> paths(const LedgerView &view) {
    std::vector<std::string> names;
    for (const auto &e : view.entries) names.push_back(e.path);
    return names;
  }

  AppData app_;
};

TEST_F(LedgerReading, Errors) {
  auto missing = read_transfer_ledger(app_.state_file(), "Received", "nothing", 0, 10);
  EXPECT_EQ(missing.error(), "No file-by-file log was kept for this transfer");
  // Nothing has been put yet, so the folder is there because the failed read created it.
  EXPECT_TRUE(fs::is_directory(app_.folder()));

  // None of these has a whole header before reading stops: empty, damaged first line, entry alone,
  // and a trailer followed by a header cut at 20 bytes.
  for (const std::string &content : {std::string(), "not json\n" + line(header()), line(entry("a")),
                                   line(trailer()) + line(header()).substr(0, 20)}) {
    auto view = read(content);
    ASSERT_FALSE(view.ok()) << content;
    EXPECT_EQ(view.error(), "This transfer log is unreadable") << content;
  }

  // A folder opens for reading, but reading it fails.
  fs::create_directories(app_.ledger_path("Local", "folder"));
  auto unreadable = read_transfer_ledger(app_.state_file(), "Local", "folder", 0, 10);
  EXPECT_EQ(unreadable.error(), "Could not read the transfer log: Is a directory (os error 21)");

  EXPECT_EQ(read_transfer_ledger("state.json", "Local", "x", 0, 1).error(),
            "Application data folder is unavailable");
}

TEST_F(LedgerReading, SummaryOfAttempts) {
  const std::string h1 = line(header("job-1", "Received", 11));
  const std::string h2 = line(header("job-1", "Received", 22));
  const std::string e = line(entry("e"));
  struct Case {
    std::string name;
    std::string content;
    // Entries before the first header belong to no attempt, so this can sum to less than `total`.
    std::vector<std::uint64_t> entries_per_attempt;
    std::vector<std::string> trailers;  // "" for none
    std::uint64_t total;
    bool truncated;
    std::string view_trailer;
  };
  // `truncated` follows the last attempt: it is true when that one has no trailer, so damage after
  // a trailer leaves it false while damage before one leaves it true.
  const Case cases[] = {
      {"open attempt", h1 + e + e + e, {3}, {""}, 3, true, ""},
      {"closed attempt", h1 + e + e + e + line(trailer("Completed")), {3}, {"Completed"}, 3, false,
       "Completed"},
      {"closed then open", h1 + e + line(trailer("Failed")) + h2 + e, {1, 1}, {"Failed", ""}, 2,
       true, ""},
      {"later trailer wins", h1 + line(trailer("Failed")) + line(trailer("Cancelled")), {0},
       {"Cancelled"}, 0, false, "Cancelled"},
      {"entry before the first header", e + h1 + e, {1}, {""}, 2, true, ""},
      {"blank lines skipped", h1 + "\n" + e + "\n\n" + line(trailer()), {1}, {"Completed"}, 1,
       false, "Completed"},
      {"spaces end the reading", h1 + e + "   \n" + e + line(trailer()), {1}, {""}, 1, true, ""},
      {"cut last line ends the reading", h1 + e + line(trailer()).substr(0, 30), {1}, {""}, 1,
       true, ""},
      {"damage after a trailer", h1 + e + line(trailer()) + "{\"record\":\"entry\"}\n" + e, {1},
       {"Completed"}, 1, false, "Completed"},
  };
  for (const auto &c : cases) {
    auto view = read(c.content);
    ASSERT_TRUE(view.ok()) << c.name << ": " << view.error();
    // The view's header stays the first one; a resumed attempt shows up in `attempts` with its own
    // start time, 22.
    EXPECT_EQ(view->header, header("job-1", "Received", 11)) << c.name;
    ASSERT_EQ(view->attempts.size(), c.entries_per_attempt.size()) << c.name;
    for (std::size_t i = 0; i < view->attempts.size(); ++i) {
      const auto &attempt = view->attempts[i];
      EXPECT_EQ(attempt.attempt, i + 1) << c.name;
      EXPECT_EQ(attempt.started_at, i == 0 ? 11 : 22) << c.name;
      EXPECT_EQ(attempt.entries, c.entries_per_attempt[i]) << c.name;
      EXPECT_EQ(attempt.trailer ? attempt.trailer->outcome : "", c.trailers[i]) << c.name;
    }
    EXPECT_EQ(view->total_entries, c.total) << c.name;
    EXPECT_EQ(view->truncated, c.truncated) << c.name;
    EXPECT_EQ(view->trailer ? view->trailer->outcome : "", c.view_trailer) << c.name;
  }
}

// Numbers run on through headers and trailers and include the entry before the first header:
// offset 3 skips e0, e1 and e2 and lands on the second attempt's e3.
TEST_F(LedgerReading, PagesNumberEntriesAcrossAttempts) {
  std::string content = line(entry("e0")) + line(header());
  for (int i = 1; i < 3; ++i) content += line(entry("e" + std::to_string(i)));
  content += line(trailer()) + line(header());
  for (int i = 3; i < 5; ++i) content += line(entry("e" + std::to_string(i)));
  struct Case {
    std::uint64_t offset, limit;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {0, 2000, {"e0", "e1", "e2", "e3", "e4"}},
      {2, 1, {"e2"}},
      {3, 10, {"e3", "e4"}},
      {10, 10, {}},
      {0, 0, {}},
  };
  for (const auto &c : cases) {
    auto view = read(content, c.offset, c.limit);
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ(paths(*view), c.paths) << c.offset << "/" << c.limit;
    // Totals cover the whole file, even when the page is empty or past the end.
    EXPECT_EQ(view->total_entries, 5u);
    EXPECT_EQ(view->attempts.size(), 2u);
  }
}

TEST_F(LedgerReading, PageHoldsAtMost2000Entries) {
  std::string content = line(header());
  for (int i = 0; i < 2500; ++i) content += line(entry(std::to_string(i)));
  // The asked 5000 is cut to 2000, so the page runs from 100 to 100 + 2000 - 1 = 2099.
  auto view = read(content, 100, 5000);
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->entries.size(), 2000u);
  EXPECT_EQ(view->entries.front().path, "100");
  EXPECT_EQ(view->entries.back().path, "2099");
  EXPECT_EQ(view->total_entries, 2500u);
}

// An entry line whose path pads it to `length` bytes, line feed included.
std::string entry_line_of(std::size_t length) {
  // Measured with an empty path and with the line feed; 'p' needs no JSON escape, so one character
  // adds one byte.
  std::size_t bare = line(entry("")).size();
  return line(entry(std::string(length - bare, 'p')));
}

TEST_F(LedgerReading, LinesUpToOneMebibyte) {
  const std::string h = line(header());
  // The limit counts the line feed: exactly kMaxLedgerLine bytes is read, and one byte more ends
  // the reading, so the entry after it is not counted either.
  auto longest = read(h + entry_line_of(kMaxLedgerLine) + line(entry("after")));
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->total_entries, 2u);

  auto too_long = read(h + entry_line_of(kMaxLedgerLine + 1) + line(entry("after")));
  ASSERT_TRUE(too_long.ok());
  EXPECT_EQ(too_long->total_entries, 0u);
  EXPECT_TRUE(too_long->truncated);
}

}  // namespace
}  // namespace roro::ledger
