/*
 * Exercises the two checks that compare a checkpoint with the files on disk. verify_saved_files
 * runs on a saved checkpoint, updates its entries in place and reports the files and bytes that
 * still count; verify_committed_files tests a manifest against checkpoint and disk and answers
 * with an error or success. The fixture writes real files with matching entries, and each test
 * then alters files, entries or flags before calling a check. The hooks carry two stop flags in
 * and a count of verified items out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_folder.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/file_fixtures.hpp"
#include "transfer/receive/saved_files.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using records::ReceiveCheckpointEntry;
using testing::age;
using testing::openssl_sha256;
using testing::write_file;

const std::string kNeedsAttention(kAttentionPrefix);

// The flags and the counter are shared pointers, so another thread can raise a flag or watch the
// count during a check. The counter is not reset between calls, so exact counts need fresh hooks.
VerificationHooks fresh_hooks() {
  return {std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
          std::make_shared<std::atomic<std::uint64_t>>(0)};
}

class SavedFiles : public ::testing::Test {
 protected:
  // A file at its final path with its entry as a finished receive saved it.
  ReceiveCheckpointEntry saved(const std::string &name, const std::string &content) {
    const fs::path path = folder_ / name;
    write_file(path, content);
    age(path);
    ReceiveCheckpointEntry entry;
    entry.final_path = path.string();
    entry.temporary_path = (folder_ / ("." + name + ".part")).string();
    entry.size = content.size();
    entry.sha256 = openssl_sha256(path);
    entry.completed = true;
    // Set so that tests can see whether a demotion also clears it.
    entry.reused = true;
    // Taken last, after the file has been written and passed to age, so that it describes the file
    // as the test finds it. Any later write_file makes it stale.
    entry.identity = read_file_identity(path);
    return entry;
  }
  // The totals are summed from the entries, so they fit by default; a test that needs other totals
  // changes them afterwards.
  records::ReceiveCheckpoint checkpoint(std::map<std::string, ReceiveCheckpointEntry> entries) {
    records::ReceiveCheckpoint c;
    c.entries = std::move(entries);
    for (const auto &[path, entry] : c.entries) {
      c.total_files += 1;
      c.total_bytes += entry.size;
    }
    return c;
  }

  roro_test::TempFolder folder_;
  VerificationHooks hooks_ = fresh_hooks();
};

// A matching identity is enough to keep an entry completed, and its digest is not recomputed. The
// wrong digest below makes any read visible as a demotion.
TEST_F(SavedFiles, UnchangedIdentityIsTrustedWithoutReading) {
  auto entry = saved("a", "alpha");
  entry.sha256 = std::string(64, '0');  // a read would prove this wrong
  auto c = checkpoint({{"a", entry}});
  auto progress = verify_saved_files(c, hooks_);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_TRUE(c.entries["a"].completed);
  EXPECT_EQ(progress->files, 1u);
  EXPECT_EQ(progress->bytes, 5u);
  EXPECT_EQ(hooks_.verified_items->load(), 2u);  // the entry and the closing look
}

// Each file takes a different way through the check. The cheap comparisons come first: a missing
// file or a changed size demotes the entry without a digest, and only a file of the right size
// with a new identity is read again.
TEST_F(SavedFiles, ChangedFilesAreReadAgainAndDemotedWhenTheirContentMoved) {
  auto touched = saved("touched", "same");
  auto rewritten = saved("rewritten", "old!");
  auto shrunk = saved("shrunk", "longer");
  auto gone = saved("gone", "gone");
  auto no_digest = saved("no_digest", "abc");
  no_digest.sha256.reset();
  write_file(folder_ / "touched", "same");        // new time, same bytes
  // Both texts are four bytes long, so the size cannot give the change away and the digest has to.
  write_file(folder_ / "rewritten", "new!");      // new time, other bytes
  // Five bytes where the entry says six: demoted by size alone, which is why this file is not
  // among the digests counted below.
  write_file(folder_ / "shrunk", "short");
  write_file(folder_ / "no_digest", "xyz");
  fs::remove(folder_ / "gone");
  auto c = checkpoint({{"touched", touched}, {"rewritten", rewritten}, {"shrunk", shrunk}, {"gone", gone},
                       {"no_digest", no_digest}});

  auto progress = verify_saved_files(c, hooks_);
  ASSERT_TRUE(progress) << progress.error();
  const auto &e = c.entries;
  EXPECT_TRUE(e.at("touched").completed);
  EXPECT_EQ(e.at("touched").identity, read_file_identity(folder_ / "touched"));
  // The new identity is stored in the checkpoint, so the next check can accept the file without
  // reading it.
  EXPECT_NE(e.at("touched").identity, touched.identity);
  EXPECT_FALSE(e.at("rewritten").completed);
  EXPECT_FALSE(e.at("rewritten").reused);
  EXPECT_FALSE(e.at("rewritten").identity);
  EXPECT_FALSE(e.at("shrunk").completed);
  EXPECT_TRUE(e.at("shrunk").reused);  // only a wrong digest forgets the reuse
  EXPECT_FALSE(e.at("gone").completed);
  EXPECT_TRUE(e.at("no_digest").completed);  // nothing to compare against
  EXPECT_EQ(progress->files, 2u);
  // "same" gives 4 bytes and "xyz" gives 3; the demoted files add nothing.
  EXPECT_EQ(progress->bytes, 4u + 3u);
  // Five entries, two digests read again, one closing look.
  EXPECT_EQ(hooks_.verified_items->load(), 5u + 2u + 1u);
}

// Covers entries whose commit had begun but was never marked completed. A final file with the
// right digest completes such an entry; otherwise it stays open.
TEST_F(SavedFiles, InterruptedCommitsFinishWhenTheFinalFileProvesRight) {
  auto right = saved("right", "content");
  auto wrong = saved("wrong", "content");
  auto staged = saved("staged", "content");
  auto partial = saved("partial", "0123456789");
  for (auto *entry : {&right, &wrong, &staged, &partial}) {
    entry->completed = false;
    entry->commit_started = true;
    // Without an identity there is no shortcut, so the content has to decide.
    entry->identity.reset();
  }
  wrong.sha256 = std::string(64, 'f');
  // The final file still holds the right seven bytes, so its digest would match. The entry must
  // stay open because its temporary file is still there.
  write_file(staged.temporary_path, "conte");  // the rename has not happened
  partial.commit_started = false;
  fs::remove(partial.final_path);
  write_file(partial.temporary_path, "0123");
  auto c = checkpoint({{"right", right}, {"wrong", wrong}, {"staged", staged}, {"partial", partial}});
  c.total_bytes = 12;  // 7 + 5 + 4 saved bytes, but the answer never exceeds the totals

  auto progress = verify_saved_files(c, hooks_);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_TRUE(c.entries["right"].completed);
  EXPECT_FALSE(c.entries["right"].commit_started);
  // Finishing the commit also records the identity that the loop above had cleared.
  EXPECT_EQ(c.entries["right"].identity, read_file_identity(right.final_path));
  EXPECT_FALSE(c.entries["wrong"].completed);
  // A wrong final file does not complete the commit, and the mark that one was begun stays.
  EXPECT_TRUE(c.entries["wrong"].commit_started);
  EXPECT_FALSE(c.entries["staged"].completed);
  EXPECT_EQ(progress->files, 1u);
  EXPECT_EQ(progress->bytes, 12u);
}

TEST_F(SavedFiles, FlagsEndTheRunWithTheirTexts) {
  auto c = checkpoint({{"a", saved("a", "alpha")}});
  hooks_.stop->store(true);
  auto stopped = verify_saved_files(c, hooks_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kVerificationStopped);
  // Stop is still raised from the first half, so this also shows that the connection text wins
  // when both flags are set.
  hooks_.connection_disabled->store(true);
  auto disabled = verify_saved_files(c, hooks_);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), retryable_error(kConnectionDisabledText));
  // Neither run counted an item: the flags are looked at before the first entry.
  EXPECT_EQ(hooks_.verified_items->load(), 0u);
}

TEST_F(SavedFiles, CommittedFilesAreProvenBeforeTheReceipt) {
  const auto good = saved("good", "good data");
  auto folder_entry = ManifestFile{0, true};
  // Each case names the manifest, the checkpoint entries and an optional change to the disk.
  // Folders need no checkpoint entry, so an empty checkpoint passes when the manifest holds only
  // folders. "evil data" has the same nine bytes of length as "good data", which leaves the
  // checksum as the only thing that can refuse it.
  const struct {
    std::string label;
    std::map<std::string, ManifestFile> manifest;
    std::map<std::string, ReceiveCheckpointEntry> entries;
    void (*tamper)(const fs::path &folder);
    std::string error;  // empty: passes
  } cases[] = {
      {"all good", {{"d", folder_entry}, {"good", {9, false}}}, {{"good", good}}, nullptr, ""},
      {"folders only, empty checkpoint", {{"d", folder_entry}}, {}, nullptr, ""},
      {"empty checkpoint", {{"d", folder_entry}, {"good", {9, false}}}, {}, nullptr,
       kNeedsAttention + "Missing received file: good"},
      {"not in checkpoint", {{"good", {9, false}}, {"other", {1, false}}}, {{"good", good}}, nullptr,
       kNeedsAttention + "Missing received file: other"},
      {"size differs from manifest", {{"good", {8, false}}}, {{"good", good}}, nullptr,
       kNeedsAttention + "Not all files are committed: good"},
      {"final file gone", {{"good", {9, false}}}, {{"good", good}},
       [](const fs::path &f) { fs::remove(f / "good"); }, kNeedsAttention + "Not all files are committed: good"},
      {"content changed", {{"good", {9, false}}}, {{"good", good}},
       [](const fs::path &f) { write_file(f / "good", "evil data"); },
       kNeedsAttention + "Saved file failed checksum verification: good. Its contents changed on disk."},
      {"replaced by a link", {{"good", {9, false}}}, {{"good", good}},
       [](const fs::path &f) {
         // The link leads to the very same bytes, so a check that followed it would pass. It must
         // be refused for being a link.
         fs::rename(f / "good", f / "elsewhere");
         fs::create_symlink(f / "elsewhere", f / "good");
       },
       kNeedsAttention + "Unsafe file/link at "},
  };
  for (const auto &c : cases) {
    // Rewritten for each case because a tamper may have changed, removed or replaced the file.
    write_file(folder_ / "good", "good data");
    fs::remove(folder_ / "elsewhere");
    if (c.tamper) c.tamper(folder_.path());
    auto verified = verify_committed_files(c.manifest, checkpoint(c.entries), hooks_);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.label << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.label;
      // Compared by prefix because the link error goes on with a path that the table leaves out.
      EXPECT_TRUE(verified.error().starts_with(c.error)) << c.label << ": " << verified.error();
    }
    // Removes a link itself, not its target, so the next write_file cannot write through it.
    fs::remove(folder_ / "good");
  }
  auto not_completed = good;
  // File, size and digest are all right here, so the refusal rests on the completed mark alone.
  not_completed.completed = false;
  write_file(folder_ / "good", "good data");
  auto verified = verify_committed_files({{"good", {9, false}}}, checkpoint({{"good", not_completed}}), hooks_);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), kNeedsAttention + "Not all files are committed: good");

  // Raised last, as the fixture's hooks are shared by all calls above. The manifest holds only a
  // folder, so the flag must be noticed even with no file to read.
  hooks_.stop->store(true);
  auto stopped = verify_committed_files({{"d", folder_entry}}, checkpoint({}), hooks_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kVerificationStopped);
}

// Files are proven several at a time; the answer must still be the first refusal in manifest
// order, whichever thread finds its refusal first.
TEST_F(SavedFiles, ManyCommittedFilesAnswerWithTheFirstRefusalInOrder) {
  constexpr int kFiles = 12;
  // Several full reads plus a short one of 17 bytes, so proving a file takes time and ends on a
  // partial read.
  const std::string content = testing::patterned(3 * kDigestReadSize + 17);
  // Starting at 10 gives every name two digits, so the map's text order equals the order of i: f10
  // to f21.
  auto name = [](int i) { return "f" + std::to_string(10 + i); };
  // A changed file is a slow refusal, found only after reading, and an unfinished entry is a quick
  // one. With f12 changed and f19 unfinished, the quick refusal is likely to be found first, yet
  // f12 must be the answer.
  const struct {
    std::string label;
    int changed;     // its bytes are rewritten; -1: none
    int unfinished;  // its entry is not completed; -1: none
    std::string error;
  } cases[] = {
      {"all good", -1, -1, ""},
      {"only the last changed", kFiles - 1, -1,
       kNeedsAttention + "Saved file failed checksum verification: f21. Its contents changed on disk."},
      {"a slow refusal before a quick one", 2, 9,
       kNeedsAttention + "Saved file failed checksum verification: f12. Its contents changed on disk."},
      {"a quick refusal before a slow one", 7, 1, kNeedsAttention + "Not all files are committed: f11"},
  };
  for (const auto &c : cases) {
    std::map<std::string, ManifestFile> manifest{{"folder", {0, true}}};
    std::map<std::string, ReceiveCheckpointEntry> entries;
    for (int i = 0; i < kFiles; ++i) {
      entries[name(i)] = saved(name(i), content);
      manifest[name(i)] = {content.size(), false};
    }
    if (c.changed >= 0) {
      std::string other = content;
      // Flips one bit in the middle and keeps the length, so only the digest can tell.
      other[other.size() / 2] ^= 1;
      write_file(folder_ / name(c.changed), other);
    }
    if (c.unfinished >= 0) entries[name(c.unfinished)].completed = false;
    auto hooks = fresh_hooks();
    auto verified = verify_committed_files(manifest, checkpoint(entries), hooks);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.label << ": " << verified.error();
      // The folder counts as an item too: 12 files and 1 folder make 13.
      EXPECT_EQ(hooks.verified_items->load(), manifest.size()) << c.label;
    } else {
      ASSERT_FALSE(verified) << c.label;
      EXPECT_EQ(verified.error(), c.error) << c.label;
    }
  }
}

// A flag raised while the files are being read ends the proof with its text.
TEST_F(SavedFiles, FlagsRaisedDuringTheProofEndIt) {
  // Sixteen files of eight reads each leave plenty of work after the second item, which is when
  // the flag goes up.
  const std::string content = testing::patterned(8 * kDigestReadSize);
  std::map<std::string, ManifestFile> manifest;
  std::map<std::string, ReceiveCheckpointEntry> entries;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "f" + std::to_string(10 + i);
    entries[name] = saved(name, content);
    manifest[name] = {content.size(), false};
  }
  const auto c = checkpoint(entries);
  for (bool disable : {false, true}) {
    // New hooks for each round, as the flag raised in the first would end the second at once.
    auto hooks = fresh_hooks();
    // Waits for two verified items, so the flag arrives during the proof and not before it. It
    // raises one flag per round, and the expected text follows from which one.
    std::thread raiser([&] {
      while (hooks.verified_items->load() < 2) std::this_thread::yield();
      (disable ? hooks.connection_disabled : hooks.stop)->store(true);
    });
    auto verified = verify_committed_files(manifest, c, hooks);
    // Joined before any ASSERT, which could leave the test early: destroying a thread that is
    // still joinable ends the program.
    raiser.join();
    ASSERT_FALSE(verified) << disable;
    EXPECT_EQ(verified.error(), disable ? retryable_error(kConnectionDisabledText) : std::string(kVerificationStopped));
    // Fewer items than the manifest holds shows that the proof broke off and did not merely report
    // the flag at the end.
    EXPECT_LT(hooks.verified_items->load(), manifest.size());
  }
}

}  // namespace
}  // namespace roro::transfer
