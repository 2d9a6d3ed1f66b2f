/*
 * Exports ledgers to CSV and JSON and checks the documents, the refusals and what stays on disk
 * afterwards. Tests write ledger lines into an application data folder, save through one helper
 * into a separate export folder, then read the target back. Because the two folders are separate,
 * an unexpected name in the export folder is something the export left behind. An export reads the
 * ledger in two passes and writes to a temporary file, with a job-place record beside the state
 * file for as long as that file exists; the last test steps through this sequence using a pipe.
 */
#include "ledger/ledger_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ledger_fixture.hpp"

namespace roro::ledger {
namespace {

using namespace testing;
using records::LedgerEntry;
using records::LedgerHeader;
using records::LedgerTrailer;

// Built from the source folder given at compile time, so the tests find the expected documents
// from any working directory.
const fs::path kGolden = fs::path(RORO_SOURCE_DIR) / "tests" / "ledger" / "golden";

// The comma, the quotes and the accented letters are there to show escaping and UTF-8 in the
// exported header fields.
LedgerHeader received_header(std::int64_t started_at) {
  return {.job_id = "job-1", .direction = "Received", .source_name = "Reports, \"Q1\"",
          .peer_name = "Zoë's laptop", .started_at = started_at, .planned_files = 3,
          .planned_bytes = 600, .root = "/home/ana/Résumés", .app_version = "0.15.4"};
}

// Two attempts of one receive: a cancelled one with one file, a completed one with two.
std::string two_attempts() {
  // The paths cover a formula-like name, a line break within a field and text outside Latin
  // script. The second entry has no digest and no local path, so the documents also show how
  // absent values are written.
  return line(received_header(1700000000)) +
         line(LedgerEntry{.path = "=SUM(A1)", .size = 100, .sha256 = "aa", .outcome = "Transferred",
                          .local_path = "/home/ana/Résumés/=SUM(A1)", .at = 1700000001}) +
         line(LedgerTrailer{.outcome = "Cancelled", .verified = false, .files = 1, .bytes = 100,
                            .finished_at = 1700000002}) +
         line(received_header(1700000100)) +
         line(LedgerEntry{.path = "notes, \"draft\"\nline two.txt", .size = 200,
                          .outcome = "Transferred", .at = 1700000101}) +
         line(LedgerEntry{.path = "日本/файл.txt", .size = 300, .sha256 = "bb",
                          .outcome = "AlreadyIdentical", .local_path = "/home/ana/日本/файл.txt",
                          .original_path = "日本/файл?.txt", .at = 1700000102}) +
         line(LedgerTrailer{.outcome = "Completed", .verified = true, .files = 2, .bytes = 500,
                            .finished_at = 1700000103,
                            .log_error = "Could not flush the transfer log"});
}

// Holds the source and the target of an export in two unrelated temporary folders.
class LedgerExport : public ::testing::Test {
 protected:
  fs::path target(const std::string &name) const { return out_.path() / name; }
  // The defaults fit the ledger from two_attempts(); a test with another ledger must pass both job
  // and direction, since together they select the file.
  Status save(std::string_view format, const fs::path &to, std::string_view job = "job-1",
              std::string_view direction = "Received") {
    return export_ledger_file(app_.state_file(), direction, job, format, to);
  }
  // Everything in the export folder but the given names.
  std::vector<std::string> leftovers(std::initializer_list<std::string> known) const {
    // Directory iteration also returns names that start with a dot, so a hidden temporary file is
    // not missed.
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(out_.path())) {
      std::string name = item.path().filename();
      if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
    }
    return names;
  }

  // The folders the job-place records beside the state file name, one line each.
  std::vector<std::string> recorded_places() const {
    std::vector<std::string> places;
    // With an error code a missing job-places folder gives an empty list; the plain form would
    // throw, and before the first export there may be no folder.
    std::error_code none;
    for (const auto &item : fs::directory_iterator(app_.state_file().parent_path() / "job-places", none)) {
      places.push_back(read_text(item.path()));
    }
    return places;
  }

