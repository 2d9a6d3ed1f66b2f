/*
 * Checks how the receiver's report of already saved files is accepted or refused. A ResumeCheck is
 * built over the manifest, takes one state message with the saved totals, then takes inventory
 * batches until one is marked last. The state is held against the manifest's totals, and the
 * batches against both the manifest and the state. The tests expect exact error texts, so the
 * order of the checks shows wherever an input breaks two rules at once.
 */
#include "transfer/protocol/resume_checks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace roro::transfer {
namespace {

using records::ControlResumeEntries;
using records::ControlResumeState;
using records::TransferControl;
using records::TransferEntry;

constexpr const char* kNotInManifest = "The receiver returned a checkpoint entry that is not in this transfer manifest";
constexpr const char* kDuplicate = "The receiver returned a duplicate checkpoint entry";
constexpr const char* kInconsistent = "The receiver returned checkpoint inventory inconsistent with its saved totals";
constexpr const char* kOutside = "The receiver returned checkpoint totals outside this transfer manifest";
// EXPECT_EQ compares whole strings, so the attention prefix and the closing advice are pinned too.
constexpr const char* kOversized =
    "Pre-transfer checks need attention: The receiver returned an oversized checkpoint batch. Saved "
    "progress is safe. If this repeats, update both devices to the same latest version before retrying.";
constexpr const char* kTooMuch =
    "Pre-transfer checks need attention: The receiver returned more checkpoint data than this "
    "transfer permits. Saved progress is safe. If this repeats, update both devices to the same "
    "latest version before retrying.";

// Two folders and four files of 100 + 200 + 300 + 400 bytes.
const std::vector<TransferEntry> kManifest = {
    {"docs", 0, true}, {"docs/a", 100, false}, {"docs/b", 200, false},
    {"pics", 0, true}, {"pics/c", 300, false}, {"pics/d", 400, false},
};

// The text follows the byte count alone. The overflow test below sends an empty text and its
// totals are still accepted.
TransferControl state(std::uint64_t bytes, std::uint64_t files, records::ReuseStats reused = {}) {
  return {ControlResumeState{bytes, files, bytes == 0 ? "New secure transfer" : "Resuming", reused}};
}

// The manifest allows at most 1000 bytes and 4 files, folders not counted, and both limits are
// inclusive. Reused figures are bounded by the saved ones as well: {101, 1} against a state of 100
// bytes in 1 file is refused although 101 is far below 1000.
TEST(ResumeCheck, Totals) {
  struct Case {
    TransferControl message;
    std::string outcome;
  };
  const Case cases[] = {
      {state(0, 0), ""},
      {state(1000, 4), ""},
      {state(1000, 4, {1000, 4}), ""},
      {state(1001, 4), kOutside},
      {state(1000, 5), kOutside},
      {state(100, 1, {101, 1}), kOutside},
      {state(100, 1, {100, 2}), kOutside},
      {{ControlResumeEntries{}}, "The receiver did not provide a valid resume checkpoint"},
  };
  for (const auto& c : cases) {
    ResumeCheck check(kManifest);
    auto taken = check.take_state(c.message);
    EXPECT_EQ(taken.ok() ? "" : taken.error(), c.outcome);
  }
}

// Takes the state and then the batches; the outcome of the last step: "done", "more" or the error.
std::string outcome(const TransferControl& totals, const std::vector<ControlResumeEntries>& batches) {
  // A new check for each case, because matched files and running totals build up inside it from
  // batch to batch.
  ResumeCheck check(kManifest);
  auto taken = check.take_state(totals);
  if (!taken) return taken.error();
  std::string last = "nothing";
  for (const auto& batch : batches) {
    auto step = check.take_batch({batch});
    if (!step) return step.error();
    last = *step ? "done" : "more";
  }
  return last;
}

// An entry must match a manifest file in path, size and kind, so docs is refused both as a folder
// and as a file of 0 bytes. The last batch fails when fewer files were listed than saved (3
// against 4) or when the listed sizes pass the saved bytes (100 + 200 = 300 against 299).
TEST(ResumeCheck, Inventory) {
  const TransferEntry a{"docs/a", 100, false}, b{"docs/b", 200, false}, c{"pics/c", 300, false},
      d{"pics/d", 400, false};
  struct Case {
    const char* name;
    TransferControl totals;
    std::vector<ControlResumeEntries> batches;
    std::string outcome;
  };
  // A batch's size is judged before its entries. The 257 copies of one file end as oversized, not
  // as a duplicate or as more than the manifest's 6 entries. In the seven-entry case 4 + 3 passes
  // 6, so the answer is too much data although the second batch also repeats three files.
  const Case cases[] = {
      {"no saved progress", state(0, 0), {{{}, true}}, "done"},
      {"two batches", state(300, 2), {{{a}, false}, {{b}, true}}, "done"},
      {"sizes below the saved bytes", state(1000, 4), {{{a, b, c, d}, true}}, "done"},
      {"sizes above the saved bytes", state(299, 2), {{{a, b}, true}}, kInconsistent},
      {"fewer entries than saved files", state(1000, 4), {{{a, b, c}, true}}, kInconsistent},
      {"a folder", state(0, 0), {{{{"docs", 0, true}}, true}}, kNotInManifest},
      {"a folder path claimed as a file", state(0, 1), {{{{"docs", 0, false}}, true}}, kNotInManifest},
      {"another size", state(100, 1), {{{{"docs/a", 99, false}}, true}}, kNotInManifest},
      {"not in the manifest", state(100, 1), {{{{"docs/z", 100, false}}, true}}, kNotInManifest},
      {"repeated in a later batch", state(300, 2), {{{a}, false}, {{a}, true}}, kDuplicate},
      {"repeated in one batch", state(300, 2), {{{a, a}, true}}, kDuplicate},
      {"more entries than the manifest holds", state(1000, 4), {{{a, b, c, d}, false}, {{a, b, c}, true}}, kTooMuch},
      {"a batch of 257", state(1000, 4), {{std::vector<TransferEntry>(257, a), false}}, kOversized},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.totals, c.batches), c.outcome) << c.name;
  }

  // A message of another kind is refused even after a valid state.
  ResumeCheck check(kManifest);
  ASSERT_TRUE(check.take_state(state(100, 1)).ok());
  EXPECT_EQ(check.take_batch({records::ControlKeepAlive{}}).error(),
            "The receiver returned an invalid checkpoint inventory");
}

