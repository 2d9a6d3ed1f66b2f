/*
 * Checks how ledger files are named, recognised, judged closed and trimmed to a folder limit. A
 * name is a digest of direction and job, and a path is formed only from a well-formed id. Whether
 * a ledger is closed depends on its last line, read from a bounded tail, and trimming uses that
 * answer together with file age and a protected set. The limit tests build large sparse files with
 * set times, then trim either directly or by opening a new ledger.
 */
#include "ledger/ledger_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ledger/ledger_writer.hpp"
#include "ledger_fixture.hpp"

namespace roro::ledger {
namespace {

using namespace testing;
using std::chrono::hours;

// The expected values come from a separate tool, so the test does not repeat the code's own
// calculation. One job gives a different id for each direction. A change to the scheme would leave
// ledgers already on disk unfindable under their new ids.
TEST(LedgerNames, IdIsTheHexDigestOfDirectionColonJob) {
  struct Case {
    std::string_view direction, job, id;
  };
  // Digests of "Sent:a", "Received:a", "Local:a" and "Sent:job-1" as sha256sum prints them.
  const Case cases[] = {
      {"Sent", "a", "ce5ce778e0a216f299a3296d8f73e1bb64bb1b3d95bc17b8135b319955eff360"},
      {"Received", "a", "a59d9f2de1ede5b49aa5654a797e46bdbecb619ba00408aac73354515c21e528"},
      {"Local", "a", "d035cd9044130921d6d844c56ebe42c148584ae1ee72306279fe38a8db638647"},
      {"Sent", "job-1", "e3acf8eed4fb50c7063052f88337beb9b73052f5f4098a7bdfdd12f3d1d851ff"},
  };
  for (const auto &c : cases) EXPECT_EQ(ledger_id(c.direction, c.job), c.id) << c.direction;
}

// A valid id is 64 lowercase hex digits. The "../" case is also 64 characters long, so it is the
// check of the characters, not of the length, that keeps it from leaving the folder.
TEST(LedgerNames, PathIsFormedOnlyFromAValidId) {
  AppData app;
  const std::string valid(64, 'a');
  const std::string refused[] = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "A",
      std::string(63, 'a') + "g",
      "../" + std::string(61, 'a'),
      "",
  };
  for (const auto &id : refused) {
    auto path = ledger_path_for_id(app.state_file(), id);
    ASSERT_FALSE(path.ok()) << id;
    EXPECT_EQ(path.error(), "That transfer log ID is not valid");
  }
  auto path = ledger_path_for_id(app.state_file(), valid);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, app.folder() / (valid + ".jsonl"));
  // Forming a path also sees to it that the folder exists, so a caller can create the file
  // straight away.
  EXPECT_TRUE(fs::is_directory(app.folder()));
}

// The bare name has no parent path and "/" has no file name, so neither says where the application
// folder is.
TEST(LedgerNames, FolderErrors) {
  EXPECT_EQ(ledger_dir("state.json").error(), "Application data folder is unavailable");
  EXPECT_EQ(ledger_dir("/").error(), "Application data folder is unavailable");

  TempFolder temp;
  // A regular file in the place of the parent folder makes the system call fail, and its error
  // text is passed on as it is.
  write_text(temp.path() / "app", "a file where the application folder should be");
  auto folder = ledger_dir(temp.path() / "app" / "state.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Not a directory (os error 20)");
}

// Closed means that the last line which is not empty parses as a trailer. The final line feed is
// optional, but a trailer followed by an entry is open again, as when a job is resumed.
TEST(LedgerClosedTest, LastLineDecides) {
  const std::string head = line(header()) + line(entry("a"));
  const std::string closing = line(trailer());
  struct Case {
    std::string name;
    std::string content;
    bool closed;
  };
  const Case cases[] = {
      {"trailer", head + closing, true},
      {"trailer without final line feed", head + closing.substr(0, closing.size() - 1), true},
      {"trailer and extra line feeds", head + closing + "\n\n\n", true},
      {"trailer cut in the middle", head + closing.substr(0, closing.size() / 2), false},
      {"entry last", head, false},
      {"trailer then entry", head + closing + line(entry("b")), false},
      {"only a trailer", closing, true},
      {"empty file", "", false},
      {"not json", "trailer\n", false},
  };
  TempFolder temp;
  for (const auto &c : cases) {
    fs::path path = temp.path() / "x.jsonl";
    write_text(path, c.content);
    EXPECT_EQ(ledger_is_closed(path), c.closed) << c.name;
  }
  // A ledger that cannot be read counts as open, so code that deletes only closed ledgers leaves
  // it alone.
  EXPECT_FALSE(ledger_is_closed(temp.path() / "missing.jsonl"));
  EXPECT_FALSE(ledger_is_closed(temp.path()));  // a folder cannot be read
}