  AppData app_;
  TempFolder out_;
};

// Compares whole documents byte for byte, so a change in column order, spacing or line ends shows
// up as a difference.
TEST_F(LedgerExport, GoldenDocuments) {
  app_.put("Received", "job-1", two_attempts());
  // A ledger with a header alone: no entries, no trailer and a start time before 1970, which must
  // still export.
  app_.put("Local", "job-2", line(LedgerHeader{.job_id = "job-2", .direction = "Local",
                                               .source_name = "Photos",
                                               .peer_name = "This computer", .started_at = -5,
                                               .app_version = "0.15.4"}));
  struct Case {
    std::string direction, job, format, golden;
  };
  const Case cases[] = {
      {"Received", "job-1", "csv", "two_attempts.csv"},
      {"Received", "job-1", "json", "two_attempts.json"},
      {"Local", "job-2", "csv", "open_without_entries.csv"},
      {"Local", "job-2", "json", "open_without_entries.json"},
  };
  for (const auto &c : cases) {
    fs::path to = target(c.golden);
    Status saved = save(c.format, to, c.job, c.direction);
    ASSERT_TRUE(saved.ok()) << c.golden << ": " << saved.error();
    EXPECT_EQ(read_text(to), read_text(kGolden / c.golden)) << c.golden;
  }
  // The finished documents are the sole files in the folder, so no temporary was left beside them.
  EXPECT_EQ(leftovers({"two_attempts.csv", "two_attempts.json", "open_without_entries.csv",
                       "open_without_entries.json"}),
            std::vector<std::string>{});
}

// A field starting with =, +, -, @, tab or carriage return gets an apostrophe in front, so a
// spreadsheet shows it as text. Only the first character counts: " =x" and "\"=x" stay without
// one. Quotes are doubled, and each text field is quoted.
TEST_F(LedgerExport, CsvFieldsThatLookLikeFormulasStayText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=1", "\"'=1\""},       {"+1", "\"'+1\""},         {"-1", "\"'-1\""},
      {"@x", "\"'@x\""},       {"\tx", "\"'\tx\""},       {"\rx", "\"'\rx\""},
      {" =x", "\" =x\""},      {"a\"b", "\"a\"\"b\""},    {"\"=x", "\"\"\"=x\""},
      {"plain", "\"plain\""},
  };
  std::string content = line(header("formulas", "Local"));
  for (const auto &[path, _] : cases) content += line(entry(path));
  app_.put("Local", "formulas", content);
  ASSERT_TRUE(save("csv", target("f.csv"), "formulas", "Local").ok());

  std::string csv = read_text(target("f.csv"));
  // Skips to the entry rows: "recorded_at" closes the column line, and with its line feed it is 12
  // characters long.
  std::string rows = csv.substr(csv.find("recorded_at\n") + 12);
  // The header line comes first, so every entry belongs to attempt 1.
  std::string expected;
  for (const auto &[_, field] : cases) {
    // Apart from the path the rows are alike, because each entry comes from the same helper with
    // the same size and time.
    expected += "1," + field + ",10,\"\",\"Transferred\",\"\",\"\",200\n";
  }
  EXPECT_EQ(rows, expected);
}

// The attempt of an entry is the number of header lines before it, so an entry ahead of the first
// header belongs to attempt 0.
TEST_F(LedgerExport, ExportsEveryEntryWithItsAttempt) {
  std::string content = line(entry("before")) + line(header());
  for (int i = 0; i < 2500; ++i) content += line(entry(std::to_string(i)));
  content += line(header()) + line(entry("last"));
  app_.put("Sent", "job-1", content);

  ASSERT_TRUE(save("json", target("all.json"), "job-1", "Sent").ok());
  auto document = nlohmann::json::parse(read_text(target("all.json")));
  const auto &entries = document["entries"];
  // One entry before the first header, 2500 in the first attempt and one in the second.
  ASSERT_EQ(entries.size(), 2502u);
  EXPECT_EQ(entries[0]["attempt"], 0);
  EXPECT_EQ(entries[1]["attempt"], 1);
  // The leading "before" entry shifts the list by one, so index 2500 holds the path "2499".
  EXPECT_EQ(entries[2500]["path"], "2499");
  EXPECT_EQ(entries[2501]["attempt"], 2);
  EXPECT_EQ(document["totalEntries"], 2502);

  ASSERT_TRUE(save("csv", target("all.csv"), "job-1", "Sent").ok());
  std::string csv = read_text(target("all.csv"));
  // Line feeds can stand for rows here because no path contains one; the last term is one line per
  // entry.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 15 + 2 + 1 + 1 + 2502);
}

