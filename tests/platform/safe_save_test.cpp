/*
 * Tests that saving a file leaves either the old or the new content, whole, even when a system
 * call fails. A FaultyFileSystem handed over in SaveOptions journals the calls and can fail or
 * shorten a chosen one, while the tests read the real folder afterwards to see what was left.
 * Error prefixes added by step_named tell which step reported a failure. The later tests use the
 * same fault object directly with write_all, sync_file and create_folders, so its counting rules
 * are checked here too.
 */
#include "platform/safe_save.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/faulty_file_system.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace roro::platform;
using roro::Status;
using roro_test::FaultyFileSystem;
using roro_test::FileCall;
using roro_test::kEveryLater;
using roro_test::TempFolder;

namespace {

std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sorted because directory iteration has no fixed order, which lets tests compare whole lists and
// rely on positions.
std::vector<std::string> names_in(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// 20,000 bytes in four pieces of 5,000: the buffer hands the kernel three writes while the
// content is written and the fourth when the save flushes it.
const std::string kNew = [] {
  std::string text;
  // Numbered lines make every piece different, so a lost, repeated or swapped piece shows in a
  // comparison; the resize trims the last line to the exact size.
  for (int i = 0; text.size() < 20'000; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(20'000);
  return text;
}();

// Writes at offsets 0, 5,000, 10,000 and 15,000. A failed piece is passed on as it is, which is
// why "disk full in the content" expects a sentence without a prefix.
Status write_in_pieces(BufferedFile &out) {
  for (std::size_t at = 0; at < kNew.size(); at += 5'000) RORO_TRY(out.write(kNew.substr(at, 5'000)));
  return {};
}

// Each step's failure names its step, so a table can tell them apart; the content writer's own
// failures have no prefix.
std::string step_named(SaveStep step, const std::string &error) {
  switch (step) {
    case SaveStep::create: return "create: " + error;
    case SaveStep::write: return "write: " + error;
    case SaveStep::sync: return "sync: " + error;
    case SaveStep::rename: return "rename: " + error;
  }
  // Reached only by a value outside the four steps; the switch has no default.
  return error;
}

class SafeSave : public ::testing::Test {
 protected:
  SafeSave() { write_text(target_, "old"); }

  // The options point at the fixture's files_, so faults set there act on the save and its journal
  // fills. With temporary_name left empty the save picks the name itself.
  SaveOptions options(bool replace = true) {
    return SaveOptions{.temporary_name = {}, .replace = replace, .explain = step_named, .files = &files_};
  }

  TempFolder folder_;
  fs::path target_ = folder_ / "target";
  FaultyFileSystem files_;
};

}  // namespace

// Calls of the save in order: create the temporary, 4 writes, fsync it, rename it, open and fsync
// the folder. Whatever fails, the target holds the old or the new content, whole, and the
// temporary is gone.
TEST_F(SafeSave, EveryFaultAtEveryStepLeavesOldOrNewContentAndItsSentence) {
  struct Case {
    const char *name;
    FileCall call;
    // Counted from 1 among calls of the same kind: the first open creates the temporary, the
    // second opens the folder.
    int nth;
    int error;                         // 0: the write is cut to `cut` bytes instead
    std::size_t cut;
    std::optional<std::string> failure;  // none: the save succeeds
    bool new_content;
  };
  // From the second open on, the rename has already happened, so those cases report a failure
  // although the target holds the new content. EINVAL from the folder's fsync is tolerated, EIO is
  // not. A write cut to 100 bytes is continued with the rest, but one cut to 0 bytes makes no
  // progress and ends the save.
  const Case cases[] = {
      {"temporary refused", FileCall::open, 1, EACCES, 0, "create: Permission denied (os error 13)", false},
      {"disk full in the content", FileCall::write, 3, ENOSPC, 0, "No space left on device (os error 28)", false},
      {"disk full at the last flush", FileCall::write, 4, ENOSPC, 0, "write: No space left on device (os error 28)", false},
      {"short write", FileCall::write, 1, 0, 100, std::nullopt, true},
      {"write without progress", FileCall::write, 4, 0, 0, "write: Could not write the whole file", false},
      {"file flush fails", FileCall::fsync, 1, EIO, 0, "sync: Input/output error (os error 5)", false},
      {"rename refused", FileCall::rename, 1, EACCES, 0, "rename: Permission denied (os error 13)", false},
      {"folder cannot be opened", FileCall::open, 2, EMFILE, 0, "rename: Too many open files (os error 24)", true},
      {"folder flush fails", FileCall::fsync, 2, EIO, 0, "rename: Input/output error (os error 5)", true},
      {"folder cannot be flushed at all", FileCall::fsync, 2, EINVAL, 0, std::nullopt, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left the new content, so the target is reset before each one.
    write_text(target_, "old");
    // A new object for each case starts the call counts afresh and carries over no fault.
    FaultyFileSystem files;
    if (c.error == 0) {
      files.cut_write(c.nth, c.cut);
    } else {
      files.fail(c.call, c.nth, c.error);
    }
    SaveOptions faulty = options();
    faulty.files = &files;

    auto saved = save_file(target_, write_in_pieces, faulty);
    if (c.failure) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), *c.failure);
    } else {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(*saved, Claim::made);
    }
    EXPECT_EQ(read_text(target_), c.new_content ? kNew : "old");
    // The target must be the only name left, after failures as well as successes.
    EXPECT_EQ(names_in(folder_.path()), std::vector<std::string>{"target"});
  }
}

