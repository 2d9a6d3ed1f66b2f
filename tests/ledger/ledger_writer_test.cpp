/*
 * Drives a ledger writer through open, append and close, then checks the bytes on disk or reads
 * them back. All tests but the last pass in a test clock and a file system that can be told to
 * fail, which makes finish times, sync intervals and a full disk repeatable. A failure is read
 * from the writer's error(), which keeps the first one, and close puts it in the trailer if the
 * trailer can still be written. The last test uses the default file access, with a reader on a
 * second thread.
 */
#include "ledger/ledger_writer.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "ledger/ledger_reading.hpp"
#include "ledger_fixture.hpp"
#include "support/faulty_file_system.hpp"

namespace roro::ledger {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using roro_test::FaultyFileSystem;
using roro_test::FileCall;

class LedgerWriting : public ::testing::Test {
 protected:
  // Hands out addresses of fixture members, so a writer must be closed or gone before the fixture
  // is.
  LedgerIo io() { return {&clock_, &files_}; }
  // The next `after` writes succeed, then `count` fail with "No space left on device".
  void fail_writes(int after, int count) { files_.fail(FileCall::write, after + 1, ENOSPC, count); }
  int syncs() const { return files_.count(FileCall::fsync); }
  LedgerWriter open(records::LedgerHeader h, bool fresh = false) {
    return open_ledger(app_.state_file(), std::move(h), fresh, io());
  }
  std::string content(std::string_view job = "job-1") const {
    return read_text(app_.ledger_path("Sent", job));
  }