// Each case must give its own message and leave nothing behind. Format names are case-sensitive,
// so "CSV" is refused. A link gets the unsafe-file message and not the one for a taken name,
// although it leads to an existing file.
TEST_F(LedgerExport, RefusalsLeaveTheTargetUntouched) {
  app_.put("Received", "job-1", two_attempts());
  app_.put("Received", "broken", "garbage\n");
  // The text is compared at the end, which shows that neither the direct path nor the link to it
  // was written through.
  write_text(target("taken.csv"), "someone else's");
  fs::create_directory(target("folder"));
  fs::create_symlink(target("taken.csv"), target("link.csv"));
  const std::string attention = "Pre-transfer checks need attention: ";
  struct Case {
    std::string format;
    fs::path to;
    std::string job;
    std::string error;
  };
  const Case cases[] = {
      {"CSV", target("a.csv"), "job-1", "Choose either CSV or JSON"},
      {"xml", target("a.xml"), "job-1", "Choose either CSV or JSON"},
      {"csv", target("taken.csv"), "job-1", "A file with that name already exists. Choose another name."},
      {"csv", target("folder"), "job-1", attention + "Unsafe file/link at " + target("folder").string()},
      {"csv", target("link.csv"), "job-1", attention + "Unsafe file/link at " + target("link.csv").string()},
      {"csv", target("taken.csv") / "x.csv", "job-1",
       attention + "Cannot inspect destination file: Not a directory (os error 20)"},
      {"csv", "bare-name.csv", "job-1", "Choose a folder to save the log into"},
      {"csv", target("missing") / "x.csv", "job-1",
       "Could not write the export: No such file or directory (os error 2)"},
      {"csv", target("b.csv"), "nothing", "No file-by-file log was kept for this transfer"},
      {"csv", target("b.csv"), "broken", "This transfer log is unreadable"},
  };
  for (const auto &c : cases) {
    Status saved = save(c.format, c.to, c.job);
    ASSERT_FALSE(saved.ok()) << c.to;
    EXPECT_EQ(saved.error(), c.error) << c.to;
  }
  EXPECT_EQ(read_text(target("taken.csv")), "someone else's");
  // A relative name without a folder would have landed in the working directory, outside the
  // export folder checked next.
  EXPECT_FALSE(fs::exists("bare-name.csv"));
  EXPECT_EQ(leftovers({"taken.csv", "folder", "link.csv"}), std::vector<std::string>{});
  EXPECT_EQ(recorded_places(), std::vector<std::string>{}) << "a refused export keeps no record";
}

// The ledger is a pipe, so the test decides when each reading pass gets its lines: the target
// appears after the temporary file was created and before the entries are written. While the
// temporary exists, a job-place record names its folder, so a kill then leaves nothing unfound.
TEST_F(LedgerExport, TargetThatAppearsDuringTheExportIsKept) {
  fs::create_directories(app_.folder());
  fs::path pipe = app_.ledger_path("Received", "job-1");
  // Opening a pipe for reading waits for a writer, so the export stops at the start of each pass
  // until the feeder opens its end.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string content = two_attempts();
  // The feeder thread fills both lists and the test reads them only after the join, so they need
  // no lock.
  std::vector<std::string> during;
  std::vector<std::string> places_during;
  std::thread feeder([&] {
    // One round for each time the export opens the ledger. The numbers must match, or one side
    // would wait for the other without end.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        // The first pass has ended once the temporary file exists; the second waits for lines.
        for (int i = 0; i < 1000 && during.empty(); ++i) {
          // Polls for at most about ten seconds; if no temporary file appears, the list stays
          // empty and the size check below fails.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          during = leftovers({});
        }
        // Read while the export is still waiting for its second pass, when both the temporary file
        // and its record must exist.
        places_during = recorded_places();
        write_text(target("late.csv"), "someone else's");
      }
      int fd = ::open(pipe.c_str(), O_WRONLY);  // waits for the pass to open the ledger
      EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(fd);
    }
  });
  Status saved = save("csv", target("late.csv"));
  feeder.join();
  ASSERT_FALSE(saved.ok());
  // The target was absent when the export began, so this refusal comes from the later step that
  // puts the finished file in place, which must not replace an existing one.
  EXPECT_EQ(saved.error(), "A file with that name already exists. Choose another name.");
  EXPECT_EQ(read_text(target("late.csv")), "someone else's");
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].starts_with(".dirirodevuvoro-log-") && during[0].ends_with(".part"))
      << during[0];
  EXPECT_EQ(leftovers({"late.csv"}), std::vector<std::string>{});
  // The record holds the resolved folder and a line feed, so the expected path is made canonical
  // in case the temporary folder is reached through a link.
  EXPECT_EQ(places_during, std::vector<std::string>{fs::canonical(out_.path()).string() + "\n"});
  EXPECT_EQ(recorded_places(), std::vector<std::string>{}) << "the record goes with the export";
}

}  // namespace
}  // namespace roro::ledger
