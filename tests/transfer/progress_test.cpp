/*
 * Checks how a ProgressReporter turns counted bytes into delta events. The data path calls
 * count_moved, and each tick takes the whole count and puts it on a copy of the last full report,
 * or returns nothing when the count is zero. A new full report replaces that copy, and finish
 * silences the reporter for good. Counting and ticking may happen on different threads without a
 * byte being lost or reported twice.
 */
#include "transfer/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace roro::transfer {
namespace {

using records::TransferProgress;

const TransferProgress kProgress{.job_id = "job-1", .direction = "Sent", .status = "Transferring",
                                 .source_name = "Photos", .peer_name = "Desk",
                                 .current_file = "a/b.jpg", .bytes_done = 10, .total_bytes = 99,
                                 .files_done = 1, .total_files = 3, .message = "Sending"};

TEST(ProgressReporterTicks, DeltasCopyTheLastFullReport) {
  TransferProgress first = kProgress;
  // If the 77 were kept, the first tick would show 1101 instead of 1000 + 24 = 1024.
  first.payload_delta = 77;  // a full report never carries a delta
  ProgressReporter reporter(first);
  EXPECT_EQ(reporter.tick(), std::nullopt) << "nothing counted";

  reporter.count_moved(1000);
  reporter.count_moved(24);
  auto delta = reporter.tick();
  ASSERT_TRUE(delta.has_value());
  TransferProgress expected = kProgress;
  // Only the delta differs: bytes_done stays at the 10 of the full report, because counting does
  // not move the totals.
  expected.payload_delta = 1024;
  EXPECT_EQ(*delta, expected);
  EXPECT_EQ(reporter.tick(), std::nullopt) << "the counter was taken";

  TransferProgress next = kProgress;
  next.current_file = "c.jpg";
  next.payload_delta = 5;
  EXPECT_EQ(reporter.report(next).payload_delta, 0u);
  reporter.count_moved(7);
  delta = reporter.tick();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->current_file, "c.jpg");
  EXPECT_EQ(delta->payload_delta, 7u);
}

// A change of status is reported once with delta 0; bytes moved after it tick as "Transferring".
TEST(ProgressReporterTicks, DeltasAfterAChangeOfStatusCarryTheDataMovingStatus) {
  ProgressReporter reporter(kProgress);
  // One reporter goes through all three, so each report also has to replace the text left by the
  // one before.
  for (const char* status : {"Checking", "Paused", "Cancelled"}) {
    SCOPED_TRACE(status);
    TransferProgress change = kProgress;
    change.status = status;
    change.message = "Re-reading";
    change.payload_delta = 9;
    TransferProgress reported = reporter.report(change);
    EXPECT_EQ(reported.status, status);
    EXPECT_EQ(reported.payload_delta, 0u);
    reporter.count_moved(64);
    auto delta = reporter.tick();
    ASSERT_TRUE(delta.has_value());
    TransferProgress expected = change;
    expected.status = "Transferring";
    expected.payload_delta = 64;
    EXPECT_EQ(*delta, expected);
  }
}

TEST(ProgressReporterTicks, NothingAfterTheJobFinished) {
  ProgressReporter reporter(kProgress);
  reporter.count_moved(512);
  // Finishing discards the 512 bytes still pending, so whoever needs them reported must tick
  // first.
  reporter.finish();
  EXPECT_EQ(reporter.tick(), std::nullopt);
  reporter.count_moved(512);
  EXPECT_EQ(reporter.tick(), std::nullopt);
}

TEST(ProgressReporterTicks, EveryCountedByteLandsInExactlyOneDelta) {
  ProgressReporter reporter(kProgress);
  constexpr int kThreads = 4;
  constexpr int kChunks = 20'000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> data_paths;
  for (int t = 0; t < kThreads; ++t) {
    data_paths.emplace_back([&] {
      for (int i = 0; i < kChunks; ++i) reporter.count_moved(3);
      running.fetch_sub(1);
    });
  }
  std::uint64_t seen = 0;
  // Ticks race with the counting threads on purpose. Were the count read and cleared in two steps,
  // bytes added in between would vanish and the sum would fall short of 3 * 4 * 20000 = 240000.
  while (running.load() > 0) {
    if (auto delta = reporter.tick()) seen += delta->payload_delta;
  }
  for (auto& t : data_paths) t.join();
  // Picks up what was counted after the loop's last tick; after the joins nothing more can arrive.
  if (auto delta = reporter.tick()) seen += delta->payload_delta;
  EXPECT_EQ(seen, std::uint64_t{3} * kThreads * kChunks);
}

}  // namespace
}  // namespace roro::transfer
