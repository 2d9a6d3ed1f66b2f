/*
 * Runs the file helpers against real temporary folders and checks both their results and what is
 * left on disk. Where a kernel call may be refused, a FaultyFileSystem goes in as the last
 * argument, and the rename and lookup tests loop over variants so that the direct call and its
 * fallback must give the same outcome. A taken or absent name is often a successful result with
 * its own value, while other failures are compared by their full error text. One test forks a
 * writer and kills it to see what a crash leaves.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/safe_save.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace roro::platform;
using roro::Result;

namespace {

using TempFolder = roro_test::TempFolder;
using roro_test::FaultyFileSystem;
using roro_test::FileCall;
using roro_test::kEveryLater;

// Truncates an existing file, so a test can call it again to start from known content.
void write_text(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as empty text, so comparing with an empty string does not prove that the
// file exists.
std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads from the descriptor's current offset to the end and moves it there. A failing read ends
// the loop like the end of the file does, so a folder's descriptor gives empty text.
std::string read_all(const FileDescriptor &file) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(file.get(), buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

// Sorted because a directory iterator promises no order; the tests compare the whole list to catch
// leftover files.
std::vector<std::string> names_in(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The real calls (refusal 0), or a file system or kernel that always refuses one of them.
struct NamedCalls {
  const char *name;
  FileCall refused;
  int refusal;
};

// Holds the variant's file system for one case.
struct VariantFiles {
  // With a refusal set, the chosen call fails from its first use on, so a retry of the same call
  // cannot hide a missing fallback.
  explicit VariantFiles(const NamedCalls &variant) : name(variant.name) {
    if (variant.refusal != 0) calls.fail(variant.refused, 1, variant.refusal, kEveryLater);
  }
  const char *name;
  FaultyFileSystem calls;
};

// The three refusals stand for a kernel or file system without a rename that refuses taken names.
// The test expects the same results under each of them as with the real call, so the rename has to
// succeed another way.
std::vector<NamedCalls> rename_variants() {
  return {{"renameat2", FileCall::rename_noreplace, 0},
          {"EINVAL", FileCall::rename_noreplace, EINVAL},
          {"ENOSYS", FileCall::rename_noreplace, ENOSYS},
          {"EOPNOTSUPP", FileCall::rename_noreplace, EOPNOTSUPP}};
}

// ENOSYS makes the single openat2 lookup unavailable, which leaves the walk that opens one name
// after another.
std::vector<NamedCalls> lookup_variants() {
  return {{"openat2", FileCall::open_beneath, 0}, {"component walk", FileCall::open_beneath, ENOSYS}};
}

}  // namespace

// --- Renames ---------------------------------------------------------------------------------

TEST(FsRename, WithoutReplacingMovesOntoFreeNameAndRefusesTakenOne) {
  for (const auto &named : rename_variants()) {
    VariantFiles variant(named);
    SCOPED_TRACE(variant.name);
    // A fresh folder for each variant, since the name "final" must be free again for the first
    // rename.
    TempFolder folder;
    write_text(folder / "new", "new content");

    auto moved = rename_without_replacing(folder / "new", folder / "final", variant.calls);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, Claim::made);
    EXPECT_EQ(read_text(folder / "final"), "new content");
    EXPECT_FALSE(fs::exists(folder / "new"));

    write_text(folder / "other", "other content");
    auto refused = rename_without_replacing(folder / "other", folder / "final", variant.calls);
    ASSERT_TRUE(refused) << refused.error();
    // A taken name is not an error: the result holds a value, and both files keep their content.
    EXPECT_EQ(*refused, Claim::name_taken);
    EXPECT_EQ(read_text(folder / "final"), "new content");
    EXPECT_EQ(read_text(folder / "other"), "other content");

    // A missing source must be an error rather than name_taken, and a fallback that first claims
    // the new name must not leave it behind.
    auto missing = rename_without_replacing(folder / "absent", folder / "x", variant.calls);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(folder / "x"));
  }
}

TEST(FsRename, OtherRefusalsAreReportedNotWorkedAround) {
  TempFolder folder;
  write_text(folder / "new", "content");
  FaultyFileSystem denying;
  // EACCES is not one of the refusals in rename_variants, so it has to reach the caller. If
  // another way of renaming were tried, the listing below would show "final" instead of "new".
  denying.fail(FileCall::rename_noreplace, 1, EACCES);

  auto moved = rename_without_replacing(folder / "new", folder / "final", denying);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Permission denied (os error 13)");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"new"});
}

TEST(FsRename, ReplacingReplacesTheTarget) {
  TempFolder folder;
  write_text(folder / "new", "new content");
  write_text(folder / "final", "old content");

  ASSERT_TRUE(rename_replacing(folder / "new", folder / "final"));
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"final"});
  EXPECT_EQ(read_text(folder / "final"), "new content");

  // The source is gone after the first rename, and the failed second one must leave the target's
  // content alone.
  auto missing = rename_replacing(folder / "new", folder / "final");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_text(folder / "final"), "new content");
}

// --- Creating and writing --------------------------------------------------------------------

TEST(FsCreate, NewFileOnlyUnderAFreeName) {
  TempFolder folder;
  write_text(folder / "taken", "kept");
  write_text(folder / "target", "kept too");
  // A link whose target does not exist still takes its name. Following it would create
  // "dangling-target", which is checked below.
  fs::create_symlink(folder / "dangling-target", folder / "dangling");
  fs::create_symlink(folder / "target", folder / "link");

  for (const char *name : {"taken", "dangling", "link"}) {
    SCOPED_TRACE(name);
    auto created = create_new_file(folder / name);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->claim, Claim::name_taken);
    // With name_taken there is no open file, so callers must look at the claim before they write.
    EXPECT_FALSE(created->file.is_open());
  }
  EXPECT_EQ(read_text(folder / "taken"), "kept");
  EXPECT_EQ(read_text(folder / "target"), "kept too");
  EXPECT_FALSE(fs::exists(folder / "dangling-target"));

  auto created = create_new_file(folder / "free");
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->claim, Claim::made);
  ASSERT_TRUE(write_all(created->file, "fresh"));
  ASSERT_TRUE(sync_file(created->file));
  // Closing returns a result of its own, because some file systems report a failed write only
  // then.
  ASSERT_TRUE(created->file.close());
  EXPECT_EQ(read_text(folder / "free"), "fresh");

  // A missing parent folder is an error, unlike a taken name, and is not created on the way.
  auto nowhere = create_new_file(folder / "missing" / "file");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

// A synced write appends where the file is opened to append, in as many writes as it takes, each
// flushed; with a test's file system each is a write and a flush whose failures it reports.
TEST(FsWrite, SyncedWriteAppendsAndReportsAFailedFlush) {
  TempFolder folder;
  const fs::path path = folder / "journal";
  write_text(path, "ab");
  // Opened anew for each step; O_APPEND puts every write at the end, whatever the descriptor's
  // offset is.
  auto open_to_append = [&] {
    return FileDescriptor(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  };
  {
    FileDescriptor file = open_to_append();
    ASSERT_TRUE(file.is_open());
    ASSERT_TRUE(write_all_synced(file, "cd"));
  }
  EXPECT_EQ(read_text(path), "abcd");

  roro_test::FaultyFileSystem cut;
  // The first write is cut to one byte, so "ef" goes out as "e" and then "f". With a flush after
  // each, both counts below come to two.
  cut.cut_write(1, 1);
  {
    FileDescriptor file = open_to_append();
    ASSERT_TRUE(write_all_synced(file, "ef", cut));
  }
  EXPECT_EQ(read_text(path), "abcdef");
  EXPECT_EQ(cut.count(roro_test::FileCall::write), 2);
  EXPECT_EQ(cut.count(roro_test::FileCall::fsync), 2);

  roro_test::FaultyFileSystem unflushed;
  // The write itself goes through and only the flush fails, yet the call must fail, since the data
  // may not have reached the disk.
  unflushed.fail(roro_test::FileCall::fsync, 1, EIO);
  FileDescriptor file = open_to_append();
  auto failed = write_all_synced(file, "g", unflushed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
}

TEST(FsAtomicWrite, ReplacesContentAndLeavesOnlyTheTarget) {
  TempFolder folder;
  ASSERT_TRUE(write_file_atomically(folder / "state.json", "first"));
  EXPECT_EQ(read_text(folder / "state.json"), "first");
  ASSERT_TRUE(write_file_atomically(folder / "state.json", "second, longer"));
  EXPECT_EQ(read_text(folder / "state.json"), "second, longer");
  // Writing nothing must still replace the longer text. The listing below proves that the file
  // exists, because read_text gives empty text for a missing one too.
  ASSERT_TRUE(write_file_atomically(folder / "state.json", ""));
  EXPECT_EQ(read_text(folder / "state.json"), "");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"state.json"});
}

TEST(FsAtomicWrite, FailureLeavesNoTemporaryBehind) {
  TempFolder folder;
  // A folder in the target's place cannot be replaced by a file, so the write fails with EISDIR.
  // The listing then shows that no temporary file stayed beside it, and the folder's content is
  // unchanged.
  fs::create_directory(folder / "state.json");
  write_text(folder / "state.json" / "inside", "untouched");

  auto refused = write_file_atomically(folder / "state.json", "content");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(read_text(folder / "state.json" / "inside"), "untouched");

  auto missing = write_file_atomically(folder / "absent" / "state.json", "content");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A writer killed at any moment leaves the old or the new file, never a mix: the property that
// lets every saved file survive a crash.
TEST(IntegrationAtomicWrite, KilledWriterLeavesOldOrNewContentNeverTorn) {
  TempFolder folder;
  const fs::path target = folder / "state.json";
  // The texts differ in letter, length and ending: 300,012 bytes against 200,013. A cut file, or
  // one text written over part of the other, therefore equals neither.
  const std::string first = std::string(300'000, 'a') + "end of first";
  const std::string second = std::string(200'000, 'b') + "end of second";
  ASSERT_TRUE(write_file_atomically(target, first));

  // The seed is printed with any failure, so the same delays can be used again; the exact moment
  // of the kill still depends on scheduling.
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(100, 15'000);
  int saw_second = 0;
  for (int round = 0; round < 60; ++round) {
    // The writer reports each completed write on a pipe, so the kill lands after at least one
    // write however slow the disk is, and then at a random moment of a later one.
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(progress[0]);
      // Even steps write the second text and odd steps the first, so each round begins by
      // replacing whatever the last round left. The loop has no end: the child must never return
      // into the test runner, and only the kill stops it.
      for (unsigned long i = 0;; ++i) {
        (void)write_file_atomically(target, i % 2 == 0 ? second : first);
        // Only the first write is reported, as the parent reads one byte and then closes its end.
        if (i == 0) (void)!::write(progress[1], "w", 1);
      }
    }
    ::close(progress[1]);
    char byte = 0;
    // Blocks until one write has finished. The parent has closed its own write end, so a writer
    // that died early gives 0 here instead of hanging the test.
    ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    ::close(progress[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    // Confirms that the writer was still running when killed; had it crashed by itself, the round
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    std::string content = read_text(target);
    ASSERT_TRUE(content == first || content == second)
        << "round " << round << ": torn file of " << content.size() << " bytes";
    // Either text is valid after a kill, but over 60 rounds the second must turn up at least once.
    // Otherwise the target might never have been replaced, and the check above would pass on the
    // old file alone.
    saw_second += content == second ? 1 : 0;
  }
  EXPECT_GT(saw_second, 0) << "the writer never completed a write";
}

// --- Identity, space, canonical names --------------------------------------------------------

TEST(FsIdentity, FollowsTheFileThroughRenamesAndChangesWithContent) {
  TempFolder folder;
  write_text(folder / "a", "12345");
  auto original = identity_at(folder / "a");
  // Two layers are checked: the lookup succeeded, and it found an entry.
  ASSERT_TRUE(original && *original);
  EXPECT_EQ((*original)->kind, EntryKind::file);
  EXPECT_EQ((*original)->size, 5u);

  auto opened = open_for_reading(folder / "a");
  ASSERT_TRUE(opened);
  // Asking through an open descriptor must give the same identity as asking by path, so the two
  // can be compared with each other.
  auto by_descriptor = identity_of(*opened);
  ASSERT_TRUE(by_descriptor);
  EXPECT_EQ(*by_descriptor, **original);

  ASSERT_TRUE(rename_replacing(folder / "a", folder / "b"));
  auto renamed = identity_at(folder / "b");
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ(**renamed, **original);
  // An absent name is a successful lookup with no value, not an error.
  auto gone = identity_at(folder / "a");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());

  // The first entry is the access time and the second the modified time. 1'000'000'000 seconds and
  // 456 nanoseconds give 1'000'000'000'000'000'456, while the 123 would show up if the wrong entry
  // were read.
  const timespec other_time[2] = {{1'000'000'000, 123}, {1'000'000'000, 456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "b").c_str(), other_time, 0), 0);
  auto touched = identity_at(folder / "b");
  ASSERT_TRUE(touched && *touched);
  EXPECT_NE(**touched, **original);
  EXPECT_EQ((*touched)->modified_ns, 1'000'000'000'000'000'456);
  EXPECT_EQ((*touched)->inode, (*original)->inode);

  std::ofstream(folder / "b", std::ios::app) << "6";
  // Appending changed the modified time, so it is set back. The identities must still differ, now
  // that the size went from 5 to 6.
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "b").c_str(), other_time, 0), 0);
  auto grown = identity_at(folder / "b");
  ASSERT_TRUE(grown && *grown);
  EXPECT_NE(**grown, **touched);
  EXPECT_EQ((*grown)->size, 6u);
}

TEST(FsIdentity, DescribesTheEntryItselfNotWhatALinkPointsTo) {
  TempFolder folder;
  fs::create_directory(folder / "dir");
  fs::create_symlink(folder / "dir", folder / "link");
  auto dir = identity_at(folder / "dir");
  auto link = identity_at(folder / "link");
  ASSERT_TRUE(dir && *dir && link && *link);
  EXPECT_EQ((*dir)->kind, EntryKind::folder);
  EXPECT_EQ((*link)->kind, EntryKind::symlink);
  EXPECT_NE((*link)->inode, (*dir)->inode);

  // A missing folder on the way counts as absence, just like a missing last name.
  auto blocked = identity_at(folder / "dir" / "x" / "y");
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->has_value());
  write_text(folder / "file", "");
  // A file used as a folder is reported as an error instead, because the path itself is wrong.
  auto through_file = identity_at(folder / "file" / "x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), "Not a directory (os error 20)");
}

TEST(FsSpace, FreeSpaceOfTheVolume) {
  TempFolder folder;
  auto free = free_space(folder.path());
  ASSERT_TRUE(free) << free.error();
  // Other processes write to the same disk meanwhile, so allow some drift.
  auto reference = fs::space(folder.path()).available;
  // The values are unsigned, so the smaller is taken from the larger to avoid wrapping around. The
  // allowed drift is 256 * 2^20 bytes, or 256 MiB.
  EXPECT_LT(*free > reference ? *free - reference : reference - *free, 256u << 20);

  auto missing = free_space(folder / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(FsCanonical, ResolvesLinksAndDots) {
  TempFolder folder;
  fs::create_directories(folder / "real" / "sub");
  fs::create_symlink(folder / "real", folder / "link");
  // The temporary folder may itself lie behind a link, so the expected path is built from its
  // canonical form.
  auto root = canonical_path(folder.path());
  ASSERT_TRUE(root);

  // "link" leads to "real", and "sub/.." cancels out, which leaves real/sub.
  auto resolved = canonical_path(folder / "link" / "sub" / ".." / "sub");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, *root / "real" / "sub");

  auto missing = canonical_path(folder / "link" / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// --- Lookups beneath a folder ----------------------------------------------------------------

namespace {

// root/a/b/file.txt, with links inside root pointing inside and outside it.
class FsBeneath : public ::testing::Test {
 protected:
  // The links inside "a" have relative targets, resolved from "a" itself, and the other two have
  // absolute targets outside the root. The root is opened once, and the lookups in the tests start
  // from that descriptor, not from its path.
  void SetUp() override {
    root_ = top_ / "root";
    outside_ = top_ / "outside";
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(outside_);
    write_text(root_ / "a" / "b" / "file.txt", "inside");
    write_text(outside_ / "secret.txt", "secret");
    fs::create_directory_symlink("b", root_ / "a" / "link_in");
    fs::create_symlink("b/file.txt", root_ / "a" / "file_link");
    fs::create_directory_symlink(outside_, root_ / "link_out");
    fs::create_symlink(outside_ / "secret.txt", root_ / "secret_link");
    auto opened = open_folder(root_);
    ASSERT_TRUE(opened) << opened.error();
    folder_ = std::move(*opened);
  }

  // Both sentences repeat the path exactly as the caller gave it, not a cleaned-up form.
  static std::string leaves(const std::string &relative) {
    return "Refused a path that leaves its folder: " + relative;
  }
  static std::string link(const std::string &relative) {
    return "Refused a path through a symbolic link: " + relative;
  }

  // Declared first and so destroyed last: the descriptor of the root is closed before the
  // temporary folder goes away.
  TempFolder top_;
  fs::path root_, outside_;
  FileDescriptor folder_;
};

// The content read, or the error sentence.
std::string outcome(Result<FileDescriptor> opened) {
  return opened ? read_all(*opened) : opened.error();
}

}  // namespace

TEST_F(FsBeneath, OpensFilesOnlyStrictlyInsideWithoutLinks) {
  const std::string absolute = (outside_ / "secret.txt").string();
  // Single dots and doubled slashes are skipped, but ".." is refused even where the path would end
  // up inside, as in "a/../a/b/file.txt". Links are refused wherever they point.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/file.txt", "inside"},
      {"./a//b/./file.txt", "inside"},
      {"../outside/secret.txt", leaves("../outside/secret.txt")},
      {"a/../a/b/file.txt", leaves("a/../a/b/file.txt")},
      {absolute, leaves(absolute)},
      {"link_out/secret.txt", link("link_out/secret.txt")},  // first name, pointing outside
      {"a/link_in/file.txt", link("a/link_in/file.txt")},    // middle name, pointing inside
      {"a/file_link", link("a/file_link")},                  // last name, pointing inside
      {"secret_link", link("secret_link")},                  // last name, pointing outside
      {"a/missing.txt", "No such file or directory (os error 2)"},
      {"a/b/file.txt/x", "Not a directory (os error 20)"},
      {std::string("..\0x", 4), "Invalid argument (os error 22)"},  // would read as ".."
  };
  for (const auto &named : lookup_variants()) {
    VariantFiles variant(named);
    for (const auto &[relative, expected] : cases) {
      SCOPED_TRACE(std::string(variant.name) + ": " + relative);
      EXPECT_EQ(outcome(open_file_beneath(folder_, relative, variant.calls)), expected);
    }
  }
}

TEST_F(FsBeneath, OpensFoldersOnlyStrictlyInsideWithoutLinks) {
  auto b = identity_at(root_ / "a" / "b");
  ASSERT_TRUE(b && *b);
  for (const auto &named : lookup_variants()) {
    VariantFiles variant(named);
    SCOPED_TRACE(variant.name);
    auto opened = open_folder_beneath(folder_, "a/b", variant.calls);
    ASSERT_TRUE(opened) << opened.error();
    // Compared by inode, which shows that the descriptor is for the very folder that the path
    // names.
    EXPECT_EQ(identity_of(*opened)->inode, (*b)->inode);

    auto itself = open_folder_beneath(folder_, "", variant.calls);
    ASSERT_TRUE(itself) << itself.error();
    EXPECT_EQ(identity_of(*itself)->inode, identity_of(folder_)->inode);

    EXPECT_EQ(outcome(open_folder_beneath(folder_, "a/link_in", variant.calls)), link("a/link_in"));
    EXPECT_EQ(outcome(open_folder_beneath(folder_, "link_out", variant.calls)), link("link_out"));
    EXPECT_EQ(outcome(open_folder_beneath(folder_, "a/..", variant.calls)), leaves("a/.."));
  }
}

TEST_F(FsBeneath, CreatesFilesOnlyUnderFreeNamesInside) {
  for (const auto &named : lookup_variants()) {
    VariantFiles variant(named);
    SCOPED_TRACE(variant.name);
    // The tree is shared by both variants, so the file made by the first is removed; otherwise the
    // second would find the name taken.
    fs::remove(root_ / "a" / "b" / "new.txt");

    auto created = create_file_beneath(folder_, "a/b/new.txt", variant.calls);
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ(created->claim, Claim::made);
    ASSERT_TRUE(write_all(created->file, "written"));
    ASSERT_TRUE(created->file.close());
    EXPECT_EQ(read_text(root_ / "a" / "b" / "new.txt"), "written");

    // A link as the last name only makes that name taken, wherever it points. A link earlier in
    // the path is an error, as checked next.
    for (const char *taken : {"a/b/new.txt", "secret_link", "a/file_link"}) {
      auto again = create_file_beneath(folder_, taken, variant.calls);
      ASSERT_TRUE(again) << taken << ": " << again.error();
      EXPECT_EQ(again->claim, Claim::name_taken) << taken;
    }
    auto through = create_file_beneath(folder_, "link_out/new.txt", variant.calls);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(), link("link_out/new.txt"));
    auto escape = create_file_beneath(folder_, "../new.txt", variant.calls);
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error(), leaves("../new.txt"));
  }
  // Checked after both variants: nothing was created or changed through the links.
  EXPECT_EQ(names_in(outside_), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(read_text(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(read_text(root_ / "a" / "b" / "file.txt"), "inside");
}

TEST_F(FsBeneath, CreatesMissingFoldersInsideAndStopsAtLinks) {
  auto made = create_folders_beneath(folder_, "x/y/z");
  ASSERT_TRUE(made) << made.error();
  auto z = identity_at(root_ / "x" / "y" / "z");
  ASSERT_TRUE(z && *z);
  // The returned descriptor is for the last folder of the path, here "z", and not for the first
  // one made.
  EXPECT_EQ(identity_of(*made)->inode, (*z)->inode);

  // Folders that already exist are opened and are no error.
  auto existing = create_folders_beneath(folder_, "a/b");
  ASSERT_TRUE(existing) << existing.error();
  EXPECT_EQ(identity_of(*existing)->inode, (*identity_at(root_ / "a" / "b"))->inode);

  // A link to a file is reported as a link, while a plain file in a folder's place gives "Not a
  // directory".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"link_out/new", link("link_out/new")},
      {"a/link_in/new", link("a/link_in/new")},
      {"a/file_link/new", link("a/file_link/new")},
      {"../escape", leaves("../escape")},
      {"/escape", leaves("/escape")},
      {std::string("..\0x", 4), "Invalid argument (os error 22)"},
      {"a/b/file.txt/new", "Not a directory (os error 20)"},
  };
  for (const auto &[relative, expected] : refused) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(outcome(create_folders_beneath(folder_, relative)), expected);
  }
  EXPECT_EQ(names_in(outside_), std::vector<std::string>{"secret.txt"});
  // Had "a/link_in" been followed, "new" would have appeared in "b"; had ".." been followed,
  // "escape" would lie beside the root.
  EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "new"));
  EXPECT_FALSE(fs::exists(top_.path() / "escape"));
}

TEST(FsFolder, OpenFolderRefusesALinkInItsPlace) {
  TempFolder folder;
  fs::create_directory(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "link");
  EXPECT_TRUE(open_folder(folder / "real"));
  auto linked = open_folder(folder / "link");
  ASSERT_FALSE(linked);
  // The error names the full path here, since there is no folder it could be relative to.
  EXPECT_EQ(linked.error(), "Refused a path through a symbolic link: " + (folder / "link").string());
}
