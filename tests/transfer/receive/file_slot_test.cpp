#include "transfer/receive/file_slot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "state/state_file.hpp"
#include "support/temp_folder.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/receive/checkpoint.hpp"

namespace roro::transfer {
namespace file_slot_test {

namespace fs = std::filesystem;
using records::ReceiveCheckpoint;
using records::ReceiveCheckpointEntry;
using roro_test::TempFolder;


void write_file(const fs::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::size_t journal_lines(const fs::path &path) {
  auto bytes = state::read_whole_file(path);
  return bytes ? static_cast<std::size_t>(std::count(bytes->begin(), bytes->end(), '\n')) : 0;
}

class FileSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder / "inbox");
    root = fs::canonical(folder / "inbox");
    checkpoint.receive_root = root.string();
    ASSERT_TRUE(persist_receive_checkpoint(path, checkpoint, std::nullopt).ok());
  }

  Result<ReceiverFileSlot> save(const std::string &relative, std::uint64_t size) {
    return prepare_file_slot(checkpoint, path, root, {relative, size, false});
  }

  // The checkpoint on disk, read back.
  ReceiveCheckpoint on_disk() {
    auto bytes = state::read_whole_file(path);
    auto parsed = parse_checkpoint_journal(bytes ? *bytes : "");
    EXPECT_TRUE(parsed.ok()) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : ReceiveCheckpoint{};
  }

  TempFolder folder;
  fs::path root;
  fs::path path = folder / "cp.json";
  ReceiveCheckpoint checkpoint{"incoming-1", "dev-1", "Photos", 3, 30, "", {}};
};

TEST_F(FileSlot, NewFileGetsAStableTemporaryName) {
  auto slot = save("dir/a.txt", 5);
  ASSERT_TRUE(slot.ok()) << slot.error();
  EXPECT_EQ(slot->final_path, root / "dir" / "a.txt");
  // SHA-256 of "incoming-1:dir/a.txt", as sha256sum gives it.
  EXPECT_EQ(slot->temporary_path,
            root / "dir" / ".dirirodevuvoro-60d61bf486654080ff2b5a45404847c93809f4aa27517377df645e236e2a0cfb.part");
  EXPECT_EQ(slot->offset, 0u);
  EXPECT_FALSE(slot->completed);
  EXPECT_TRUE(fs::is_directory(root / "dir"));
  EXPECT_FALSE(checkpoint.entries.at("dir/a.txt").needs_review);
  EXPECT_EQ(on_disk().entries, checkpoint.entries);

  // The next attempt: same names, nothing saved again.
  const std::size_t lines = journal_lines(path);
  ReceiveCheckpoint next = on_disk();
  auto again = prepare_file_slot(next, path, root, {"dir/a.txt", 5, false});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->temporary_path, slot->temporary_path);
  EXPECT_EQ(journal_lines(path), lines);
}

TEST_F(FileSlot, TakenNamesAreReviewedOrNumbered) {
  write_file(root / "same.txt", "12345");
  write_file(root / "other.txt", "1234");
  fs::create_directories(root / "folder.txt");
  fs::create_symlink(folder / "nowhere", root / "link.txt");
  struct Case {
    const char *path;
    const char *final_name;
    bool needs_review;
  };
  for (const Case c : {Case{"same.txt", "same.txt", true}, Case{"other.txt", "other (1).txt", false},
                       Case{"folder.txt", "folder (1).txt", false}, Case{"link.txt", "link (1).txt", false},
                       Case{"free.txt", "free.txt", false}}) {
    auto slot = save(c.path, 5);
    ASSERT_TRUE(slot.ok()) << c.path << ": " << slot.error();
    EXPECT_EQ(slot->final_path, root / c.final_name) << c.path;
    EXPECT_EQ(checkpoint.entries.at(c.path).needs_review, c.needs_review) << c.path;
  }
  EXPECT_EQ(on_disk().entries, checkpoint.entries);
}