TEST_F(SafeSave, StepsRunInOrderAndTheFolderIsFlushedAfterTheRename) {
  ASSERT_TRUE(save_file(target_, write_in_pieces, options()));
  std::vector<std::string> journal = files_.journal();
  // One open, four writes, one fsync and one rename, then an open and an fsync for the folder:
  // nine calls. Flushing the content before the rename keeps the target from naming unwritten data
  // after a crash; flushing the folder makes the rename itself last.
  ASSERT_EQ(journal.size(), 9u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(journal[0], match, std::regex("open (.*/\\.target\\.[0-9a-f-]{36}\\.tmp)")))
      << journal[0];
  const std::string temporary = match[1];
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(journal[i], "write " + temporary);
  EXPECT_EQ(journal[5], "fsync " + temporary);
  EXPECT_EQ(journal[6], "rename " + temporary + " -> " + target_.string());
  EXPECT_EQ(journal[7], "open " + folder_.path().string());
  EXPECT_EQ(journal[8], "fsync " + folder_.path().string());
}

TEST_F(SafeSave, TemporaryIsNamedBesideTheTarget) {
  std::vector<std::string> during;
  // Lists the folder from inside the content writer, the moment when the temporary exists and the
  // target is still in place.
  auto seen = [&](BufferedFile &out) {
    during = names_in(folder_.path());
    return out.write("x");
  };
  ASSERT_TRUE(save_file(target_, seen, options()));
  ASSERT_EQ(during.size(), 2u);
  // A dot sorts before "t", so the temporary comes first here; the "~" name further down sorts
  // after "target". The pattern asks for a version 4 UUID between the target's name and ".tmp".
  EXPECT_TRUE(std::regex_match(during[0], std::regex("\\.target\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                     "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp")))
      << during[0];

  SaveOptions named = options();
  // The callback is given the bare file name, not the path: "target" becomes "~target.part".
  named.temporary_name = [](const std::string &target) -> roro::Result<std::string> {
    return "~" + target + ".part";
  };
  ASSERT_TRUE(save_file(target_, seen, named));
  EXPECT_EQ(during, (std::vector<std::string>{"target", "~target.part"}));
  EXPECT_EQ(read_text(target_), "x");

  named.temporary_name = [](const std::string &) -> roro::Result<std::string> {
    return roro::fail("no randomness");
  };
  // A failure to produce a name is reported as a failure of the create step.
  auto unnamed = save_file(target_, seen, named);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "create: no randomness");
}

TEST_F(SafeSave, WithoutReplacingATakenNameIsReportedAndNothingChanges) {
  for (int refusal : {0, EINVAL}) {  // EINVAL: a file system without the no-replace rename
    SCOPED_TRACE(refusal);
    FaultyFileSystem files;
    // Failing every no-replace rename, not just the first, forces both saves of this round through
    // the fallback.
    if (refusal != 0) files.fail(FileCall::rename_noreplace, 1, refusal, kEveryLater);
    SaveOptions keep = options(false);
    keep.files = &files;

    auto taken = save_file(target_, write_in_pieces, keep);
    // A taken name is a successful result with its own value, not an error.
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, Claim::name_taken);
    EXPECT_EQ(read_text(target_), "old");

    const fs::path fresh = folder_ / "fresh";
    auto made = save_file(fresh, write_in_pieces, keep);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, Claim::made);
    EXPECT_EQ(read_text(fresh), kNew);
    EXPECT_EQ(names_in(folder_.path()), (std::vector<std::string>{"fresh", "target"}));
    // Removed so that the next round finds the name free again.
    fs::remove(fresh);
  }

  // With the no-replace rename unsupported and the link refused as well, no way is left to claim
  // the name. The link's EPERM is reported, not the EINVAL that came first.
  files_.fail(FileCall::rename_noreplace, 1, EINVAL).fail(FileCall::link, 1, EPERM);
  auto refused = save_file(folder_ / "fresh", write_in_pieces, options(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "rename: Operation not permitted (os error 1)");
  EXPECT_EQ(names_in(folder_.path()), std::vector<std::string>{"target"});
}

TEST_F(SafeSave, PendingSaveTouchesTheTargetOnlyOnCommit) {
  {
    // The temporary already holds the full content while the target is untouched; leaving the
    // block without a commit removes it.
    auto pending = prepare_save(target_, "dropped", options());
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(read_text(pending->temporary()), "dropped");
    EXPECT_EQ(read_text(target_), "old");
  }
  EXPECT_EQ(names_in(folder_.path()), std::vector<std::string>{"target"});

  auto pending = prepare_save(target_, "kept", options());
  ASSERT_TRUE(pending) << pending.error();
  auto moved = pending->commit();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_text(target_), "kept");
  // The first commit renamed the temporary away, so a second finds nothing to rename and must
  // leave the target alone.
  auto again = pending->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "rename: No such file or directory (os error 2)");
  EXPECT_EQ(read_text(target_), "kept");
}

