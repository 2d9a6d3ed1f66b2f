/*
 * Checks how renames, manifest entries and resume entries are cut into control messages that each
 * fit one frame. Two helpers build elements of an exact JSON length, so the tests can sit on a
 * limit and one byte past it. A builder returns either the whole list of batches or one error, and
 * only the last batch carries the done flag, even when the list is empty.
 */
#include "transfer/protocol/batches.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transfer/protocol/transfer_codec.hpp"

namespace roro::transfer {
namespace {

using records::DestinationRename;
using records::TransferEntry;

// A rename whose compact JSON object is exactly `bytes` long.
DestinationRename rename_of_size(std::size_t bytes) {
  // The empty rename measures the JSON around the texts. The "s" adds one byte and each 'd'
  // another, as neither needs escaping. `bytes` must be at least frame + 1, or the unsigned
  // subtraction wraps.
  const std::size_t frame = records::compact_json(DestinationRename{"", ""}).size();
  return {"s", std::string(bytes - frame - 1, 'd')};
}

// A manifest entry whose compact JSON object is exactly `bytes` long.
TransferEntry entry_of_size(std::size_t bytes) {
  // Size 0 and false are the same here and in the result, so only the path changes the length.
  const std::size_t frame = records::compact_json(TransferEntry{"", 0, false}).size();
  return {std::string(bytes - frame, 'p'), 0, false};
}

std::vector<std::size_t> sizes_of(const std::vector<records::ControlRenameEntries>& batches) {
  std::vector<std::size_t> sizes;
  for (const auto& batch : batches) sizes.push_back(batch.renames.size());
  return sizes;
}

TEST(Batches, RenameCountsAndBudgets) {
  struct Case {
    const char* name;
    std::vector<DestinationRename> renames;
    std::vector<std::size_t> batch_sizes;
  };
  // A batch closes on whichever limit comes first: 257 short renames split at the count of 256,
  // while 191-byte ones split at 255, since 256 of them (48,896 bytes before separators) no longer
  // fit. The short renames around the long one cannot share a batch because order is kept.
  const Case cases[] = {
      {"none", {}, {0}},
      {"256 short", std::vector<DestinationRename>(256, {"a:b", "a_b"}), {256}},
      {"257 short", std::vector<DestinationRename>(257, {"a:b", "a_b"}), {256, 1}},
      {"191-byte renames fill 255 per batch", std::vector<DestinationRename>(256, rename_of_size(191)), {255, 1}},
      {"one at the element limit travels alone",
       {{"a", "b"}, rename_of_size(kBatchMaxElementBytes), {"c", "d"}}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto batches = build_rename_batches(c.renames);
    ASSERT_TRUE(batches.ok()) << c.name;
    EXPECT_EQ(sizes_of(*batches), c.batch_sizes) << c.name;
    for (std::size_t i = 0; i < batches->size(); ++i) {
      EXPECT_EQ((*batches)[i].done, i + 1 == batches->size()) << c.name << " batch " << i;
    }
  }
  ASSERT_EQ(records::compact_json(rename_of_size(191)).size(), 191u);
}

TEST(Batches, AnElementOverTheLimitRefusesTheWholeList) {
  EXPECT_EQ(build_rename_batches({{"a", "b"}, rename_of_size(kBatchMaxElementBytes + 1)}).error(),
            "Pre-transfer checks need attention: A destination-safe rename is too long");
  EXPECT_EQ(build_preflight_batches({entry_of_size(kBatchMaxElementBytes + 1)}).error(),
            "Pre-transfer checks need attention: A source path is too long");
  EXPECT_EQ(build_resume_batches({entry_of_size(kBatchMaxElementBytes + 1)}).error(),
            "Checkpoint path is too long for the transfer protocol");
  auto alone = build_preflight_batches({entry_of_size(kBatchMaxElementBytes)});
  ASSERT_TRUE(alone.ok());
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_LE(encode_control_message({(*alone)[0]}).size(), kBatchByteBudget);
}

TEST(Batches, ManifestOf300GoesAs256And44) {
  std::vector<TransferEntry> manifest;
  for (int i = 0; i < 300; ++i) manifest.push_back({"f" + std::to_string(i), 1, false});
  auto batches = build_preflight_batches(manifest);
  ASSERT_TRUE(batches.ok());
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ((*batches)[0].entries.size(), 256u);
  EXPECT_FALSE((*batches)[0].done);
  EXPECT_EQ((*batches)[1].entries.size(), 44u);
  EXPECT_TRUE((*batches)[1].done);
  EXPECT_EQ((*batches)[1].entries.front().path, "f256");

  // An empty list still gives one batch marked done, so the peer is told that the list has ended.
  auto empty = build_resume_batches({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (std::vector<records::ControlResumeEntries>{{{}, true}}));
}

// Whatever the lengths, every batch fits its frame budget and the batches give back the list.
TEST(Batches, EveryBatchFitsItsFrameAndKeepsTheOrder) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> length(0, 20'000);
  std::vector<TransferEntry> manifest;
  for (int i = 0; i < 600; ++i) {
    // Every third path gets a random length up to 20,000, the others fewer than 50 x's. The index
    // at the end keeps paths distinct, so a swapped pair fails the final comparison.
    manifest.push_back({std::string(i % 3 == 0 ? length(random) : i % 50, 'x') + std::to_string(i),
                        static_cast<std::uint64_t>(i), i % 7 == 0});
  }
  auto batches = build_preflight_batches(manifest);
  ASSERT_TRUE(batches.ok());
  std::vector<TransferEntry> joined;
  for (const auto& batch : *batches) {
    EXPECT_LE(batch.entries.size(), kBatchMaxElements);
    EXPECT_LE(encode_control_message({batch}).size(), kBatchByteBudget);
    joined.insert(joined.end(), batch.entries.begin(), batch.entries.end());
  }
  EXPECT_EQ(joined, manifest);
}

}  // namespace
}  // namespace roro::transfer
