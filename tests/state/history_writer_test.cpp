/*
 * Checks how transfer records enter a plain vector that keeps the newest at the front and holds at
 * most 500. One insert function first looks for a held received record of the same job and peer
 * and refuses a repeat; the other inserts without that check. Each test builds its own vector, so
 * nothing passes between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/history_writer.hpp"

namespace {

using roro::records::TransferRecord;
using namespace roro::state;

TransferRecord record_of(std::string job, std::string direction, std::string peer) {
  TransferRecord record;
  record.job_id = std::move(job);
  record.direction = std::move(direction);
  record.peer_name = std::move(peer);
  return record;
}

TEST(HistoryWindow, NewestFirstAtMost500AndOneReceivedRecordPerJobAndPeer) {
  std::vector<roro::records::TransferRecord> history;
  for (int i = 0; i < 501; ++i) {
    roro::records::TransferRecord record;
    record.job_id = "job-" + std::to_string(i);
    record.direction = "Received";
    record.peer_name = "Laptop";
    // 501 inserts into a window of 500 push out the first one: job-500 ends at the front, job-0 is
    // gone and job-1 is last.
    insert_received_record_once(history, record);
  }
  ASSERT_EQ(history.size(), 500u);
  EXPECT_EQ(history.front().job_id, "job-500");
  EXPECT_EQ(history.back().job_id, "job-1");

  // Index 3 holds job-497, so the repeat has to be found behind the front record, and its changed
  // detail does not make it a new one.
  roro::records::TransferRecord again = history[3];
  again.detail = "second attempt";
  insert_received_record_once(history, again);
  EXPECT_EQ(history.front().job_id, "job-500") << "a repeated received record is dropped";
  again.peer_name = "Other laptop";
  insert_received_record_once(history, again);
  EXPECT_EQ(history.front().peer_name, "Other laptop");
}

TEST(HistoryWindow, OnlyAHeldReceivedRecordOfTheSameJobAndPeerStopsAnother) {
  struct Case {
    const char *name;
    TransferRecord held;
    bool added;
  };
  const TransferRecord offered = record_of("incoming-a-job", "Received", "Laptop");
  const Case cases[] = {
      {"same job, received, same peer", record_of("incoming-a-job", "Received", "Laptop"), false},
      {"held record of another outcome still counts", [] {
         TransferRecord held = record_of("incoming-a-job", "Received", "Laptop");
         held.outcome = "Completed";
         return held;
       }(), false},
      {"held record was sent, not received", record_of("incoming-a-job", "Sent", "Laptop"), true},
      {"direction compares exactly", record_of("incoming-a-job", "received", "Laptop"), true},
      {"another peer name", record_of("incoming-a-job", "Received", "laptop"), true},
      {"another job", record_of("incoming-a-job-2", "Received", "Laptop"), true},
  };
  for (const auto &item : cases) {
    // The held record sits second, behind an unrelated one. The list grows from 2 to 3 on an add
    // and stays at 2 on a refusal.
    std::vector<TransferRecord> history = {record_of("older", "Local", "Disk"), item.held};
    EXPECT_EQ(insert_received_record_once(history, offered), item.added) << item.name;
    EXPECT_EQ(history.size(), item.added ? 3u : 2u) << item.name;
    if (item.added) {
      EXPECT_EQ(history.front(), offered) << item.name;
    }
  }
}

TEST(HistoryWindow, ThePlainWriterNeverDropsTheNewRecord) {
  // The held records already match the new one in job, direction and peer, so a repeat check would
  // refuse it. Renaming the last one makes its loss visible.
  std::vector<TransferRecord> history(500, record_of("job", "Received", "Laptop"));
  history.back().job_id = "oldest";
  insert_history_record(history, record_of("job", "Received", "Laptop"));
  ASSERT_EQ(history.size(), 500u);
  EXPECT_NE(history.back().job_id, "oldest") << "the oldest fell off to make room";
}

}  // namespace
