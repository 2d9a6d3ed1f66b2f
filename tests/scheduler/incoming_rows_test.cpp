/*
 * Follows the row that a receiving device keeps for one transfer, from the notice that announces
 * it through start, pause, finish or cancel. The calls under test change the state of one device,
 * and the tests compare the rows in memory, the saved state and the announced events. Together
 * they fix which changes a row accepts: one that has ended keeps its ending, and a refused notice
 * or start adds no row.
 */
#include "scheduler/incoming_rows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "scheduler/peer_bounds.hpp"
#include "scheduler_fixture.hpp"

namespace incoming_rows_test {

using namespace scheduler_test;
using namespace roro::scheduler;
using roro::records::ScheduleNotice;
using roro::records::TransferStart;

// The receiving device, paired with a laptop that sends to it.
class IncomingRows : public ::testing::Test {
 protected:
  IncomingRows() {
    laptop.id = "laptop";
    laptop.display_name = "Laptop";
    desk.change([&](PersistedState &lists) { lists.peers = {laptop}; });
    // A notice that is accepted as it stands, made a minute before kStart and due ten minutes
    // after it. Tests alter single fields, so that a refusal has one cause.
    notice.id = "incoming-1";
    notice.source_name = "Photos";
    notice.file_count = 3;
    notice.total_bytes = 3000;
    notice.due_at = kStart + 600;
    notice.created_at = kStart - 60;
    notice.status = "Scheduled";
    notice.detail = "Ready to run at the scheduled time";
  }
  // Returns a fresh copy on each call. A row copied out earlier does not follow later changes, and
  // a reference into the result must not outlive its statement.
  std::vector<ScheduledTransfer> rows() { return desk.snapshot().schedules; }
  std::vector<std::string> events() { return desk.events->names(); }
  roro::Status file(const ScheduleNotice &n) { return apply_incoming_schedule_notice(*desk.state, sink, laptop, n); }

  roro::runtime::TestClock clock;
  Device desk{"Desk", clock};
  // Refers into desk, so it has to be declared after it.
  RecordingEvents &sink = *desk.events;
  PairedDevice laptop;
  ScheduleNotice notice;
};

TEST_F(IncomingRows, ANoticeFilesAnUpcomingRowAndLaterNoticesRefreshIt) {
  ASSERT_TRUE(file(notice).ok());
  ASSERT_EQ(rows().size(), 1u);
  auto row = rows()[0];
  EXPECT_EQ(row.id, "incoming-1");
  EXPECT_EQ(row.direction, "Incoming");
  EXPECT_EQ(row.kind, "Scheduled");
  EXPECT_EQ(row.status, "Scheduled");
  EXPECT_EQ(row.detail, "Upcoming transfer from Laptop");
  EXPECT_EQ(row.peer_id, "laptop");
  EXPECT_EQ(row.destination, (desk.folder.path() / "Received").string()) << "no destination id: the default folder";
  EXPECT_EQ(row.destination_name, "Default receive folder");
  EXPECT_EQ(row.remote_destination_id, std::nullopt);
  EXPECT_EQ(row.next_attempt_at, notice.due_at);
  EXPECT_EQ(row.attempts, 0u);
  EXPECT_EQ(row_of(desk.saved(), "incoming-1")->status, "Scheduled");
  EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});

  // A running row takes the new totals and times but keeps receiving.
  desk.change([](PersistedState &lists) {
    lists.schedules[0].status = "Running";
    lists.schedules[0].detail = "Receiving now from Laptop";
  });
  notice.total_bytes = 5000;
  // The due time moves from kStart + 600 to kStart + 900. The row's due_at follows, but
  // next_attempt_at keeps the 600 from the first notice.
  notice.due_at = kStart + 900;
  ASSERT_TRUE(file(notice).ok());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].total_bytes, 5000u);
  EXPECT_EQ(rows()[0].due_at, kStart + 900);
  EXPECT_EQ(rows()[0].next_attempt_at, kStart + 600) << "the hold stays";
  EXPECT_EQ(rows()[0].status, "Running");
  EXPECT_EQ(rows()[0].detail, "Receiving now from Laptop");

  // A finished row stays finished, yet the notice is still saved and announced.
  desk.change([](PersistedState &lists) { lists.schedules[0].status = "Completed"; });
  // Drops the events so far, so that the check below sees only what this last notice announces.
  sink.clear();
  // A total that would be easy to spot had the finished row taken it; the row stays at 5000.
  notice.total_bytes = 1;
  ASSERT_TRUE(file(notice).ok());
  EXPECT_EQ(rows()[0].total_bytes, 5000u);
  EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});
}