// A trailer line padded (through its logError) to `length` bytes, line feed included.
std::string trailer_line_of(std::size_t length) {
  records::LedgerTrailer padded = trailer();
  // Sets the empty text first, so that the measured length already includes the field's name and
  // quotes.
  padded.log_error = "";
  std::size_t bare = line(padded).size();
  // Each "x" adds exactly one byte, as it needs no escaping. The length must not be below the bare
  // line's, because the unsigned difference would wrap to a huge count.
  padded.log_error = std::string(length - bare, 'x');
  return line(padded);
}

// The bound keeps the check cheap for large ledgers. A trailer that does not fit into it reads as
// open, which errs towards keeping the file.
TEST(LedgerClosedTest, ReadsAtMostTheLast8192Bytes) {
  TempFolder temp;
  fs::path path = temp.path() / "x.jsonl";
  // One line of 8,192 bytes is read whole; one byte more and the read starts inside it, so what
  // remains after dropping the partial line is empty.
  write_text(path, trailer_line_of(8192));
  EXPECT_TRUE(ledger_is_closed(path));
  write_text(path, trailer_line_of(8193));
  EXPECT_FALSE(ledger_is_closed(path));
  // A long ledger whose tail starts inside an entry line still ends in a readable trailer.
  write_text(path, line(header()) + line(entry(std::string(10000, 'p'))) + line(trailer()));
  EXPECT_TRUE(ledger_is_closed(path));
}

// The last extension must be exactly ".jsonl": "a.b.jsonl" passes, while "upper.JSONL" and
// "x.jsonl.bak" do not. A folder, a link and a name that is not valid text are refused even with
// the right extension.
TEST(LedgerListing, RecognisesPlainJsonlFilesWithTextNames) {
  TempFolder temp;
  const fs::path &dir = temp.path();
  const std::string kept = std::string(64, 'b');
  for (const char *name : {"plain.jsonl", "upper.JSONL", "x.jsonl.bak", "noext", "target.txt",
                           "a.b.jsonl", "\xff\xfe.jsonl"}) {
    write_text(dir / name, "{}\n");
  }
  write_text(dir / (kept + ".jsonl"), "{}\n");
  fs::create_directory(dir / "folder.jsonl");
  fs::create_symlink(dir / "target.txt", dir / "link.jsonl");

  std::map<std::string, bool> found;  // name -> deletable
  for (const auto &item : fs::directory_iterator(dir)) {
    // The protected set holds ids without the extension. A protected file is still listed, so its
    // size can count towards the total, but it is marked as not deletable.
    if (auto listing = is_ledger_log_file(item, {kept})) {
      // Each file was written as "{}" and a line feed, which makes three bytes.
      EXPECT_EQ(listing->size, 3u);
      found[listing->path.filename().string()] = listing->deletable;
    }
  }
  std::map<std::string, bool> expected{{"plain.jsonl", true}, {"a.b.jsonl", true}, {kept + ".jsonl", false}};
  EXPECT_EQ(found, expected);
}

// ---- The folder limit -------------------------------------------------------------------------

class LedgerFolderLimit : public ::testing::Test {
 protected:
  // A ledger of `size` bytes whose last line is a trailer (or an entry when open), written
  // `age` before now. The middle is a hole, so large ledgers cost no disk.
  fs::path put(const std::string &name, std::uint64_t size, fs::file_time_type written,
               bool closed = true) {
    fs::create_directories(app_.folder());
    fs::path path = app_.folder() / (name + ".jsonl");
    // The leading line feed ends the run of zero bytes before it; without it those bytes and the
    // trailer would form one unreadable line.
    std::string tail = "\n" + (closed ? line(trailer()) : line(entry("open")));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Writing at size minus tail length makes the file end exactly at `size`, so `size` must be at
    // least as long as the tail.
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    // Set after the file is written and closed, since writing would move the time back to the
    // present.
    fs::last_write_time(path, written);
    return path;
  }
  // Sorted, because a folder is listed in no fixed order.
  std::vector<std::string> remaining() const {
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(app_.folder())) names.push_back(item.path().stem());
    std::sort(names.begin(), names.end());
    return names;
  }

  AppData app_;
  // Taken once per test, so ages given as the same number of hours are exactly equal times.
  fs::file_time_type now_ = fs::file_time_type::clock::now();
};

