/*
 * Checks how the receiving end collects a rename list or a file manifest that arrives in batches.
 * Each intake takes one message at a time and answers whether the list is done, or gives an error;
 * the collected list is then moved out of it. Limits apply to the size of a batch, to the total
 * number of elements and to the counted bytes, and a rename list must also match the total
 * announced when its intake was opened.
 */
#include "transfer/protocol/list_intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roro::transfer {
namespace {

using records::ControlPreflightEntries;
using records::ControlRenameEntries;
using records::DestinationRename;
using records::TransferControl;
using records::TransferEntry;

constexpr const char* kBatchLimit =
    "Pre-transfer checks need attention: A destination-safe rename batch exceeded the protocol "
    "limit. Saved progress is safe. If this repeats, update both devices to the same latest "
    "version before retrying.";
constexpr const char* kExceeded = "Destination-safe rename details exceed the announced protocol limits";
constexpr const char* kMismatch = "Destination-safe rename count does not match the announced total";
constexpr const char* kManifestLimit =
    "Pre-transfer checks need attention: Selection exceeds the safety manifest limit; send it in "
    "smaller jobs";

std::vector<DestinationRename> renames(std::size_t n) { return std::vector<DestinationRename>(n, {"a:b", "a_b"}); }

// Feeds the messages in order; the outcome of the last one taken: "done", "more" or the error.
std::string rename_outcome(std::uint64_t announced, std::vector<TransferControl> messages) {
  // An announced count that is too high fails here, before any message is looked at.
  auto intake = RenameIntake::open(announced);
  if (!intake) return intake.error();
  std::string outcome = "nothing";
  for (auto& message : messages) {
    auto taken = intake->take(std::move(message));
    // The first error ends the feed, so later messages in a case would not be read.
    if (!taken) return taken.error();
    outcome = *taken ? "done" : "more";
  }
  return outcome;
}

// A last batch of one rename whose texts count `counted` bytes with the overhead, built without
// copying the texts.
TransferControl one_long_rename(std::uint64_t counted) {
  // The counted size is the source, one byte of destination and the fixed overhead, so the source
  // gets what is left. `counted` must be greater than the overhead, or the subtraction wraps.
  ControlRenameEntries batch{{}, true};
  batch.renames.push_back({std::string(counted - kListEntryOverhead - 1, 's'), "d"});
  return {std::move(batch)};
}

TEST(RenameIntake, CountsBatchesAndBudget) {
  struct Case {
    const char* name;
    std::uint64_t announced;
    std::vector<TransferControl> messages;
    std::string outcome;
  };
  // The done flag decides when totals are compared: 2 of 3 renames is "more" without it and a
  // mismatch with it. Going over is refused as soon as it happens, as with 2 + 2 against 3. A
  // batch of 257 breaks the batch limit although 300 were announced, and an announced total of 0
  // still needs one empty batch to finish.
  const Case cases[] = {
      {"nothing announced, one empty batch", 0, {{ControlRenameEntries{{}, true}}}, "done"},
      {"nothing announced, renames sent", 0, {{ControlRenameEntries{renames(1), true}}}, kExceeded},
      {"two batches", 300, {{ControlRenameEntries{renames(256), false}}, {ControlRenameEntries{renames(44), true}}}, "done"},
      {"a batch of 257", 300, {{ControlRenameEntries{renames(257), false}}}, kBatchLimit},
      {"more than announced", 3, {{ControlRenameEntries{renames(2), false}}, {ControlRenameEntries{renames(2), true}}}, kExceeded},
      {"fewer than announced", 3, {{ControlRenameEntries{renames(2), true}}}, kMismatch},
      {"not done yet", 3, {{ControlRenameEntries{renames(2), false}}}, "more"},
      {"cancelled", 3, {{records::ControlCancel{}}}, "Transfer cancelled by sender"},
      {"something else", 3, {{ControlPreflightEntries{}}}, "Expected destination-safe rename details"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rename_outcome(c.announced, c.messages), c.outcome) << c.name;
  }
}

TEST(RenameIntake, CountedBytesUpTo64MiB) {
  auto at = RenameIntake::open(1);
  ASSERT_TRUE(at.ok());
  // Exactly the limit is taken and one counted byte more is refused, although the single rename
  // matches the announced count both times.
  EXPECT_TRUE(at->take(one_long_rename(kMaxRenameBytes)).value());
  auto over = RenameIntake::open(1);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->take(one_long_rename(kMaxRenameBytes + 1)).error(), kExceeded);
}

