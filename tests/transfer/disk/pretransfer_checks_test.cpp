/*
 * Checks the tests a transfer must pass before data moves. A PreflightChecker is made for a
 * receive folder, and check_destination_names feeds it the announced entries one by one, gathering
 * issues, totals, approved items and the folders to probe. check_destination_writable then turns
 * that state into a report with the space needed, and check_existing_destination_entry asks the
 * same checker again before a write. The small disk tests run scenario functions in private
 * mounts, which hand their findings back as key=value text.
 */
#include "transfer/disk/pretransfer_checks.hpp"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "destinations/private_mounts.hpp"
#include "support/temp_folder.hpp"
#include "transfer/file_fixtures.hpp"

namespace pretransfer_checks_test {
namespace {

namespace fs = std::filesystem;
using namespace roro::transfer;
using roro::Result;
using roro::Status;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Stands before refusals returned as errors and before the joined blocking text; the single
// entries of an issue list come without it.
const std::string kPrefix = "Pre-transfer checks need attention: ";

// The defaults let the tables leave out the size and the folder flag: {"a.txt", 3} is a file of
// three bytes.
struct Entry {
  std::string path;
  std::uint64_t size = 0;
  bool dir = false;
};

PreflightEntry as_entry(const Entry &e) { return {e.path, e.size, e.dir}; }

// The order of the entries counts: of two clashing names, the later one is named in the issue.
void check_all(PreflightChecker &checker, const std::vector<Entry> &entries) {
  for (const auto &e : entries) check_destination_names(checker, as_entry(e));
}

// Hidden names are included, so a write probe left behind would show up. The order is whatever the
// file system gives; sort the result before comparing folders with more than one name.
std::vector<std::string> names_in(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// `prefix` is the part of the path where two entries clash, such as "docs" for Docs/a.txt and
// docs/b.txt, not the whole path.
std::string collision(const std::string &prefix) {
  return "Ambiguous names or file/folder collision: " + prefix + ". Rename one source item.";
}
std::string equivalent_on_disk(const std::string &path) {
  return "Destination has a case/Unicode-equivalent name for " + path +
         ". Rename the source or choose a different receive folder.";
}

// dest/ is the receive folder; elsewhere/ lies outside it.
class IntegrationPretransferChecks : public ::testing::Test {
 protected:
  IntegrationPretransferChecks() {
    fs::create_directories(dest);
    fs::create_directories(elsewhere);
  }
  // A failure is recorded but does not end the test; the caller then goes on with an empty
  // checker.
  PreflightChecker checker_for(const fs::path &folder) {
    auto checker = ensure_receive_folder(folder);
    EXPECT_TRUE(checker) << checker.error();
    return checker ? std::move(*checker) : PreflightChecker{};
  }

  // Must stay declared before the two paths, which are built from it; members are initialised in
  // the order of their declaration.
  roro_test::TempFolder folder;
  fs::path dest = folder / "dest";
  fs::path elsewhere = folder / "elsewhere";
};

TEST_F(IntegrationPretransferChecks, TheReceiveFolderIsCreatedAndTakenInItsCanonicalForm) {
  // The folder is asked for through this link, so the checker's root has to differ from the path
  // given to it.
  fs::create_symlink(dest, folder / "linked");
  auto checker = ensure_receive_folder(folder / "linked" / "new" / "deeper");
  ASSERT_TRUE(checker) << checker.error();
  // The temporary folder may itself lie behind a link, so the expected path is made canonical as
  // well.
  const fs::path canonical = fs::canonical(dest) / "new" / "deeper";
  EXPECT_TRUE(fs::is_directory(dest / "new" / "deeper"));
  EXPECT_EQ(checker->root, canonical);
  EXPECT_EQ(checker->destination_text, canonical.string());
  // The root is in the probe set from the start, before the first entry is checked.
  EXPECT_EQ(checker->probe_folders, std::unordered_set<std::string>{canonical.string()});

  roro::transfer::testing::write_file(folder / "plain-file", "x");
  struct Case {
    // Both ways of making a checker have this signature: ensure_receive_folder creates what is
    // missing, while check_receive_folder_kind takes a folder that already exists.
    Result<PreflightChecker> (*build)(const fs::path &);
    fs::path folder;
    std::string refusal;
  };
  const Case cases[] = {
      {ensure_receive_folder, folder / "plain-file" / "inside", "Cannot create receive folder: Not a directory (os error 20)"},
      {check_receive_folder_kind, folder / "missing", "Receive folder is unavailable: No such file or directory (os error 2)"},
      {check_receive_folder_kind, folder / "plain-file", "Receive location is not a folder"},
  };
  for (const auto &c : cases) {
    auto refused = c.build(c.folder);
    ASSERT_FALSE(refused) << c.folder;
    EXPECT_EQ(refused.error(), kPrefix + c.refusal);
  }
}

// Every case runs a list of entries against a folder prepared with files, then compares the issues
// and the three counters of the checker. `existing` counts files that are on disk under exactly
// the announced name.
TEST_F(IntegrationPretransferChecks, NameRules) {
  struct Case {
    const char *what;
    std::vector<std::string> files_on_disk;
    std::vector<Entry> entries;
    std::vector<std::string> issues;
    std::uint64_t files, bytes, existing;
  };
  // Two files of 2^63 bytes make 2^64, one more than 64 bits can hold; an unchecked sum would come
  // out as 0.
  const std::uint64_t half = std::uint64_t{1} << 63;
  // A clash with another name or with the disk still counts the file and its bytes, as for A.txt
  // and a.txt with 2 files and 3 bytes. A repeated path, an invalid name or a path leading out of
  // the folder is not counted. In the last case both files count, but the total stays at the first
  // one's bytes.
  const Case cases[] = {
      {"a plain tree", {}, {{"docs", 0, true}, {"docs/a.txt", 3}, {"docs/b.txt", 4}}, {}, 2, 7, 0},
      {"two spellings of one file", {}, {{"A.txt", 1}, {"a.txt", 2}}, {collision("a.txt")}, 2, 3, 0},
      {"the same path twice", {}, {{"a.txt", 1}, {"a.txt", 1}},
       {"Duplicate selected path: a.txt. Select it only once."}, 1, 1, 0},
      {"a file and a folder of one name", {}, {{"photos", 5}, {"photos/1.jpg", 6}}, {collision("photos")}, 2, 11, 0},
      {"two spellings of one folder", {}, {{"Docs/a.txt", 1}, {"docs/b.txt", 1}}, {collision("docs")}, 2, 2, 0},
      {"another letter case on disk", {"Report.txt"}, {{"report.txt", 1}}, {equivalent_on_disk("report.txt")}, 1, 1, 0},
      {"the very name on disk", {"Report.txt"}, {{"Report.txt", 1}}, {}, 1, 1, 1},
      {"composed on disk, decomposed sent", {"caf\u00e9.txt"}, {{"cafe\u0301.txt", 1}},
       {equivalent_on_disk("cafe\u0301.txt")}, 1, 1, 0},
      {"a folder of another case on disk", {"Photos/x.jpg"}, {{"photos/y.jpg", 1}},
       {equivalent_on_disk("photos/y.jpg")}, 1, 1, 0},
      {"a folder with a size", {}, {{"empty", 5, true}}, {"Folder has a nonzero announced size: empty"}, 0, 0, 0},
      {"a name Windows cannot hold", {}, {{"a:b.txt", 1}},
       {"Windows-incompatible filename: a:b.txt. Rename it before sending."}, 0, 0, 0},
      {"a path that leaves the folder", {}, {{"../x", 1}}, {"Unsafe relative path: ../x"}, 0, 0, 0},
      {"a file where a folder is needed", {"x"}, {{"x/y.txt", 1}},
       {"A file blocks the destination folder: x/y.txt"}, 1, 1, 0},
      {"a folder where a file is needed", {"shots/keep.jpg"}, {{"shots", 1}},
       {"A folder or special file conflicts with: shots"}, 1, 1, 0},
      {"sizes past the largest total", {}, {{"a.bin", half}, {"b.bin", half}},
       {"Manifest size exceeds supported limits"}, 2, half, 0},
  };
  for (const auto &c : cases) {
    // A folder for each case, so that names on disk in one case cannot clash with the entries of
    // the next.
    roro_test::TempFolder scratch;
    for (const auto &file : c.files_on_disk) {
      fs::create_directories((scratch / file).parent_path());
      roro::transfer::testing::write_file(scratch / file, "on disk");
    }
    PreflightChecker checker = checker_for(scratch.path());
    check_all(checker, c.entries);
    EXPECT_EQ(checker.issues, c.issues) << c.what;
    EXPECT_EQ(checker.file_count, c.files) << c.what;
    EXPECT_EQ(checker.total_bytes, c.bytes) << c.what;
    EXPECT_EQ(checker.existing_files, c.existing) << c.what;
  }
}

TEST_F(IntegrationPretransferChecks, ALinkInTheDestinationIsAnIssueAndEndsTheWalk) {
  // Differs from the entry's "inner" by case alone, so listing the folder behind the link would
  // add a second issue.
  fs::create_directories(elsewhere / "Inner");
  fs::create_directory_symlink(elsewhere, dest / "linked");
  PreflightChecker checker = checker_for(dest);
  check_all(checker, {{"linked/inner/a.txt", 1}});
  EXPECT_EQ(checker.issues, std::vector<std::string>{
                                "Destination contains a link/reparse point: linked/inner/a.txt. Choose a plain receive folder."})
      << "the folder behind the link is never listed, so its Inner raises nothing";
}

// Each entry looks at the names on disk anew: a folder that turns into a file or a link between two
// entries of it is seen by the second.
TEST_F(IntegrationPretransferChecks, ANameThatChangesKindBetweenTwoEntriesOfItsFolderIsSeen) {
  fs::create_directories(dest / "docs");
  PreflightChecker checker = checker_for(dest);
  check_all(checker, {{"docs/a.txt", 1}});
  EXPECT_TRUE(checker.issues.empty());
  // Removing works because the folder is empty: checking docs/a.txt did not create anything in it.
  fs::remove(dest / "docs");
  roro::transfer::testing::write_file(dest / "docs", "now a file");
  check_all(checker, {{"docs/b.txt", 1}});
  fs::remove(dest / "docs");
  fs::create_directory_symlink(elsewhere, dest / "docs");
  check_all(checker, {{"docs/c.txt", 1}});
  // The first entry, checked while docs was still a folder, adds no issue; each later one reports
  // the kind it met.
  EXPECT_EQ(checker.issues, (std::vector<std::string>{
                                "A file blocks the destination folder: docs/b.txt",
                                "Destination contains a link/reparse point: docs/c.txt. Choose a plain receive folder.",
                            }));
  const fs::path root = fs::canonical(dest);
  // The docs folder was noted for probing by the first entry, and its later change of kind does
  // not take it out again.
  EXPECT_EQ(checker.probe_folders, (std::unordered_set<std::string>{root.string(), (root / "docs").string()}));
}

// 25 names with a colon, which Windows does not allow, are followed by one good name, to show that
// the cap on issues does not stop the counters.
TEST_F(IntegrationPretransferChecks, OnlyTheFirstTwentyIssuesAreKeptWhileCountingGoesOn) {
  PreflightChecker checker = checker_for(dest);
  std::vector<std::string> expected;
  for (int i = 1; i <= 25; ++i) {
    std::string path = "bad:" + std::to_string(i);
    check_destination_names(checker, {path, 10, false});
    if (i <= 20) expected.push_back("Windows-incompatible filename: " + path + ". Rename it before sending.");
  }
  check_destination_names(checker, {"good.txt", 10, false});
  EXPECT_EQ(checker.issues, expected);
  // The announced totals include the refused entries: 25 + 1 files of 10 bytes each make 26 and
  // 260. The file count below holds good.txt alone.
  EXPECT_EQ(checker.announced_files, 26u);
  EXPECT_EQ(checker.announced_bytes, 260u);
  EXPECT_EQ(checker.file_count, 1u);
}

TEST_F(IntegrationPretransferChecks, DestinationPathsUpTo240Utf16UnitsPass) {
  PreflightChecker checker = checker_for(dest);
  // What is left for the name: with a limit of 240 and a root of 30 characters, 240 - 30 - 1 =
  // 209. The root is measured in bytes, which equals UTF-16 units as long as its path is ASCII.
  const std::size_t room = kMaxDestinationPathUnits - checker.root.string().size() - 1;  // "/" before the name
  // The subtraction is unsigned: a root longer than the limit would wrap to a huge number, which
  // is caught here before a string of that length is built.
  ASSERT_LT(room, 250u) << "the test folder's own path is too long for this test";
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  struct Case {
    std::string name;
    bool too_long;
  };
  // Each pair sits on either side of the limit. An emoji is four bytes in UTF-8, one character and
  // two UTF-16 units: room - 2 letters and the emoji just fit, where counting bytes would refuse
  // them, and room - 1 letters are one unit too many, where counting characters would pass them.
  // "folder/" takes 7 units of the room.
  const Case cases[] = {
      {std::string(room, 'a'), false},
      {std::string(room + 1, 'a'), true},
      {std::string(room - 2, 'b') + emoji, false},
      {std::string(room - 1, 'b') + emoji, true},
      {"folder/" + std::string(room - 7, 'c'), false},
      {"folder/" + std::string(room - 6, 'c'), true},
  };
  for (const auto &c : cases) {
    // One checker serves all the cases, so the issue of the case before has to go first.
    checker.issues.clear();
    check_destination_names(checker, {c.name, 1, false});
    std::vector<std::string> expected;
    if (c.too_long) expected.push_back("Windows destination path is too long: " + c.name + ". Choose a shorter folder/name.");
    EXPECT_EQ(checker.issues, expected) << c.name.size() << " bytes";
  }
}

TEST_F(IntegrationPretransferChecks, TheReportCountsAndProbesWithoutLeavingAnythingBehind) {
  fs::create_directories(dest / "docs");
  roro::transfer::testing::write_file(dest / "docs" / "a.txt", "old");
  PreflightChecker checker = checker_for(dest);
  const std::string root = checker.root.string();
  // For new/deep/b.txt neither folder exists yet, so the deepest existing one is the root, which
  // is already in the set; docs is added for its own entries.
  check_all(checker, {{"docs", 0, true}, {"docs/a.txt", 3}, {"new/deep/b.txt", 4}});
  EXPECT_EQ(checker.probe_folders, (std::unordered_set<std::string>{root, root + "/docs"}))
      << "one probe per deepest existing folder";

  // The arguments are the announced files, the announced bytes and the bytes already saved. They
  // match the two files of 3 and 4 bytes above; the folder entry does not count as a file.
  auto report = check_destination_writable(checker, 2, 7, 0);
  EXPECT_TRUE(report.issues.empty()) << preflight_blocking_text(report);
  EXPECT_EQ(report.destination, root);
  EXPECT_EQ(report.files, 2u);
  EXPECT_EQ(report.bytes, 7u);
  EXPECT_EQ(report.existing_files, 1u);
  // The bytes to write, 64 MiB of headroom and 4096 for each file: 7 + 67108864 + 8192 = 67117063.
  EXPECT_EQ(report.required_bytes, 7 + 64 * kMiB + 2 * 4096);
  EXPECT_GT(report.available_bytes, 0u);
  EXPECT_EQ(report.renamed_file_count, 0u);
  EXPECT_TRUE(report.renamed_files.empty());
  // Neither the probes nor the folders for new/deep/b.txt are left on disk, and hidden names would
  // show here too.
  EXPECT_EQ(names_in(dest), std::vector<std::string>{"docs"});
  EXPECT_EQ(names_in(dest / "docs"), std::vector<std::string>{"a.txt"});
}

// The expected files, bytes and saved bytes are what the sender claims; the entries are what the
// checker saw. The space needed follows from the entries and the saved bytes, and the claim is
// compared with the announced totals.
TEST_F(IntegrationPretransferChecks, TotalsAndSpaceNeeded) {
  struct Case {
    const char *what;
    std::vector<Entry> entries;
    std::uint64_t expected_files, expected_bytes, saved_bytes;
    std::uint64_t required;
    bool totals_differ;
  };
  // Saved bytes are taken off, but not below zero: 1024 - 24 leaves 1000, while 1024 - 5000 leaves
  // 0 and just the headroom and 8192 for two files. In the last case the claim of 2 files and 6
  // bytes matches, because a:b was announced, yet space is needed for c alone: 1 byte and 4096.
  const Case cases[] = {
      {"only folders", {{"a", 0, true}, {"a/b", 0, true}}, 0, 0, 0, 64 * kMiB, false},
      {"bytes already in place", {{"a.bin", 1000}, {"b.bin", 24}}, 2, 1024, 24, 1000 + 64 * kMiB + 8192, false},
      {"more in place than sent", {{"a.bin", 1000}, {"b.bin", 24}}, 2, 1024, 5000, 64 * kMiB + 8192, false},
      {"a file less than announced", {{"x", 0, true}, {"x/a", 1}, {"x/b", 1}}, 3, 2, 0, 2 + 64 * kMiB + 8192, true},
      {"other bytes than announced", {{"a", 1}}, 1, 2, 0, 1 + 64 * kMiB + 4096, true},
      {"an invalid entry still counts as announced", {{"a:b", 5}, {"c", 1}}, 2, 6, 0, 1 + 64 * kMiB + 4096, false},
  };
  for (const auto &c : cases) {
    roro_test::TempFolder scratch;
    PreflightChecker checker = checker_for(scratch.path());
    check_all(checker, c.entries);
    // Drops the issue about the name a:b, so that the comparison below is about the totals alone.
    checker.issues.clear();
    // The disk with the temporary folder needs a little over 64 MiB free; with less, an issue
    // about free space joins the expected ones.
    auto report = check_destination_writable(checker, c.expected_files, c.expected_bytes, c.saved_bytes);
    EXPECT_EQ(report.required_bytes, c.required) << c.what;
    std::vector<std::string> expected;
    if (c.totals_differ) expected.push_back("Selection changed or its manifest totals do not match. Select the source again.");
    EXPECT_EQ(report.issues, expected) << c.what;
  }
}

TEST(PretransferBlockingText, IssuesJoinedBehindThePrefix) {
  roro::records::PreflightReport report;
  report.issues = {"X", "Y"};
  // The separator is a middle dot, U+00B7, with a space on either side; the prefix stands once,
  // before the first issue.
  EXPECT_EQ(preflight_blocking_text(report), "Pre-transfer checks need attention: X \u00B7 Y");
  report.issues = {"Only one"};
  EXPECT_EQ(preflight_blocking_text(report), "Pre-transfer checks need attention: Only one");
}

// Approval covers path, size and kind together, so an entry that differs in one of them from what
// was checked is refused. The path is looked at again on disk at the time of the question.
TEST_F(IntegrationPretransferChecks, OnlyWhatPassedMayBeWrittenAndOnlyWhileThePathIsStillPlain) {
  PreflightChecker checker = checker_for(dest);
  // Of the two entries for dup.txt the first is approved, with size 1; the second is a repeat and
  // does not replace it.
  check_all(checker, {{"a.txt", 3}, {"docs", 0, true}, {"docs/b.txt", 4}, {"bad:name", 1}, {"dup.txt", 1}, {"dup.txt", 2}});
  const std::string not_approved = kPrefix + "Item was not approved by preflight: ";
  struct Case {
    Entry entry;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{"a.txt", 3}, ""},
      {{"docs", 0, true}, ""},
      {{"docs/b.txt", 4}, ""},
      {{"dup.txt", 1}, ""},
      {{"a.txt", 4}, not_approved + "a.txt"},
      {{"docs", 0, false}, not_approved + "docs"},
      {{"dup.txt", 2}, not_approved + "dup.txt"},
      {{"bad:name", 1}, not_approved + "bad:name"},
      {{"c.txt", 1}, not_approved + "c.txt"},
  };
  for (const auto &c : cases) {
    Status checked = check_existing_destination_entry(checker, as_entry(c.entry));
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.entry.path << " " << c.entry.size;
  }

  // Possible because docs was checked but not created. The entry was approved above, and the link
  // that now stands in its path gets it refused all the same.
  fs::create_directory_symlink(elsewhere, dest / "docs");
  Status through_link = check_existing_destination_entry(checker, {"docs/b.txt", 4, false});
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(),
            kPrefix + "Destination contains a link/reparse point: docs/b.txt. Choose a plain receive folder.");
}

// The needed size is 0, so the refusal comes from the failed query and not from a lack of space.
// check_free_space puts the prefix and a lead before the system's text, which query_free_space
// gives bare.
TEST_F(IntegrationPretransferChecks, FreeSpaceThatCannotBeReadRefuses) {
  Status checked = check_free_space(folder / "missing", 0);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), kPrefix + "Cannot check free space: No such file or directory (os error 2)");
  auto queried = query_free_space(folder / "missing");
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error(), "No such file or directory (os error 2)");
}

