/*
 * Exercises moving a temporary file to its final name beneath a destination root, using real
 * files. The single-call forms, the grouped form and the form working in an already open folder
 * are each tried on free names, taken names and planted links. A refusal is checked by its error
 * and by the files on both sides staying as they were. Each test gets a fresh fixture, but cases
 * inside one test share it, so a refused move must leave the temporary file in place for the next
 * case.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/temp_folder.hpp"
#include "transfer/disk/safe_renames.hpp"
#include "transfer/file_fixtures.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;

// Follows links, and gives an empty string for a file that can't be opened, so a missing file
// shows up as a failed comparison with the expected text.
std::string content_of(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

using RenameForm = Status (*)(const fs::path &, std::string_view, std::string_view);

// One move of a group, as the copy engine makes them: beneath one root, flushed once at the end.
Status grouped_move(const fs::path &root, std::string_view from, std::string_view to) {
  // Has the same signature as the two single-call functions, so one table can drive all three.
  auto moves = NoReplaceMoves::open(root);
  if (!moves) return std::move(moves).take_error();
  RORO_TRY(moves->move(from, to));
  return moves->flush();
}

// dest/ is the destination root, with a temporary file waiting in dest/docs/; outside/ is a
// folder the moves must never reach.
class IntegrationSafeRename : public ::testing::Test {
 protected:
  IntegrationSafeRename() {
    fs::create_directories(dest / "docs");
    fs::create_directories(outside);
    testing::write_file(dest / "docs" / ".a.txt.part", "new");
  }

  // Must stay declared before the two paths below, which are initialised from it in declaration
  // order.
  roro_test::TempFolder folder;
  fs::path dest = folder / "dest";
  fs::path outside = folder / "outside";
};

TEST_F(IntegrationSafeRename, ANewNameIsTakenAndATakenOneIsNeverReplaced) {
  ASSERT_TRUE(rename_without_replacing(dest, "docs/.a.txt.part", "docs/a.txt"));
  EXPECT_EQ(content_of(dest / "docs" / "a.txt"), "new");
  EXPECT_FALSE(fs::exists(dest / "docs" / ".a.txt.part"));

  // A second temporary file is needed because the first move used up the fixture's one.
  testing::write_file(dest / "docs" / ".b.part", "second");
  auto taken = rename_without_replacing(dest, "docs/.b.part", "docs/a.txt");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "File exists (os error 17)");
  EXPECT_EQ(content_of(dest / "docs" / "a.txt"), "new") << "the existing file keeps its content";
  EXPECT_EQ(content_of(dest / "docs" / ".b.part"), "second") << "the temporary file stays";

  // The same pair of names that was just refused goes through here, so the taken name alone caused
  // the refusal.
  ASSERT_TRUE(rename_replacing(dest, "docs/.b.part", "docs/a.txt"));
  EXPECT_EQ(content_of(dest / "docs" / "a.txt"), "second");
  EXPECT_FALSE(fs::exists(dest / "docs" / ".b.part"));

  fs::create_directories(dest / "docs" / "folder" / "inside");
  testing::write_file(dest / "docs" / ".c.part", "third");
  EXPECT_FALSE(rename_replacing(dest, "docs/.c.part", "docs/folder")) << "a folder is not replaced";
  EXPECT_TRUE(fs::exists(dest / "docs" / "folder" / "inside"));
}

TEST_F(IntegrationSafeRename, AGroupOfMovesNeverReplacesAndFlushesEachFolder) {
  fs::create_directories(dest / "pics");
  testing::write_file(dest / ".top.part", "top");
  testing::write_file(dest / "pics" / ".p.part", "picture");
  testing::write_file(dest / "docs" / ".b.part", "second");
  testing::write_file(dest / "docs" / "b.txt", "there before");
  // One group covers three folders: docs, the root itself and pics. The refused move in the middle
  // doesn't spoil it, since noting a folder and flushing still succeed afterwards.
  auto moves = NoReplaceMoves::open(dest);
  ASSERT_TRUE(moves) << moves.error();
  EXPECT_TRUE(moves->move("docs/.a.txt.part", "docs/a.txt"));
  EXPECT_TRUE(moves->move(".top.part", "top.txt"));
  EXPECT_TRUE(moves->move("pics/.p.part", "pics/p.jpg"));
  auto taken = moves->move("docs/.b.part", "docs/b.txt");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "File exists (os error 17)");
  // The move into pics has already involved this folder; naming it again is accepted.
  EXPECT_TRUE(moves->note_folder("pics"));
  // Folder names are held to the root just as moved names are, and this refusal doesn't make the
  // flush below fail.
  EXPECT_FALSE(moves->note_folder("../outside"));
  EXPECT_TRUE(moves->flush());
  EXPECT_EQ(content_of(dest / "docs" / "a.txt"), "new");
  EXPECT_EQ(content_of(dest / "top.txt"), "top");
  EXPECT_EQ(content_of(dest / "pics" / "p.jpg"), "picture");
  EXPECT_EQ(content_of(dest / "docs" / "b.txt"), "there before") << "the existing file keeps its content";
  EXPECT_EQ(content_of(dest / "docs" / ".b.part"), "second") << "the temporary file stays";
  EXPECT_FALSE(fs::exists(dest / "docs" / ".a.txt.part"));
}

TEST_F(IntegrationSafeRename, ALinkPlantedOnTheWayRefusesTheMove) {
  testing::write_file(outside / "a.txt", "theirs");
  struct Case {
    std::string name;
    fs::path link;                // planted before the move, pointing to `outside`...
    fs::path target;              // ...or to this file
    std::string from, to, error;  // the move and its refusal
  };
  // The link "in" leads to docs, which is inside the root, and is still refused: what counts is
  // that a link is on the way, not where it ends. The last case plants no link; its target
  // resolves to the real file in the outside folder, so an escaping move would have something to
  // damage.
  const std::vector<Case> cases = {
      {"linked folder on the target's way", dest / "docs" / "sub", outside, "docs/.a.txt.part", "docs/sub/a.txt",
       "Refused a path through a symbolic link: docs/sub/a.txt"},
      {"linked folder on the source's way", dest / "in", dest / "docs", "in/.a.txt.part", "docs/a.txt",
       "Refused a path through a symbolic link: in/.a.txt.part"},
      {"link as the temporary file", dest / "docs" / ".l.part", outside / "a.txt", "docs/.l.part", "docs/l.txt",
       "Refused a path through a symbolic link: docs/.l.part"},
      {"link as the replaced file", dest / "docs" / "r.txt", outside / "a.txt", "docs/.a.txt.part", "docs/r.txt",
       "Refused a path through a symbolic link: docs/r.txt"},
      {"leaving the root", {}, {}, "docs/.a.txt.part", "../outside/a.txt",
       "Refused a path that leaves its folder: ../outside/a.txt"},
  };
  // Three forms times five cases make 15 moves, all refused. The error text is compared in 13 of
  // them, leaving out the two no-replace forms on docs/r.txt.
  for (RenameForm rename :
       {RenameForm{rename_without_replacing}, RenameForm{rename_replacing}, RenameForm{grouped_move}}) {
    for (const auto &c : cases) {
      if (!c.link.empty()) fs::create_symlink(c.target, c.link);
      auto moved = rename(dest, c.from, c.to);
      ASSERT_FALSE(moved) << c.name;
      // A no-replace move onto a planted link finds the name taken: refused all the same.
      if (!(rename != RenameForm{rename_replacing} && c.name == "link as the replaced file")) {
        EXPECT_EQ(moved.error(), c.error) << c.name;
      }
      EXPECT_EQ(content_of(dest / "docs" / ".a.txt.part"), "new") << c.name << ": nothing moved";
      EXPECT_EQ(content_of(outside / "a.txt"), "theirs") << c.name;
      // Exactly one entry, a.txt, may be there; this catches a file that arrived under some other
      // name.
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.name;
      // Removes the link itself and not its target. Without this the next form could not plant the
      // same link again.
      if (!c.link.empty()) fs::remove(c.link);
    }
  }
}

// The receiver's commit: both names in a folder it holds open, the moved file held open too. Only
// the file it holds is moved, never onto a taken name, and never through a link at the name.
TEST_F(IntegrationSafeRename, AMoveInAnOpenFolderTakesOnlyTheHeldFileToAFreeName) {
  auto docs = platform::open_folder(dest / "docs");
  ASSERT_TRUE(docs) << docs.error();
  // An open descriptor stays with its file even when the name is later given to something else,
  // which is what lets a swap be noticed.
  auto held = [&](const fs::path &path) { return platform::FileDescriptor(::open(path.c_str(), O_RDONLY)); };
  testing::write_file(dest / "docs" / "taken.txt", "there before");
  testing::write_file(outside / "a.txt", "theirs");
  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // after the file was opened
    std::string to, error;
  };
  // In the last case the name does exist, but it belongs to a different file than the held one, so
  // the move reports the held file as not found there.
  const std::vector<Case> cases = {
      {"name taken", [] {}, "taken.txt", "File exists (os error 17)"},
      {"replaced by a link", [&] {
         fs::rename(dest / "docs" / ".a.txt.part", dest / "docs" / ".kept");
         fs::create_symlink(outside / "a.txt", dest / "docs" / ".a.txt.part");
       },
       "a.txt", "Refused a path through a symbolic link: docs/.a.txt.part"},
      {"replaced by another file", [&] {
         fs::rename(dest / "docs" / ".a.txt.part", dest / "docs" / ".kept");
         testing::write_file(dest / "docs" / ".a.txt.part", "unverified");
       },
       "a.txt", "No such file or directory (os error 2)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileDescriptor file = held(dest / "docs" / ".a.txt.part");
    ASSERT_TRUE(file.is_open());
    c.meanwhile();
    // The identity is read after the swap, yet from the descriptor, so it is still that of the
    // file opened first.
    auto moved = rename_in_folder(*docs, "docs", ".a.txt.part", c.to, *platform::identity_of(file));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.error);
    EXPECT_EQ(content_of(dest / "docs" / "taken.txt"), "there before");
    EXPECT_FALSE(fs::exists(dest / "docs" / "a.txt"));
    EXPECT_EQ(content_of(outside / "a.txt"), "theirs");
    if (fs::exists(dest / "docs" / ".kept")) {
      fs::remove(dest / "docs" / ".a.txt.part");
      fs::rename(dest / "docs" / ".kept", dest / "docs" / ".a.txt.part");
    }
  }
  platform::FileDescriptor file = held(dest / "docs" / ".a.txt.part");
  auto moved = rename_in_folder(*docs, "docs", ".a.txt.part", "a.txt", *platform::identity_of(file));
  ASSERT_TRUE(moved);
  // A rename keeps the file's identity, so the returned value must match the descriptor opened
  // before the move.
  EXPECT_EQ(*moved, *platform::identity_of(file));
  EXPECT_EQ(content_of(dest / "docs" / "a.txt"), "new");
  EXPECT_FALSE(fs::exists(dest / "docs" / ".a.txt.part"));
}

}  // namespace
}  // namespace roro::transfer