TEST_F(IncomingRows, ANoticeForACancelledTransferChangesNothingButSucceeds) {
  // The key holds the notice's id as it stands, since at this level ids are used unscoped.
  desk.change([](PersistedState &lists) { lists.incoming_cancellations.insert({"laptop", "incoming-1"}); });
  ASSERT_TRUE(file(notice).ok());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(events().empty());
}

// A device that may not send here never shows as an upcoming transfer.
TEST_F(IncomingRows, NoticesFromADeviceThatMayNotSendHereMakeNoRow) {
  struct Case {
    const char *name;
    std::function<void(PersistedState &)> setup;
  };
  const Case cases[] = {
      {"send-only connection",
       [](PersistedState &lists) { lists.peers[0].connection_mode = roro::records::ConnectionMode::send_only; }},
      {"NAS receiver", [](PersistedState &lists) { lists.nas_receiver_ids.insert("laptop"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are reset before each setup, so a case cannot be refused because of the one
    // before it.
    desk.change([&](PersistedState &lists) {
      lists.peers = {laptop};
      lists.nas_receiver_ids.clear();
      c.setup(lists);
    });
    // The laptop passed in is the fixture's own copy, which the setups leave alone. The refusal
    // therefore comes from the stored lists, not from the argument.
    auto refused = file(notice);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The recipient configured this connection for sending only");
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(events().empty());
  }
  // Once it may send again, its notice is filed.
  desk.change([&](PersistedState &lists) {
    lists.peers = {laptop};
    lists.nas_receiver_ids.clear();
  });
  // The same notice passes now, so earlier refusals leave nothing behind that blocks the device.
  ASSERT_TRUE(file(notice).ok());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(IncomingRows, ADestinationThatCannotBeResolvedMakesNoRow) {
  notice.destination_id = "forgotten";
  auto refused = file(notice);
  ASSERT_FALSE(refused.ok());
  // Only the opening is compared; the text after it explains the particular problem.
  EXPECT_TRUE(refused.error().starts_with("Pre-transfer checks need attention: ")) << refused.error();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(IncomingRows, TheReceiveMovesItsRowFromStartToCancelled) {
  TransferStart start;
  start.job_id = "incoming-2";
  start.source_name = "Notes";
  start.total_files = 3;
  start.total_bytes = 4000;
  // This makes the row's kind Queued instead of Scheduled. No notice came before, so its due,
  // created and next attempt times are all the moment of the start.
  start.scheduled = false;
  ASSERT_TRUE(start_incoming_schedule(*desk.state, sink, "incoming-2", start, laptop).ok());
  auto row = rows().at(0);
  EXPECT_EQ(row.kind, "Queued");
  EXPECT_EQ(row.status, "Running");
  EXPECT_EQ(row.detail, "Receiving now from Laptop");
  EXPECT_EQ(row.attempts, 1u);
  EXPECT_EQ(row.due_at, kStart);
  EXPECT_EQ(row.created_at, kStart);
  EXPECT_EQ(row.next_attempt_at, kStart);
  // Starting a row that is already Running is accepted and reuses it, so a receive can begin again
  // under the same id.
  ASSERT_TRUE(start_incoming_schedule(*desk.state, sink, "incoming-2", start, laptop).ok());
  EXPECT_EQ(rows().at(0).attempts, 2u) << "each start counts";

  // 5000 bytes are more than the total of 4000, so the stored count stops at 4000. The text uses
  // the number as given: 5000 / 1024 is 4.88, shown as 4.9 KB.
  ASSERT_TRUE(pause_incoming_schedule(*desk.state, sink, "incoming-2", 5000, 2, "Laptop").ok());
  EXPECT_EQ(rows()[0].status, "Waiting");
  EXPECT_EQ(rows()[0].transferred_bytes, 4000u) << "limited to the totals";
  EXPECT_EQ(rows()[0].detail, "Paused safely at 4.9 KB. Waiting for Laptop to reconnect.") << "the size given";

  ASSERT_TRUE(cancel_incoming_schedule(*desk.state, sink, "incoming-2", 2048, 2).ok());
  EXPECT_EQ(rows()[0].status, "Cancelled");
  EXPECT_EQ(rows()[0].detail, "Sender cancelled after 2.0 KB and 2 verified files");
  EXPECT_EQ(rows()[0].finished_at, kStart);
  // Two starts, one pause and one cancel, each announced once.
  EXPECT_EQ(events().size(), 4u);

  sink.clear();
  // Once cancelled, the row refuses to finish or start with an error, but a late pause succeeds
  // and does nothing.
  auto finish = finish_incoming_schedule(*desk.state, sink, "incoming-2", "/srv/in");
  ASSERT_FALSE(finish.ok());
  EXPECT_EQ(finish.error(), "Transfer cancelled by sender");
  auto again = start_incoming_schedule(*desk.state, sink, "incoming-2", start, laptop);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Transfer cancelled by sender");
  ASSERT_TRUE(pause_incoming_schedule(*desk.state, sink, "incoming-2", 1, 1, "Laptop").ok());
  EXPECT_EQ(rows()[0].status, "Cancelled");
  EXPECT_TRUE(events().empty()) << "a finished row is neither saved nor announced";
}

TEST_F(IncomingRows, AFinishedReceiveCompletesItsRow) {
  ASSERT_TRUE(file(notice).ok());
  // The row goes straight from Scheduled to Completed; no start is needed in between.
  ASSERT_TRUE(finish_incoming_schedule(*desk.state, sink, "incoming-1", "/srv/in/Photos").ok());
  // Kept in a variable because row_of returns a pointer, which is read below and must not outlive
  // the state it was found in.
  const auto saved = desk.saved();
  auto row = row_of(saved, "incoming-1");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->status, "Completed");
  EXPECT_EQ(row->detail, "Received and verified · Saved to /srv/in/Photos");
  EXPECT_EQ(row->destination, "/srv/in/Photos");
  // No progress was ever reported, so these figures come from the totals in the notice: 3000 bytes
  // and 3 files.
  EXPECT_EQ(row->transferred_bytes, 3000u);
  EXPECT_EQ(row->transferred_files, 3u);
  EXPECT_EQ(row->finished_at, kStart);
}

// One paired device cannot make this device keep texts or rows without end.
TEST_F(IncomingRows, OversizedTextsAreRefusedAndChangeNothing) {
  const std::string long_text(kPeerTextLimit + 1, 'n');
  struct Case {
    const char *what;
    // Each function puts the long text into both the notice and the start, so one case checks both
    // ways in.
    std::function<void(ScheduleNotice &, TransferStart &)> spoil;
  };
  const Case cases[] = {
      {"source name", [&](ScheduleNotice &n, TransferStart &s) { n.source_name = s.source_name = long_text; }},
      {"destination id", [&](ScheduleNotice &n, TransferStart &s) { n.destination_id = s.destination_id = long_text; }},
      {"destination path",
       [&](ScheduleNotice &n, TransferStart &s) { n.destination_path = s.destination_path = long_text; }},
  };
  for (const auto &c : cases) {
    // Fresh copies in every round keep the field spoiled by one case from causing the refusal in
    // the next.
    ScheduleNotice spoiled = notice;
    TransferStart start;
    start.job_id = "incoming-2";
    start.source_name = "Notes";
    c.spoil(spoiled, start);
    auto filed = file(spoiled);
    ASSERT_FALSE(filed.ok()) << c.what;
    EXPECT_EQ(filed.error(), kPeerTextTooLong) << c.what;
    auto started = start_incoming_schedule(*desk.state, sink, "incoming-2", start, laptop);
    ASSERT_FALSE(started.ok()) << c.what;
    EXPECT_EQ(started.error(), kPeerTextTooLong) << c.what;
  }
  EXPECT_TRUE(rows().empty());
  // Exactly one character shorter than long_text, which pins the limit as inclusive.
  notice.source_name = std::string(kPeerTextLimit, 'n');
  EXPECT_TRUE(file(notice).ok()) << "the limit itself is accepted";
}

}  // namespace incoming_rows_test