// --- Small disks of their own, in a private mount namespace ----------------------------------------

using Report = std::map<std::string, std::string>;

// One key=value line for each finding, since a scenario hands back a single string. A value must
// not contain a line break, or parse_report would cut it short.
std::string report_text(const Report &report) {
  std::string text;
  for (const auto &[key, value] : report) text += key + "=" + value + "\n";
  return text;
}

// Lines without an equals sign are dropped. A scenario that stops early returns a plain message
// such as "query: ...", which leaves the report empty; the tests check for that first and print
// the raw text.
Report parse_report(const std::string &text) {
  Report report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto equals = line.find('=');
    // Split at the first equals sign, so a value may contain more of them.
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

// A second way to the number that the checks report: the blocks free to ordinary users times the
// fragment size. On failure it answers 0.
std::uint64_t statvfs_available(const fs::path &folder) {
  struct statvfs info{};
  if (::statvfs(folder.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Joined with a bar on one line, because the report format is read line by line.
std::string joined_issues(const roro::records::PreflightReport &report) {
  std::string text;
  for (const auto &issue : report.issues) text += (text.empty() ? "" : " | ") + issue;
  return text;
}

// On the 4 MiB scratch disk: a selection bigger than the disk, then a read-only view of it.
std::string small_disk_scenario(const fs::path &disk) {
  Report report;
  auto checker = ensure_receive_folder(disk / "dest");
  if (!checker) return "ensure: " + checker.error();
  check_destination_names(*checker, {"album", 0, true});
  check_destination_names(*checker, {"album/photo.jpg", 1 * kMiB, false});
  // Needs 1 MiB, the headroom and 4096 bytes, far more than the 4 MiB disk has, so the issue about
  // space is certain.
  auto full = check_destination_writable(*checker, 1, 1 * kMiB, 0);
  report["full.issues"] = joined_issues(full);
  report["full.available"] = std::to_string(full.available_bytes);
  report["full.required"] = std::to_string(full.required_bytes);
  // Read from the disk directly, so that the test can compare it with the number in the report and
  // in the message.
  report["disk.available"] = std::to_string(statvfs_available(disk));
  // Counts the entries left in the folder: neither a probe nor the announced album may have been
  // created.
  report["dest.entries"] = std::to_string(std::distance(fs::directory_iterator(disk / "dest"), fs::directory_iterator()));

  fs::create_directories(disk / "ro");
  // The helper answers with an empty text on success and with the reason otherwise. The view
  // shares the disk of dest, so the same space is available in it.
  if (auto failed = roro::destinations::testing::bind_mount(disk / "dest", disk / "ro", true); !failed.empty()) return failed;
  // Accepts the read-only folder, since it looks at the kind of the place; that nothing can be
  // written there comes out in check_destination_writable.
  auto read_only = check_receive_folder_kind(disk / "ro");
  if (!read_only) return "read-only: " + read_only.error();
  // A folder entry alone, so no file bytes are needed and the space asked for is the bare
  // headroom.
  check_destination_names(*read_only, {"folder", 0, true});
  report["ro.issues"] = joined_issues(check_destination_writable(*read_only, 0, 0, 0));
  auto create = ensure_receive_folder(disk / "ro" / "new");
  report["ro.create"] = create ? "created" : create.error();
  return report_text(report);
}

// On an 80 MiB disk: the running check refuses one byte short of the needed bytes plus headroom.
std::string running_check_scenario(const fs::path &disk) {
  const fs::path big = disk / "big";
  fs::create_directories(big);
  // A disk of its own, because the 4 MiB one is smaller than the headroom and the subtraction
  // below would wrap.
  if (::mount("big", big.c_str(), "tmpfs", 0, "size=80m") != 0) return "mount: " + std::string(std::strerror(errno));
  Report report;
  auto available = query_free_space(big);
  if (!available) return "query: " + available.error();
  report["available"] = std::to_string(*available);
  report["statvfs"] = std::to_string(statvfs_available(big));
  // 80 MiB less the 64 MiB of headroom leaves 16 MiB, or 16777216 bytes, as the largest need that
  // still passes.
  const std::uint64_t needed = *available - kFreeSpaceHeadroom;
  Status exact = check_free_space(big, needed);
  report["exact"] = exact ? "passed" : exact.error();
  Status short_by_one = check_free_space(big, needed + 1);
  report["short"] = short_by_one ? "passed" : short_by_one.error();
  // Adding the headroom to the largest 64-bit number would wrap to one byte less than the
  // headroom, which fits on this disk and would wrongly pass.
  Status huge = check_free_space(big, std::numeric_limits<std::uint64_t>::max());
  report["huge"] = huge ? "passed" : huge.error();
  return report_text(report);
}

// A mount inside the destination is refused as a way out of it, and its names are still compared
// with the entry's.
std::string mount_inside_scenario(const fs::path &disk) {
  const fs::path mounted = disk / "dest" / "mnt";
  fs::create_directories(mounted);
  // Mounted before the files are written, so that Inner and a.txt lie on the inner disk and not in
  // the folder below it.
  if (auto failed = roro::destinations::testing::mount_tmpfs(mounted, "inner"); !failed.empty()) return failed;
  fs::create_directories(mounted / "Inner");
  roro::transfer::testing::write_file(mounted / "Inner" / "a.txt", "on disk");
  auto checker = ensure_receive_folder(disk / "dest");
  if (!checker) return "ensure: " + checker.error();
  // Inner matches the disk exactly and A.txt differs by case alone, so the name issue can come
  // only from listing a folder beyond the mount.
  check_destination_names(*checker, {"mnt/Inner/A.txt", 1, false});
  std::string issues;
  for (const auto &issue : checker->issues) issues += (issues.empty() ? "" : " | ") + issue;
  return report_text({{"issues", issues}});
}

TEST(IntegrationPretransferSmallDisk, NamesBelowAMountInsideTheDestinationAreStillCompared) {
  roro_test::TempFolder scratch;
  RORO_RUN_IN_PRIVATE_MOUNTS(text, scratch.path(), mount_inside_scenario);
  Report report = parse_report(text);
  ASSERT_FALSE(report.empty()) << text;
  // The issue about the name comes first, then the one about the mount, which is reported with the
  // same text as a link.
  EXPECT_EQ(report["issues"],
            equivalent_on_disk("mnt/Inner/A.txt") +
                " | Destination contains a link/reparse point: mnt/Inner/A.txt. Choose a plain receive folder.");
}

TEST(IntegrationPretransferSmallDisk, AFullSmallDiskGivesTheFreeSpaceIssueBeforeAnyDataMoves) {
  roro_test::TempFolder scratch;
  RORO_RUN_IN_PRIVATE_MOUNTS(text, scratch.path(), small_disk_scenario);
  Report report = parse_report(text);
  ASSERT_FALSE(report.empty()) << text;
  // 1048576 + 67108864 + 4096 = 68161536 bytes for the one photo.
  const std::string required = std::to_string(1 * kMiB + 64 * kMiB + 4096);
  EXPECT_EQ(report["full.required"], required);
  EXPECT_EQ(report["full.available"], report["disk.available"]);
  EXPECT_EQ(report["full.issues"], "Not enough free space: " + required + " bytes needed including safety headroom; " +
                                       report["disk.available"] +
                                       " available. Free space or choose another receive folder.");
  EXPECT_EQ(report["dest.entries"], "0") << "the checks leave the destination as they found it";
  const std::string root = (scratch.path() / "ro").string();
  // Both issues are reported together: the failed write probe does not end the checks. 67108864 is
  // the 64 MiB of headroom with nothing added, as no file was announced.
  EXPECT_EQ(report["ro.issues"], "Receive folder is not writable (" + root +
                                     "): Read-only file system (os error 30) | Not enough free space: 67108864 bytes "
                                     "needed including safety headroom; " +
                                     report["disk.available"] + " available. Free space or choose another receive folder.");
  EXPECT_EQ(report["ro.create"], kPrefix + "Cannot create receive folder: Read-only file system (os error 30)");
}

TEST(IntegrationPretransferSmallDisk, TheRunningCheckKeepsSixtyFourMebibytesFree) {
  roro_test::TempFolder scratch;
  RORO_RUN_IN_PRIVATE_MOUNTS(text, scratch.path(), running_check_scenario);
  Report report = parse_report(text);
  ASSERT_FALSE(report.empty()) << text;
  // A new tmpfs has its whole size free, 83886080 bytes, which the arithmetic of the scenario
  // rests on.
  EXPECT_EQ(report["available"], std::to_string(80 * kMiB));
  EXPECT_EQ(report["available"], report["statvfs"]);
  EXPECT_EQ(report["exact"], "passed");
  const std::string low = kPrefix + "Destination space is running low. Free space and retry; saved data is retained.";
  EXPECT_EQ(report["short"], low);
  EXPECT_EQ(report["huge"], low) << "the needed bytes plus headroom saturate instead of wrapping";
}

}  // namespace
}  // namespace pretransfer_checks_test