TEST_F(FileSlot, OffsetIsTheDurablePrefix) {
  struct Case {
    const char *name;
    std::uint64_t held;  // bytes in the temporary file; 0 with `present` false: no file
    bool present;
    std::optional<std::uint64_t> synced;
    std::uint64_t offset;
  };
  const std::uint64_t size = 25;
  for (const Case c : {Case{"synced prefix", 10, true, 10, 10}, Case{"unsynced tail ignored", 10, true, 4, 4},
                       Case{"older entry without a synced length", 10, true, std::nullopt, 10},
                       Case{"longer than announced", 30, true, std::nullopt, 25}, Case{"no temporary", 0, false, 25, 0}}) {
    checkpoint.entries.clear();
    auto slot = save("f.bin", size);
    ASSERT_TRUE(slot.ok()) << slot.error();
    if (c.present) write_file(slot->temporary_path, std::string(c.held, 'x'));
    checkpoint.entries.at("f.bin").synced_length = c.synced;
    auto resumed = save("f.bin", size);
    ASSERT_TRUE(resumed.ok()) << c.name << ": " << resumed.error();
    EXPECT_EQ(resumed->offset, c.offset) << c.name;
    fs::remove(slot->temporary_path);
  }
}

TEST_F(FileSlot, AnotherSizeReplacesTheEntryAndCompletedFilesAreRechecked) {
  auto first = save("f.bin", 10);
  ASSERT_TRUE(first.ok()) << first.error();
  write_file(first->temporary_path, "12345");
  auto replaced = save("f.bin", 20);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_FALSE(fs::exists(first->temporary_path)) << "the old partial data goes";
  EXPECT_EQ(replaced->offset, 0u);
  EXPECT_EQ(checkpoint.entries.at("f.bin").size, 20u);

  // A completed file the user deleted is received again from what the temporary holds.
  auto &entry = checkpoint.entries.at("f.bin");
  entry.completed = true;
  entry.synced_length = 7;
  write_file(replaced->temporary_path, "1234567");
  auto gone = save("f.bin", 20);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_FALSE(gone->completed);
  EXPECT_EQ(gone->offset, 7u);
  EXPECT_FALSE(on_disk().entries.at("f.bin").completed);

  // While the committed file stands, the whole size is held.
  write_file(root / "f.bin", std::string(20, 'z'));
  checkpoint.entries.at("f.bin").completed = true;
  auto committed = save("f.bin", 20);
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_TRUE(committed->completed);
  EXPECT_EQ(committed->offset, 20u);
}

TEST_F(FileSlot, InterruptedCommitIsFinishedWhenTheFinalFileProvesRight) {
  write_file(root / "r.txt", "12345");
  auto held = save("r.txt", 5);
  ASSERT_TRUE(held.ok()) << held.error();
  auto &entry = checkpoint.entries.at("r.txt");
  ASSERT_TRUE(entry.needs_review);
  write_file(root / "r (1).txt", "abcde");  // the keep-both move happened, then the cut
  auto digest = verify_file_digest(root / "r (1).txt", 5);
  ASSERT_TRUE(digest.ok()) << digest.error();

  struct Case {
    const char *name;
    std::string sha256;
    bool temporary_left;
    bool completed;
  };
  for (const Case &c : {Case{"digest differs", std::string(64, '0'), false, false},
                        Case{"move not made yet", *digest, true, false}, Case{"moved", *digest, false, true}}) {
    entry.final_path = (root / "r (1).txt").string();
    entry.sha256 = c.sha256;
    entry.commit_started = true;
    entry.completed = false;
    entry.commit_choice = records::ConflictChoice::keep_both;
    if (c.temporary_left) write_file(held->temporary_path, "abcde");
    ASSERT_TRUE(persist_receive_checkpoint(path, checkpoint, "r.txt").ok());  // as the commit saved it
    auto slot = save("r.txt", 5);
    ASSERT_TRUE(slot.ok()) << c.name << ": " << slot.error();
    EXPECT_EQ(slot->completed, c.completed) << c.name;
    const ReceiveCheckpoint disk = on_disk();
    const auto &saved = disk.entries.at("r.txt");
    EXPECT_EQ(saved.completed, c.completed) << c.name;
    EXPECT_EQ(saved.commit_started, !c.completed) << c.name;
    EXPECT_EQ(saved.commit_choice.has_value(), !c.completed) << c.name << ": the decision stays until carried out";
    fs::remove(held->temporary_path);
  }
}