TEST(ResumeCheck, RemembersTheMatchedFiles) {
  ResumeCheck check(kManifest);
  ASSERT_TRUE(check.take_state(state(400, 2)).ok());
  // The value is false while more batches are due and true after the last. The progress text
  // already counts the files of the first batch.
  ASSERT_FALSE(check.take_batch({ControlResumeEntries{{{"docs/a", 100, false}}, false}}).value());
  EXPECT_EQ(check.progress_detail(), "Matched 1 already-saved files \u2014 their data will not be resent");
  ASSERT_TRUE(check.take_batch({ControlResumeEntries{{{"pics/c", 300, false}}, true}}).value());
  EXPECT_EQ(check.matched_count(), 2u);
  EXPECT_TRUE(check.is_matched("docs/a"));
  EXPECT_TRUE(check.is_matched("pics/c"));
  EXPECT_FALSE(check.is_matched("docs/b"));
}

// A last batch holding one file of `path_bytes` bytes, built without copying the path.
TransferControl one_long_entry(std::size_t path_bytes) {
  ControlResumeEntries batch{{}, true};
  // Entries in an initializer list can only be copied out, which for a path near the limit would
  // double the memory. push_back can move the temporary instead.
  batch.entries.push_back({std::string(path_bytes, 'x'), 1, false});
  return {std::move(batch)};
}

TEST(ResumeCheck, PathBytesAcrossBatchesUpTo256MiB) {
  // The size check comes before the manifest lookup: a path at the limit gets as far as the lookup.
  const std::size_t at_limit = kMaxCheckpointBytes - kListEntryOverhead;
  // An entry is charged its path bytes plus kListEntryOverhead, so at_limit lands exactly on
  // kMaxCheckpointBytes, which is still allowed, and one byte more is refused.
  ResumeCheck at(kManifest);
  ASSERT_TRUE(at.take_state(state(0, 0)).ok());
  EXPECT_EQ(at.take_batch(one_long_entry(at_limit)).error(),
            kNotInManifest);
  // A second check, so the bytes charged for the first path do not count here.
  ResumeCheck over(kManifest);
  ASSERT_TRUE(over.take_state(state(0, 0)).ok());
  EXPECT_EQ(over.take_batch(one_long_entry(at_limit + 1)).error(),
            kTooMuch);
}

TEST(ResumeCheck, MatchedSizesThatOverflow) {
  // This is 2^63, so the two sizes add up to 2^64, which wraps to 0 in 64 bits. A plain sum of 0
  // would look smaller than the saved total, so the overflow has to be caught while adding.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  const std::vector<TransferEntry> manifest = {{"a", huge, false}, {"b", huge, false}};
  ResumeCheck check(manifest);
  // The manifest's own total saturates, so the receiver's largest figures still fit it.
  ASSERT_TRUE(check.take_state({ControlResumeState{std::numeric_limits<std::uint64_t>::max(), 2, "", {}}}).ok());
  EXPECT_EQ(check.take_batch({ControlResumeEntries{{{"a", huge, false}, {"b", huge, false}}, true}}).error(),
            "The receiver checkpoint byte total overflowed");
}

}  // namespace
}  // namespace roro::transfer