TEST_F(SafeSave, AFailedCleanUpDoesNotHideTheFirstFailure) {
  // The write fails first and then the removal of the temporary; the caller must hear of the
  // write. The three bytes wait in the buffer until the save flushes them, hence the "write:"
  // prefix.
  files_.fail(FileCall::write, 1, ENOSPC).fail(FileCall::unlink, 1, EACCES);
  auto saved = save_file(target_, [](BufferedFile &out) { return out.write("new"); }, options());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "write: No space left on device (os error 28)");
  EXPECT_EQ(read_text(target_), "old");
  EXPECT_EQ(names_in(folder_.path()).size(), 2u) << "the temporary could not be removed";
}

// --- The seam itself ------------------------------------------------------------------------

TEST(FileFaults, CountsFromWhenTheFaultIsSetAndForAsManyCallsAsAsked) {
  TempFolder folder;
  auto created = create_new_file(folder / "file");
  ASSERT_TRUE(created && created->claim == Claim::made);
  FaultyFileSystem files;
  auto write = [&](std::string_view bytes) -> std::string {
    Status written = write_all(created->file, bytes, files);
    return written ? "ok" : written.error();
  };
  EXPECT_EQ(write("a"), "ok");
  // Counting starts here, so the earlier "a" does not count: "b" is call 1 and passes, "c" and "d"
  // are calls 2 and 3 and fail, and "e" passes again.
  files.fail(FileCall::write, 2, ENOSPC, 2).fail(FileCall::fsync, 1, EIO, kEveryLater);
  EXPECT_EQ(write("b"), "ok");
  EXPECT_EQ(write("c"), "No space left on device (os error 28)");
  EXPECT_EQ(write("d"), "No space left on device (os error 28)");
  EXPECT_EQ(write("e"), "ok");
  files.cut_write(1, 2);
  EXPECT_EQ(write("fgh"), "ok");  // two bytes, then the last one in a second call
  // Five calls for "a" to "e", failed ones included, and two for "fgh". Unlike the faults, this
  // total covers the time before a fault was set.
  EXPECT_EQ(files.count(FileCall::write), 7);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync_file(created->file, files).error(), "Input/output error (os error 5)");
  files.heal();
  EXPECT_TRUE(sync_file(created->file, files));
  // The refused "c" and "d" left no bytes behind.
  EXPECT_EQ(read_text(folder / "file"), "abefgh");
}

// --- Folders ----------------------------------------------------------------------------------

TEST(CreateFolders, EachNewFolderIsFlushedIntoItsParent) {
  TempFolder folder;
  const fs::path top = folder.path();
  FaultyFileSystem files;
  // A new folder's entry lives in its parent, so the parent is flushed after each step: top once
  // "a" is made, then "a" once "b" is made.
  ASSERT_TRUE(create_folders(top / "a" / "b", files));
  EXPECT_TRUE(fs::is_directory(top / "a" / "b"));
  EXPECT_EQ(files.journal(), (FaultyFileSystem::Journal{
                                 "make_folder " + (top / "a").string(),
                                 "open " + top.string(),
                                 "fsync " + top.string(),
                                 "make_folder " + (top / "a" / "b").string(),
                                 "open " + (top / "a").string(),
                                 "fsync " + (top / "a").string(),
                             }));

  FaultyFileSystem again;
  // The empty last component adds a trailing slash, which must not count as one more folder to
  // make.
  ASSERT_TRUE(create_folders(top / "a" / "b" / "", again));
  EXPECT_TRUE(again.journal().empty()) << "nothing to make, nothing to flush";

  write_text(top / "file", "");
  // A file in the middle of the path and a file as the last component give the same error.
  EXPECT_EQ(create_folders(top / "file" / "c").error(), "Not a directory (os error 20)");
  EXPECT_EQ(create_folders(top / "file").error(), "Not a directory (os error 20)");

  FaultyFileSystem failing;
  // The first fsync is the one on the parent, so the error must surface even though making the
  // folder itself was not refused.
  failing.fail(FileCall::fsync, 1, EIO);
  EXPECT_EQ(create_folders(top / "c", failing).error(), "Input/output error (os error 5)");
}