// Twelve files of 5 MiB make 60 MiB. Removing "c00" and "c01" brings the total to exactly 50 MiB,
// which is allowed, so "c02" stays.
TEST_F(LedgerFolderLimit, OpeningTrimsSixtyMebibytesToFifty) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  // Twelve closed ledgers of 5 MiB, oldest first: "c00" ... "c11".
  for (int i = 0; i < 12; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "c%02d", i);
    // Ages run from 100 hours for "c00" down to 89 for "c11", so the names sort in the order of
    // deletion.
    put(name, 5 * MiB, now_ - hours(100 - i));
  }
  // Opening a ledger is what trims the folder; nothing in the test calls the trimming itself.
  LedgerWriter writer = open_ledger(app_.state_file(), header("new-job"), false);
  close_ledger(std::move(writer), "Completed", false);

  // The two oldest go, which leaves 50 MiB beside the new ledger.
  const std::string opened = ledger_id("Sent", "new-job");
  std::vector<std::string> expected{opened};
  for (int i = 2; i < 12; ++i) expected.push_back("c" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(remaining(), expected);
  std::uint64_t total = 0;
  for (const auto &item : fs::directory_iterator(app_.folder())) {
    // The new ledger is left out of the sum, because its own few lines come on top of the 50 MiB.
    if (item.path().stem() != opened) total += item.file_size();
  }
  EXPECT_EQ(total, kLedgerFolderLimit);
}

// The folder starts at 65 MiB. Removing "closed" leaves 60, still above the limit, yet the others
// are exempt: one is open, one is being opened and one is the newest. The limit is therefore a
// goal and not a guarantee.
TEST_F(LedgerFolderLimit, NeverDeletesOpenProtectedOrNewestLedgers) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  const std::string opened = ledger_id("Sent", "running");
  put("open-oldest", 20 * MiB, now_ - hours(10), /*closed=*/false);
  put(opened, 20 * MiB, now_ - hours(9));  // closed, but it is the one being opened
  put("closed", 5 * MiB, now_ - hours(8));
  put("newest", 20 * MiB, now_ - hours(1));

  LedgerWriter writer = open_ledger(app_.state_file(), header("running"), false);
  // Only "closed" could go; the folder stays above the limit.
  EXPECT_EQ(remaining(), (std::vector<std::string>{opened, "newest", "open-oldest"}));
  close_ledger(std::move(writer), "Completed", false);
}

// 1200 bytes against a limit of 800: removing "a" leaves 800, and a total equal to the limit fits,
// so "b" is kept.
TEST_F(LedgerFolderLimit, StopsAsSoonAsTheTotalFits) {
  put("a", 400, now_ - hours(3));
  put("b", 400, now_ - hours(2));
  put("c", 400, now_ - hours(1));
  trim_ledger_folder(app_.folder(), {}, 800);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"b", "c"}));
}

// Six files of 400 bytes against a limit of 1600 mean that two must go. Sorting by age must be
// stable, so that files of equal age are removed in the order in which the folder lists them.
TEST_F(LedgerFolderLimit, EqualTimesKeepTheListingOrder) {
  for (const char *name : {"a", "b", "c", "d", "e"}) put(name, 400, now_ - hours(5));
  put("newest", 400, now_);
  std::vector<std::string> listed;
  for (const auto &item : fs::directory_iterator(app_.folder())) {
    // The newest file is exempt from trimming, so it is kept out of the candidates and added to
    // the expected names afterwards.
    if (item.path().stem() != "newest") listed.push_back(item.path().stem());
  }
  trim_ledger_folder(app_.folder(), {}, 4 * 400);
  // Two of the five equal-time files go: the first two the listing returned.
  std::vector<std::string> expected(listed.begin() + 2, listed.end());
  expected.push_back("newest");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(remaining(), expected);
}

}  // namespace
}  // namespace roro::ledger