TEST(RenameIntake, AnnouncedCountIsCheckedAndNotTrustedForMemory) {
  // A hostile offer reads (the count is only a number) and is refused before any batch.
  auto offer = records::deserialize_transfer_control(
      R"({"type":"Start","data":{"job_id":"j","source_name":"s","total_files":1,"total_bytes":1,)"
      R"("rename_count":18446744073709551615}})");
  ASSERT_TRUE(offer.ok()) << offer.error();
  // The count in the offer is the largest 64-bit value, so the limit has to be checked before it
  // is used to reserve memory.
  EXPECT_EQ(RenameIntake::open(std::get<records::TransferStart>(offer->value).rename_count).error(),
            "Destination-safe rename count exceeds the protocol limit");

  EXPECT_EQ(RenameIntake::open(1'000'001).error(), "Destination-safe rename count exceeds the protocol limit");
  auto most = RenameIntake::open(1'000'000);
  ASSERT_TRUE(most.ok());
  // No batch has been taken, so the capacity shows what opening reserved: a fixed amount for a
  // million announced renames, but only 3 when 3 are announced.
  EXPECT_EQ(std::move(*most).take_list().capacity(), kInitialRenameReserve);
  auto few = RenameIntake::open(3);
  ASSERT_TRUE(few.ok());
  EXPECT_EQ(std::move(*few).take_list().capacity(), 3u);
}

TEST(RenameIntake, KeepsTheListInOrder) {
  auto intake = RenameIntake::open(3);
  ASSERT_TRUE(intake.ok());
  // The answer is false until the batch marked done, and each batch is appended behind the earlier
  // ones.
  ASSERT_FALSE(intake->take({ControlRenameEntries{{{"a", "1"}, {"b", "2"}}, false}}).value());
  ASSERT_TRUE(intake->take({ControlRenameEntries{{{"c", "3"}}, true}}).value());
  EXPECT_EQ(std::move(*intake).take_list(), (std::vector<DestinationRename>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

// All entries share one path, so tests using this rely on the intake taking repeated paths.
ControlPreflightEntries entries(std::size_t n, bool done) {
  return {std::vector<TransferEntry>(n, {"p", 1, false}), done};
}

TEST(ManifestIntake, RefusesAndKeeps) {
  ManifestIntake intake;
  // A manifest has no announced total, so only the done flag ends it: 256 entries are not the end,
  // and one more with the flag is.
  EXPECT_FALSE(intake.take({entries(256, false)}).value());
  EXPECT_TRUE(intake.take({ControlPreflightEntries{{{"last", 2, false}}, true}}).value());
  EXPECT_EQ(intake.received(), 257u);
  auto manifest = std::move(intake).take_manifest();
  EXPECT_EQ(manifest.back(), (TransferEntry{"last", 2, false}));

  struct Case {
    TransferControl message;
    const char* error;
  };
  // A batch of 257 gets the same text as a manifest that is too large in total. A cancel is
  // reported as such and not as an unexpected message, while even a keep-alive is refused here.
  const Case cases[] = {
      {{entries(257, false)}, kManifestLimit},
      {{records::ControlCancel{}}, "Transfer cancelled by sender"},
      {{records::ControlRenameEntries{}}, "Pre-transfer checks need attention: Expected a pre-transfer file manifest"},
      {{records::ControlKeepAlive{}}, "Pre-transfer checks need attention: Expected a pre-transfer file manifest"},
  };
  for (const auto& c : cases) {
    // A new intake for each case keeps earlier entries and errors from affecting the result.
    ManifestIntake fresh;
    EXPECT_EQ(fresh.take(c.message).error(), c.error);
  }
}

TEST(ManifestIntake, AMillionEntriesAndOneMore) {
  ManifestIntake intake;
  const TransferControl full{entries(256, false)};
  // 3,906 batches of 256 make 999,936 entries, and the 64 below bring the total to exactly
  // 1,000,000. The message is const, so each call works on a copy.
  for (int i = 0; i < 3906; ++i) ASSERT_TRUE(intake.take(full).ok());
  ASSERT_TRUE(intake.take({entries(64, false)}).ok());
  EXPECT_EQ(intake.received(), 1'000'000u);
  // The batch itself is small and marked done; the running total alone makes it fail.
  EXPECT_EQ(intake.take({entries(1, true)}).error(), kManifestLimit);
}

// A batch holding one entry of `path_bytes` bytes, built without copying the path.
TransferControl one_long_entry(std::size_t path_bytes) {
  ControlPreflightEntries batch{{}, false};
  batch.entries.push_back({std::string(path_bytes, 'x'), 1, false});
  return {std::move(batch)};
}

TEST(ManifestIntake, PathBytesUpTo256MiB) {
  // Two entries are charged one overhead each, and "p" adds one byte, so this path length brings
  // the sum to the limit exactly.
  const std::size_t at_limit = kMaxManifestBytes - 2 * kListEntryOverhead - 1;  // with "p" below
  {
    // Each block destroys its intake at the end, so the two very long paths are not held in memory
    // together.
    ManifestIntake intake;
    ASSERT_TRUE(intake.take(one_long_entry(at_limit)).ok());
    EXPECT_TRUE(intake.take({ControlPreflightEntries{{{"p", 1, false}}, true}}).value());
  }
  {
    ManifestIntake intake;
    // One byte more still fits while this entry is alone; the short second entry pushes the sum
    // past the limit.
    ASSERT_TRUE(intake.take(one_long_entry(at_limit + 1)).ok());
    EXPECT_EQ(intake.take({ControlPreflightEntries{{{"p", 1, false}}, true}}).error(), kManifestLimit);
  }
}

}  // namespace
}  // namespace roro::transfer
