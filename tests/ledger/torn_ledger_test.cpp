// A ledger whose last line was torn (a kill or a full disk in the middle of a write) and that a
// writer then appends to: the resumed attempt and the trailer must stay readable, in the view and
// in both exports.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/ledger_export.hpp"
#include "ledger/ledger_reading.hpp"
#include "ledger/ledger_writer.hpp"
#include "ledger_fixture.hpp"
#include "support/faulty_file_system.hpp"

namespace roro::ledger {
namespace {

using namespace testing;
using roro_test::FaultyFileSystem;
using roro_test::FileCall;
using roro_test::kEveryLater;

// Every entry as "attempt:path", in file order, from the view and from each export.
struct Seen {
  std::vector<std::string> view, csv, json;
};

class TornLedger : public ::testing::Test {
 protected:
  LedgerWriter open(std::int64_t started_at) {
    return open_ledger(app_.state_file(), header("job-1", "Sent", started_at), false, {&clock_, &files_});
  }

  // The first attempt's entry "a" is whole; a long entry after it is cut by a full disk after
  // `torn` bytes and the writer gives the file up.
  LedgerWriter first_attempt_cut_mid_line(std::size_t torn) {
    LedgerWriter writer = open(1);
    append_ledger_entry(writer, entry("a"));
    files_.cut_write(1, torn).fail(FileCall::write, 2, ENOSPC, kEveryLater);
    append_ledger_entry(writer, entry("long-" + std::string(9000, 'x')));
    EXPECT_EQ(writer.error(), "No space left on device (os error 28)");
    files_.heal();  // room again for whatever comes next
    return writer;
  }

  Seen seen() {
    Seen seen;
    auto view = read_transfer_ledger(app_.state_file(), "Sent", "job-1", 0, 100);
    EXPECT_TRUE(view.ok()) << view.error();
    if (view.ok()) {
      for (const auto &e : view->entries) seen.view.push_back(e.path);
    }
    const fs::path csv = out_ / "log.csv";
    const fs::path json = out_ / "log.json";
    fs::remove(csv);
    fs::remove(json);
    Status csv_saved = export_ledger_file(app_.state_file(), "Sent", "job-1", "csv", csv);
    EXPECT_TRUE(csv_saved.ok()) << csv_saved.error();
    std::string text = read_text(csv);
    std::string rows = text.substr(std::min(text.size(), text.find("recorded_at\n") + 12));
    for (std::size_t at = 0, end; (end = rows.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string row = rows.substr(at, end - at);
      std::size_t comma = row.find(',');
      std::size_t quote_end = row.find('"', comma + 2);
      seen.csv.push_back(row.substr(0, comma) + ":" + row.substr(comma + 2, quote_end - comma - 2));
    }
    Status json_saved = export_ledger_file(app_.state_file(), "Sent", "job-1", "json", json);
    EXPECT_TRUE(json_saved.ok()) << json_saved.error();
    auto document = nlohmann::json::parse(read_text(json), nullptr, false);
    EXPECT_TRUE(document.is_object()) << "the JSON export does not parse";
    if (!document.is_object()) return seen;
    for (const auto &e : document["entries"]) {
      seen.json.push_back(std::to_string(e["attempt"].get<int>()) + ":" + e["path"].get<std::string>());
    }
    return seen;
  }

  AppData app_;
  TempFolder out_;
  FaultyFileSystem files_;
  runtime::TestClock clock_{runtime::WallTime(std::chrono::seconds(1'700'000'000))};
};

TEST_F(TornLedger, ResumedAttemptAfterATornLineIsReadInFull) {
  struct Case {
    const char *name;
    std::function<void()> tear;
  };
  const std::string torn_entry = R"({"record":"entry","path":"f-000001063qq)";
  const Case cases[] = {
      // Bytes a killed writer left: its header and one entry whole, the next entry begun.
      {"killed writer", [&] { app_.put("Sent", "job-1", line(header("job-1", "Sent", 1)) + line(entry("a")) + torn_entry); }},
      // A full disk cut the line in the writer's own hands, at a 4,096-byte boundary and at one byte.
      {"full disk, page boundary", [&] { (void)first_attempt_cut_mid_line(4096); }},
      {"full disk, one byte", [&] { (void)first_attempt_cut_mid_line(1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_.folder());
    c.tear();

    LedgerWriter resumed = open(2);
    append_ledger_entry(resumed, entry("b"));
    append_ledger_entry(resumed, entry("c"));
    EXPECT_FALSE(resumed.error().has_value()) << *resumed.error();
    close_ledger(std::move(resumed), "Completed", true);

    const std::vector<std::string> expected = {"1:a", "2:b", "2:c"};
    Seen found = seen();
    EXPECT_EQ(found.view, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(found.csv, expected);
    EXPECT_EQ(found.json, expected);
    EXPECT_TRUE(ledger_is_closed(app_.ledger_path("Sent", "job-1")));
    const std::string content = read_text(app_.ledger_path("Sent", "job-1"));
    EXPECT_EQ(content.find(torn_entry), std::string::npos) << "the torn bytes were never an entry";
  }
}

TEST_F(TornLedger, TrailerAfterAFullDiskStandsOnItsOwnLine) {
  LedgerWriter writer = first_attempt_cut_mid_line(100);
  close_ledger(std::move(writer), "Failed", false);

  auto view = read_transfer_ledger(app_.state_file(), "Sent", "job-1", 0, 100);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_FALSE(view->truncated);
  ASSERT_TRUE(view->trailer.has_value());
  EXPECT_EQ(view->trailer->outcome, "Failed");
  EXPECT_EQ(view->trailer->log_error, "No space left on device (os error 28)");
  EXPECT_EQ(view->trailer->files, 2u);
  ASSERT_EQ(view->entries.size(), 1u);
  EXPECT_EQ(view->entries[0].path, "a");
  EXPECT_TRUE(ledger_is_closed(app_.ledger_path("Sent", "job-1")));
}

// A ledger that ends on a whole line is appended to as it is: nothing is cut, nothing flushed.
TEST_F(TornLedger, WholeLinesAreLeftAsTheyAre) {
  const std::string before = line(header("job-1", "Sent", 1)) + line(entry("a"));
  for (const std::string &content : {before, before + line(trailer("Cancelled")), std::string()}) {
    SCOPED_TRACE(content);
    app_.put("Sent", "job-1", content);
    const int syncs = files_.count(FileCall::fsync);
    LedgerWriter resumed = open(2);
    EXPECT_EQ(files_.count(FileCall::truncate), 0);
    EXPECT_EQ(files_.count(FileCall::fsync), syncs);
    close_ledger(std::move(resumed), "Completed", true);
    EXPECT_TRUE(read_text(app_.ledger_path("Sent", "job-1")).starts_with(content));
  }
}

}  // namespace
}  // namespace roro::ledger