// Paths come from the sender and entries from disk: neither may reach outside the receive folder.
TEST_F(FileSlot, NothingOutsideTheReceiveFolder) {
  const std::string outside_text = "Pre-transfer checks need attention: Checkpoint file is outside its approved destination";
  fs::create_directories(folder / "outside");
  const fs::path outside = fs::canonical(folder / "outside");

  for (const char *hostile : {"../escape.txt", "/etc/escape.txt", "a/../../escape.txt", "..\\escape.txt",
                              "a\\..\\..\\escape.txt", "./escape.txt", "C:escape.txt", "C:/escape.txt"}) {
    auto refused = save(hostile, 3);
    ASSERT_FALSE(refused.ok()) << hostile;
    EXPECT_EQ(refused.error().rfind("Unsafe destination path rejected: ", 0), 0u) << refused.error();
  }
  EXPECT_FALSE(fs::exists(folder / "escape.txt"));

  // A folder on the way that is a link to elsewhere, planted before the first save or after it.
  fs::create_directory_symlink(outside, root / "planted");
  auto planted = save("planted/x.txt", 3);
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error(), outside_text);
  auto made = save("sub/x.txt", 3);
  ASSERT_TRUE(made.ok()) << made.error();
  fs::rename(root / "sub", folder / "moved");
  fs::create_directory_symlink(outside, root / "sub");
  auto moved = save("sub/x.txt", 3);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), outside_text);
  EXPECT_TRUE(fs::is_empty(outside));

  // An entry read from disk that names files elsewhere: refused while kept, and when replaced its
  // temporary file is left alone.
  write_file(outside / ".victim.part", "keep");
  checkpoint.entries["y.txt"] = {.final_path = (outside / "y.txt").string(),
                                 .temporary_path = (outside / ".victim.part").string(), .size = 4};
  auto kept = save("y.txt", 4);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(), outside_text);
  auto replaced = save("y.txt", 9);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(replaced->final_path, root / "y.txt");
  EXPECT_TRUE(fs::exists(outside / ".victim.part"));

  // A link standing at the temporary name is no place to write.
  auto linked = save("z.txt", 4);
  ASSERT_TRUE(linked.ok()) << linked.error();
  fs::create_symlink(outside / ".victim.part", linked->temporary_path);
  auto refused = save("z.txt", 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Pre-transfer checks need attention: Unsafe file/link at " + linked->temporary_path);

  auto no_parent = save("", 4);
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "Missing expected parent");
}

// What the entry's check found by name stands in for the preparation's own look only while the
// folder it names is the one kept open; a folder replaced since is opened and looked at again.
TEST_F(FileSlot, TheCheckFoundFolderIsTakenOnlyWhileItIsTheOneKeptOpen) {
  fs::create_directories(root / "docs");
  ReceiveFolders folders(root);
  auto kept = folders.folder("docs");
  ASSERT_TRUE(kept.ok()) << kept.error();
  auto save_in = [&](const std::string &relative) {
    return prepare_file_slot(checkpoint, folders, {relative, 4, false}, std::string(64, 'a'),
                                    [&](const std::string &entry) {
                                      return persist_receive_checkpoint(path, checkpoint, entry);
                                    });
  };
  auto inode_of = [](int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
  };
  struct stat docs {};
  ASSERT_EQ(::stat((root / "docs").c_str(), &docs), 0);

  // Found as it is kept: the file's name is taken as the check found it (a file of the same size).
  folders.note_found("docs/a.txt", docs.st_dev, docs.st_ino, 4);
  auto noted = save_in("docs/a.txt");
  ASSERT_TRUE(noted.ok()) << noted.error();
  EXPECT_EQ(noted->folder, *kept);
  EXPECT_TRUE(checkpoint.entries.at("docs/a.txt").needs_review);
  EXPECT_FALSE(folders.take_found_name());

  // The folder was replaced before the check: the check found another folder than the one kept,
  // so the new one is opened and its names are looked at (the note said nothing stands there).
  fs::rename(root / "docs", root / "docs-old");
  fs::create_directories(root / "docs");
  write_file(root / "docs" / "b.txt", "four");
  struct stat fresh {};
  ASSERT_EQ(::stat((root / "docs").c_str(), &fresh), 0);
  folders.note_found("docs/b.txt", fresh.st_dev, fresh.st_ino, std::nullopt);
  auto replaced = save_in("docs/b.txt");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_TRUE(checkpoint.entries.at("docs/b.txt").needs_review);
  EXPECT_EQ(checkpoint.entries.at("docs/b.txt").final_path, (root / "docs" / "b.txt").string());
  EXPECT_EQ(inode_of(replaced->folder->get()), fresh.st_ino);
  EXPECT_FALSE(folders.take_found_name());

  // A note for another folder is not taken.
  folders.note_found("other/c.txt", fresh.st_dev, fresh.st_ino, 4);
  auto other = save_in("docs/c.txt");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_FALSE(checkpoint.entries.at("docs/c.txt").needs_review);
}

}  // namespace file_slot_test
}  // namespace roro::transfer
