/*
 * Tests how a receive checkpoint becomes the batches of saved files sent back to the sender, and
 * how the sender's ResumeCheck takes them. The early tests call build_resume_entry_batches and
 * look at which entries travel, where batches split and which list is refused. Another checks the
 * saved totals. The last two feed ResumeCheck, which needs take_state before take_batch, first
 * with an inventory that is too long and then with batches built from a real checkpoint.
 */
#include "transfer/receive/resume_batches.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "transfer/protocol/batches.hpp"
#include "transfer/protocol/resume_checks.hpp"

namespace roro::transfer {
namespace checkpoint_batches_test {

using records::ReceiveCheckpoint;
using records::ReceiveCheckpointEntry;
using records::TransferEntry;

ReceiveCheckpointEntry entry(std::uint64_t size, bool completed, bool reused = false) {
  ReceiveCheckpointEntry e;
  e.size = size;
  e.completed = completed;
  e.reused = reused;
  return e;
}

// A path whose entry's compact JSON ({path, size 7, directory false}) is exactly `bytes` long.
std::string path_for_entry_of(std::size_t bytes) {
  // An empty path gives the size of everything around it. Each 'p' then adds exactly one byte, as
  // it needs no JSON escape. `bytes` must be at least this size, or the subtraction wraps around.
  // The size 7 here has to match the entry(7, ...) used by the callers.
  const std::size_t frame = records::compact_json(TransferEntry{"", 7, false}).size();
  return std::string(bytes - frame, 'p');
}

std::vector<std::size_t> sizes_of(const std::vector<records::ControlResumeEntries> &batches) {
  std::vector<std::size_t> sizes;
  for (const auto &batch : batches) sizes.push_back(batch.entries.size());
  return sizes;
}

TEST(CheckpointBatches, OnlyCompletedEntriesTravelAsFilesInPathOrder) {
  ReceiveCheckpoint checkpoint;
  checkpoint.entries["b/2"] = entry(20, true);
  // Reused or newly received makes no difference to what travels; only completed does.
  checkpoint.entries["a/1"] = entry(10, true, true);
  checkpoint.entries["c/3"] = entry(30, false);  // still arriving
  // An empty file that is completed still has to be listed, so a size of 0 must not be read as
  // nothing saved.
  checkpoint.entries["d/4"] = entry(0, true);
  auto batches = build_resume_entry_batches(checkpoint);
  ASSERT_TRUE(batches.ok()) << batches.error();
  const std::vector<records::ControlResumeEntries> expected = {
      {{{"a/1", 10, false}, {"b/2", 20, false}, {"d/4", 0, false}}, true}};
  EXPECT_EQ(*batches, expected);
}

TEST(CheckpointBatches, BatchCountsAndBudgets) {
  struct Case {
    const char *name;
    std::size_t completed;
    std::size_t entry_bytes;  // 0: short paths
    std::size_t incomplete;
    std::vector<std::size_t> batch_sizes;
  };
  // With nothing to send there is still one batch of zero entries, so that the sender receives a
  // done flag. Incomplete entries never add to the counts: 257 completed and 5 incomplete give 256
  // and 1.
  const Case cases[] = {
      {"nothing saved", 0, 0, 0, {0}},
      {"nothing completed", 0, 0, 3, {0}},
      {"256 completed", 256, 0, 0, {256}},
      {"257 completed", 257, 0, 5, {256, 1}},
      // 128 + 24,512 + 24,512 is exactly 49,152: two fit, a third opens a new batch.
      {"two of 24,511 bytes fill a batch", 3, 24'511, 0, {2, 1}},
      {"one at the element limit travels alone", 2, kBatchMaxElementBytes, 0, {1, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveCheckpoint checkpoint;
    for (std::size_t i = 0; i < c.completed; ++i) {
      // Same length, distinct paths: the last characters count up.
      const std::string number = std::to_string(1000 + i);
      std::string path = c.entry_bytes == 0 ? "f" + number : path_for_entry_of(c.entry_bytes);
      // Overwriting the tail instead of appending keeps the path length, and so the entry's JSON
      // size, exactly as asked. For a short path such as "f1000" it changes nothing.
      path.replace(path.size() - number.size(), number.size(), number);
      checkpoint.entries[path] = entry(7, true);
    }
    for (std::size_t i = 0; i < c.incomplete; ++i) checkpoint.entries["partial" + std::to_string(i)] = entry(7, false);
    auto batches = build_resume_entry_batches(checkpoint);
    ASSERT_TRUE(batches.ok()) << batches.error();
    EXPECT_EQ(sizes_of(*batches), c.batch_sizes);
    for (std::size_t i = 0; i < batches->size(); ++i) {
      // Only the last batch may carry done, even when it is also the first.
      EXPECT_EQ((*batches)[i].done, i + 1 == batches->size()) << "batch " << i;
    }
  }
}

TEST(CheckpointBatches, ACompletedEntryOverTheLimitRefusesTheWholeList) {
  ReceiveCheckpoint checkpoint;
  checkpoint.entries["a"] = entry(7, true);
  // One byte over the limit. The short entry "a" is fine by itself, yet no partial list is
  // returned.
  checkpoint.entries[path_for_entry_of(kBatchMaxElementBytes + 1)] = entry(7, true);
  EXPECT_EQ(build_resume_entry_batches(checkpoint).error(), "Checkpoint path is too long for the transfer protocol");

  // The same path on an entry still arriving is never sent, so it refuses nothing.
  checkpoint.entries[path_for_entry_of(kBatchMaxElementBytes + 1)].completed = false;
  EXPECT_TRUE(build_resume_entry_batches(checkpoint).ok());
}

// Only the first two entries are both reused and completed, which gives 100 + 5 = 105 bytes in 2
// files. The other sizes differ by powers of ten, so a wrongly counted entry can be recognised
// from the sum.
TEST(CheckpointBatches, SavedTotalsCountReusedCompletedEntriesOnly) {
  ReceiveCheckpoint checkpoint;
  checkpoint.entries["reused"] = entry(100, true, true);
  checkpoint.entries["also reused"] = entry(5, true, true);
  checkpoint.entries["received this time"] = entry(1000, true, false);
  checkpoint.entries["reused but not complete"] = entry(10'000, false, true);
  checkpoint.entries["arriving"] = entry(100'000, false, false);
  EXPECT_EQ(count_saved_entries(checkpoint), (SavedEntryTotals{105, 2}));
  EXPECT_EQ(count_saved_entries(ReceiveCheckpoint{}), (SavedEntryTotals{0, 0}));

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Adding 105 to the maximum minus 1 would wrap around to 103. The byte total stays at the
  // maximum instead, while the file count still rises to 3.
  checkpoint.entries["huge"] = entry(kMax - 1, true, true);
  EXPECT_EQ(count_saved_entries(checkpoint), (SavedEntryTotals{kMax, 3}));
}

// The sender's side of the same lists: the inventory may name at most as many entries as the
// manifest has files, folders not counted, and the excess is refused before any entry is read.
TEST(CheckpointBatches, AnInventoryLongerThanTheManifestsFilesIsRefusedBeforeItsEntries) {
  // Five entries but only three files, so three is the highest number of inventory entries
  // allowed.
  const std::vector<TransferEntry> manifest = {
      {"top", 0, true}, {"top/sub", 0, true}, {"top/a", 1, false}, {"top/b", 2, false}, {"top/c", 3, false}};
  ResumeCheck check(manifest);
  // The announced totals agree with the manifest's files, 1 + 2 + 3 = 6 bytes in 3 files, so the
  // state is accepted and the refusal can only come from the batches.
  ASSERT_TRUE(check.take_state({records::ControlResumeState{6, 3, "Resuming", {}}}).ok());
  ASSERT_TRUE(check.take_batch({records::ControlResumeEntries{{{"top/a", 1, false}, {"top/b", 2, false}}, false}}).ok());
  // Two entries were taken already, and two more make four against three files. The unknown path
  // comes first on purpose: if entries were read before the count was checked, the error would be
  // about that path.
  auto second = check.take_batch(
      {records::ControlResumeEntries{{{"not/in/manifest", 9, false}, {"top/a", 1, false}}, true}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(),
            "Pre-transfer checks need attention: The receiver returned more checkpoint data than this transfer "
            "permits. Saved progress is safe. If this repeats, update both devices to the same latest version "
            "before retrying.");
}

// What the receiver builds, the sender takes: the two ends agree on a checkpoint of many files.
TEST(CheckpointBatches, TheSenderAcceptsWhatTheReceiverBuilds) {
  std::vector<TransferEntry> manifest;
  ReceiveCheckpoint checkpoint;
  // Counted by hand because the state here covers every completed entry, whereas
  // count_saved_entries would skip these, none of which is marked reused.
  std::uint64_t saved_bytes = 0, saved_files = 0;
  for (int i = 0; i < 700; ++i) {
    const std::string path = "folder/file-" + std::to_string(i);
    manifest.push_back({path, static_cast<std::uint64_t>(i), false});
    // Multiples of three have no checkpoint entry, and the remaining multiples of five are present
    // but incomplete. That leaves 373 completed files, more than the 256 that fit in a batch.
    if (i % 3 == 0) continue;
    checkpoint.entries[path] = entry(static_cast<std::uint64_t>(i), i % 5 != 0);
    if (i % 5 != 0) {
      saved_bytes += static_cast<std::uint64_t>(i);
      ++saved_files;
    }
  }
  auto batches = build_resume_entry_batches(checkpoint);
  ASSERT_TRUE(batches.ok());
  // Guards the test itself: with a single batch, the handover between batches would go unchecked.
  ASSERT_GT(batches->size(), 1u);
  ResumeCheck check(manifest);
  ASSERT_TRUE(check.take_state({records::ControlResumeState{saved_bytes, saved_files, "Resuming", {}}}).ok());
  for (std::size_t i = 0; i < batches->size(); ++i) {
    auto taken = check.take_batch({(*batches)[i]});
    ASSERT_TRUE(taken.ok()) << taken.error();
    // take_batch answers true only once the done batch has been taken.
    EXPECT_EQ(*taken, i + 1 == batches->size());
  }
  EXPECT_EQ(check.matched_count(), saved_files);
}

}  // namespace checkpoint_batches_test
}  // namespace roro::transfer