  AppData app_;
  FaultyFileSystem files_;
  runtime::TestClock clock_{runtime::WallTime(std::chrono::seconds(1'700'000'000))};
};

TEST_F(LedgerWriting, WritesHeaderEntriesAndTrailerAsCompactLines) {
  LedgerWriter writer = open(header());
  EXPECT_EQ(writer.path(), app_.ledger_path("Sent", "job-1"));
  records::LedgerEntry hashed = entry("a/b.txt", 10);
  hashed.sha256 = "ab";
  hashed.local_path = "/in/a/b.txt";
  append_ledger_entry(writer, hashed);
  // An Incomplete entry is written but left out of the trailer's totals, which stay at one file
  // and 10 bytes.
  append_ledger_entry(writer, entry("c.txt", 5, "Incomplete"));
  // The trailer takes its time from the clock: 1,700,000,000 + 7 gives finishedAt 1700000007.
  // Start and entry times come from the records passed in.
  clock_.advance(7s);
  close_ledger(std::move(writer), "Completed", true);

  EXPECT_EQ(content(),
            R"({"record":"header","jobId":"job-1","direction":"Sent","sourceName":"Photos",)"
            R"("peerName":"Desk","startedAt":100,"plannedFiles":3,"plannedBytes":30,"root":null,)"
            R"("appVersion":"0.15.4"})" "\n"
            R"({"record":"entry","path":"a/b.txt","size":10,"sha256":"ab","outcome":"Transferred",)"
            R"("localPath":"/in/a/b.txt","originalPath":null,"at":200})" "\n"
            R"({"record":"entry","path":"c.txt","size":5,"sha256":null,"outcome":"Incomplete",)"
            R"("localPath":null,"originalPath":null,"at":200})" "\n"
            R"({"record":"trailer","outcome":"Completed","verified":true,"files":1,"bytes":10,)"
            R"("finishedAt":1700000007,"logError":null})" "\n");
}

TEST_F(LedgerWriting, FreshEmptiesAndResumedAppendsAnAttempt) {
  close_ledger(open(header("job-1", "Sent", 1)), "Failed", false);
  // Without `fresh`, the second open adds a header after the first attempt's trailer.
  close_ledger(open(header("job-1", "Sent", 2)), "Completed", false);
  auto summary = parse_ledger(app_.ledger_path("Sent", "job-1"));
  ASSERT_TRUE(summary.ok());
  ASSERT_EQ(summary->attempts().size(), 2u);
  EXPECT_EQ(summary->attempts()[0].trailer->outcome, "Failed");
  EXPECT_EQ(summary->attempts()[1].started_at, 2);

  // `fresh` drops both earlier attempts, so the one left is the one started at 3.
  close_ledger(open(header("job-1", "Sent", 3), /*fresh=*/true), "Completed", true);
  summary = parse_ledger(app_.ledger_path("Sent", "job-1"));
  ASSERT_TRUE(summary.ok());
  ASSERT_EQ(summary->attempts().size(), 1u);
  EXPECT_EQ(summary->attempts()[0].started_at, 3);
}

TEST_F(LedgerWriting, TrailerTimeIsZeroBefore1970) {
  // Five seconds before the epoch; a negative time is written as 0.
  clock_.set_wall(runtime::WallTime(-std::chrono::seconds(5)));
  close_ledger(open(header()), "Completed", false);
  EXPECT_NE(content().find(R"("finishedAt":0,)"), std::string::npos) << content();
}

TEST_F(LedgerWriting, FlushFailureIsReportedInTheTrailerThroughAReopenedFile) {
  LedgerWriter writer = open(header());
  append_ledger_entry(writer, entry("a"));
  fail_writes(0, 1);  // the flush of the next entry fails once
  append_ledger_entry(writer, entry("b"));
  EXPECT_EQ(writer.error(), "Could not flush the transfer log");
  append_ledger_entry(writer, entry("c"));  // dropped, but counted
  close_ledger(std::move(writer), "Completed", false);

  // All three entries count, 3 files and 30 bytes, although "c" is not in the file: totals follow
  // what was appended, not what was written.
  records::LedgerTrailer expected{.outcome = "Completed", .verified = false, .files = 3,
                                  .bytes = 30, .finished_at = 1'700'000'000,
                                  .log_error = "Could not flush the transfer log"};
  // The entry whose flush failed reached the file on the writer's last flush; "c" did not.
  EXPECT_EQ(content(), line(header()) + line(entry("a")) + line(entry("b")) + line(expected));
}

TEST_F(LedgerWriting, WriteFailureKeepsTheFirstErrorAndLeavesTheLedgerOpenWhenTheTrailerFails) {
  LedgerWriter writer = open(header());
  append_ledger_entry(writer, entry("a"));
  // A line longer than the buffer goes straight to the file; it and everything after fail.
  fail_writes(0, 1000);
  append_ledger_entry(writer, entry(std::string(9000, 'p')));
  // Here the system's error text is kept, unlike the fixed text for a failed flush of a buffered
  // line.
  EXPECT_EQ(writer.error(), "No space left on device (os error 28)");
  append_ledger_entry(writer, entry("c"));
  EXPECT_EQ(writer.error(), "No space left on device (os error 28)");
  // The 1000 failures also cover the trailer, so closing adds nothing and the ledger still reads
  // as open.
  close_ledger(std::move(writer), "Completed", false);

  EXPECT_EQ(content(), line(header()) + line(entry("a")));
  EXPECT_FALSE(ledger_is_closed(app_.ledger_path("Sent", "job-1")));
}

TEST_F(LedgerWriting, WriteFailureWithRoomForTheTrailerClosesTheLedger) {
  LedgerWriter writer = open(header());
  fail_writes(0, 1);  // the header is already in the file; the long entry fails
  append_ledger_entry(writer, entry(std::string(9000, 'p')));
  close_ledger(std::move(writer), "Failed", false);

  auto view = read_transfer_ledger(app_.state_file(), "Sent", "job-1", 0, 10);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_FALSE(view->truncated);
  // The long entry is missing from the file but still counted in the trailer, hence 0 entries
  // beside 1 file.
  EXPECT_EQ(view->total_entries, 0u);
  ASSERT_TRUE(view->trailer.has_value());
  EXPECT_EQ(view->trailer->log_error, "No space left on device (os error 28)");
  EXPECT_EQ(view->trailer->files, 1u);
}

TEST_F(LedgerWriting, UnopenableLedgerWritesNothingAndNeverFails) {
  fs::create_directories(app_.folder());
  fs::create_directory(app_.ledger_path("Sent", "job-1"));  // a folder where the file should be
  LedgerWriter writer = open(header());
  // Opening reports the failure through the writer; appending and closing then write nothing, and
  // the folder in the ledger's place stays empty.
  EXPECT_EQ(writer.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(writer.path().has_value());
  append_ledger_entry(writer, entry("a"));
  close_ledger(std::move(writer), "Completed", false);
  EXPECT_TRUE(fs::is_empty(app_.ledger_path("Sent", "job-1")));

  LedgerWriter nowhere = open_ledger("state.json", header(), false, io());
  EXPECT_EQ(nowhere.error(), "Application data folder is unavailable");
  close_ledger(std::move(nowhere), "Completed", false);
}

TEST_F(LedgerWriting, SyncsAtMostEveryFiveSecondsAndOnClose) {
  // On the clock, "a" comes at 0 s, "b" at 4.9 s without a sync, and "c" at 5 s with one. "d" at 9
  // s is 4 s after that sync and gets none, and closing syncs regardless.
  LedgerWriter writer = open(header());
  append_ledger_entry(writer, entry("a"));
  clock_.advance(4900ms);
  append_ledger_entry(writer, entry("b"));
  EXPECT_EQ(syncs(), 0);
  clock_.advance(100ms);
  append_ledger_entry(writer, entry("c"));
  EXPECT_EQ(syncs(), 1);
  clock_.advance(4s);
  append_ledger_entry(writer, entry("d"));
  EXPECT_EQ(syncs(), 1);
  close_ledger(std::move(writer), "Completed", false);
  EXPECT_EQ(syncs(), 2);
}

TEST_F(LedgerWriting, TextThatIsNotUtf8StaysReadable) {
  LedgerWriter writer = open(header());
  // The lone 0xFF and the lead byte 0xC3 at the end each become one U+FFFD; the valid two-byte
  // character in the next path is kept byte for byte.
  append_ledger_entry(writer, entry("bad\xff" "name\xc3"));
  append_ledger_entry(writer, entry("caf\xc3\xa9"));
  close_ledger(std::move(writer), "Completed", false);

  auto view = read_transfer_ledger(app_.state_file(), "Sent", "job-1", 0, 10);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_FALSE(view->truncated);
  ASSERT_EQ(view->entries.size(), 2u);
  EXPECT_EQ(view->entries[0].path, "bad\xEF\xBF\xBDname\xEF\xBF\xBD");
  EXPECT_EQ(view->entries[1].path, "caf\xc3\xa9");
}

TEST_F(LedgerWriting, EveryAppendedEntryIsVisibleToAConcurrentReader) {
  constexpr int kEntries = 3000;
  std::atomic<int> appended{0};
  std::atomic<bool> done{false};
  // No LedgerIo is passed, so the writer uses its default rather than the fixture's clock and
  // faulty file system.
  LedgerWriter writer = open_ledger(app_.state_file(), header(), false);
  {
    // Before its first entry, a ledger already reads as an open attempt with nothing in it.
    auto view = read_transfer_ledger(app_.state_file(), "Sent", "job-1", 0, 1);
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ(view->total_entries, 0u);
    EXPECT_TRUE(view->truncated);
  }
  std::thread reader([&] {
    std::uint64_t last_total = 0;
    while (!done) {
      // Taken before the read: an entry counted here had already been appended, so the read has to
      // include it. Loading it afterwards would let the writer get ahead and fail the check
      // falsely.
      int before = appended;
      auto view = read_transfer_ledger(app_.state_file(), "Sent", "job-1", 0, 1);
      ASSERT_TRUE(view.ok()) << view.error();
      // Whole lines only: never an error, never fewer entries than were appended before the read.
      EXPECT_GE(view->total_entries, static_cast<std::uint64_t>(before));
      EXPECT_GE(view->total_entries, last_total);
      // Holds because the ledger is closed after the reader has been joined.
      EXPECT_TRUE(view->truncated);
      last_total = view->total_entries;
    }
  });
  for (int i = 0; i < kEntries; ++i) {
    append_ledger_entry(writer, entry("file-" + std::to_string(i) + std::string(i % 97, 'x')));
    // Raised after the append returns, so the count can lag the file but not lead it.
    ++appended;
  }
  done = true;
  reader.join();
  close_ledger(std::move(writer), "Completed", true);
  // A limit of 0 returns no entries but still counts them.
  auto view = read_transfer_ledger(app_.state_file(), "Sent", "job-1", 0, 0);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->total_entries, static_cast<std::uint64_t>(kEntries));
  EXPECT_FALSE(view->truncated);
}

}  // namespace
}  // namespace roro::ledger
