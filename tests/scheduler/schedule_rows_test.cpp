/*
 * Checks how a stored schedule row moves through a run: it is picked when due, marked as running,
 * and then finished, blocked or put back to wait. The finishing functions receive the copy that
 * the runner took at the start, while progress may have been stored in the live row since, so many
 * checks ask which of the two a figure came from. A transition changes the row in memory, saves
 * it, writes history where the row has ended, and announces it last; a failed save stops the steps
 * after it. The clock is never advanced here, so the current time is kStart throughout.
 */
#include "scheduler/schedule_rows.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "scheduler_fixture.hpp"

namespace schedule_rows_test {

using namespace scheduler_test;
using namespace roro::scheduler;
using roro::records::SendResult;

// Rows come from outgoing_row and are stored directly, without a request or a scan of files. The
// device list has one enabled and one disabled entry, and a row can name an id outside it to stand
// for a forgotten device.
class ScheduleRows : public ::testing::Test {
 protected:
  ScheduleRows() {
    device.change([](PersistedState &lists) {
      PairedDevice desk;
      desk.id = "desk";
      desk.display_name = "Desk";
      // Copied from desk, so it differs in its id and in being disabled; the display name remains
      // "Desk".
      PairedDevice paused = desk;
      paused.id = "paused";
      paused.enabled = false;
      lists.peers = {desk, paused};
    });
  }
  void put(std::vector<ScheduledTransfer> rows) {
    device.change([&](PersistedState &lists) { lists.schedules = std::move(rows); });
  }
  ScheduledTransfer live(const std::string &id) { return *row_of(device.snapshot(), id); }
  std::vector<std::string> events() { return device.events->names(); }

  // Declared ahead of device, which is given the clock when it is built, and device ahead of sink,
  // which refers to the recorder inside it.
  roro::runtime::TestClock clock;
  Device device{"Laptop", clock};
  RecordingEvents &sink = *device.events;
};

// Waiting and Scheduled are the two states that may start. The text depends on whether the row has
// a device and whether bytes are already saved, with 1024 bytes to the KB: 2048 becomes 2.0 KB and
// 1536 becomes 1.5 KB.
TEST_F(ScheduleRows, MarkingRunningTakesOnlyReadyRowsAndSaysWhereTheyResumeFrom) {
  struct Case {
    const char *status;
    std::optional<std::string> peer;
    std::uint64_t saved;
    const char *outcome;  // the detail, or the refusal
  };
  const Case cases[] = {
      {"Waiting", "desk", 0, "Connecting securely; no files move until the recipient accepts"},
      {"Scheduled", "desk", 2048,
       "Reconnecting securely from 2.0 KB saved progress; waiting for recipient confirmation"},
      {"Waiting", std::nullopt, 0, "Transfer is in progress"},
      {"Scheduled", std::nullopt, 1536, "Resuming from 1.5 KB already copied"},
      {"Blocked", "desk", 0, "That schedule is no longer ready to run"},
      {"Running", std::nullopt, 0, "That schedule is no longer ready to run"},
      {"Completed", std::nullopt, 0, "That schedule is no longer ready to run"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.peer ? " network" : " local"));
    auto row = outgoing_row("row", c.status, c.peer);
    row.transferred_bytes = c.saved;
    row.attempts = 2;
    put({row});
    sink.clear();
    auto marked = mark_schedule_running(*device.state, sink, "row");
    // The outcome column holds the refusal or the new detail, and this phrase is what marks a
    // refusal. It has to stay in step with the table.
    const bool ready = std::string(c.outcome).find("no longer ready") == std::string::npos;
    ASSERT_EQ(marked.ok(), ready);
    if (ready) {
      EXPECT_EQ(live("row").status, "Running");
      EXPECT_EQ(live("row").detail, c.outcome);
      // An attempt is counted when the row is marked, so 2 becomes 3 before it is known how the
      // run will end.
      EXPECT_EQ(live("row").attempts, 3u);
      EXPECT_EQ(row_of(device.saved(), "row")->status, "Running") << "saved before it is announced";
      EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});
    } else {
      EXPECT_EQ(marked.error(), c.outcome);
      EXPECT_EQ(live("row"), row) << "a refused row is left as it was";
      EXPECT_TRUE(events().empty());
    }
  }
}

// Each finishing transition saves the row, then leaves one history record, then announces it.
TEST_F(ScheduleRows, FinishingTransitionsLeaveOneHistoryRecordEach) {
  // Its figures differ from those of the row, 4100 bytes against 1500 stored and 4000 planned, and
  // so does its job id. That makes it visible which source each history field was taken from; only
  // the completing case uses this result.
  SendResult result;
  result.job_id = "copy-job-7";
  result.completed = true;
  result.bytes_transferred = 4100;  // a changed source may report more than planned
  result.files_transferred = 4;
  result.reused = {1000, 1};
  result.message = "Copied and verified 4 files";

  struct Case {
    const char *name;
    std::optional<std::string> peer;
    std::function<roro::Status(const ScheduledTransfer &)> finish;
    const char *status;
    const char *detail;
    const char *job_id;
    std::uint64_t bytes, files;
    std::vector<std::string> events;
  };
  auto &state = *device.state;
  // A completed row reports the result's job id and figures, the other endings the row's own id
  // and its stored progress. Declining and cancelling extend the given text: in the cancelled one
  // 1500 / 1024 is shown as 1.5 KB and 4000 / 1024 as 3.9 KB. Declining is also the one ending
  // that sends a progress event, after the list event.
  const Case cases[] = {
      {"complete", std::nullopt, [&](const ScheduledTransfer &row) { return complete_schedule(state, sink, row, result); },
       "Completed", "Copied and verified 4 files", "copy-job-7", 4100, 4, {"schedules-changed"}},
      {"fail", "desk", [&](const ScheduledTransfer &row) { return fail_schedule(state, sink, row, "Disk full"); },
       "Failed", "Disk full", "row", 1500, 2, {"schedules-changed"}},
      {"decline", "desk",
       [&](const ScheduledTransfer &row) { return decline_schedule(state, sink, row, "The recipient declined this transfer"); },
       "Declined", "The recipient declined this transfer. No file payload was sent.", "row", 1500, 2,
       {"schedules-changed", "transfer-progress"}},
      {"cancel", "desk",
       [&](const ScheduledTransfer &row) {
         return record_schedule_cancelled(state, sink, row, "Cancelled while the transfer was running");
       },
       "Cancelled",
       "Cancelled while the transfer was running. Sent 1.5 KB of 3.9 KB and verified 2 of 4 files; completed files "
       "remain on the receiver.",
       "row", 1500, 2, {"schedules-changed"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // This copy has no knowledge of the 1500 bytes and 2 files stored below, just as a runner's
    // copy goes stale during a transfer. The finishing call gets the stale copy, so the expected
    // figures can come only from the live row.
    auto copy = outgoing_row("row", "Running", c.peer);
    put({copy});
    // The job stored its progress after the runner took its copy.
    device.change([](PersistedState &lists) {
      lists.schedules[0].transferred_bytes = 1500;
      lists.schedules[0].transferred_files = 2;
      lists.history.clear();
    });
    sink.clear();
    ASSERT_TRUE(c.finish(copy).ok());

    const auto saved = device.saved();
    const auto &row = *row_of(saved, "row");
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(row.finished_at, kStart);
    ASSERT_EQ(saved.history.size(), 1u);
    const auto &record = saved.history.front();
    EXPECT_EQ(record.job_id, c.job_id);
    EXPECT_EQ(record.outcome, c.status);
    EXPECT_EQ(record.detail, c.detail);
    EXPECT_EQ(record.bytes_transferred, c.bytes);
    EXPECT_EQ(record.files_transferred, c.files);
    // The plan stays at the row's 4000 bytes, even for the completed case that reports 4100
    // transferred.
    EXPECT_EQ(record.planned_bytes, 4000u);
    EXPECT_EQ(record.finished_at, kStart);
    // Without a device the record counts as a local copy and points to the destination folder.
    // With one it counts as sent and points to the source path.
    EXPECT_EQ(record.direction, c.peer ? "Sent" : "Local");
    EXPECT_EQ(record.local_path, c.peer ? "/home/me/Photos" : "/srv/backup");
    EXPECT_EQ(record.peer_name, c.peer ? "Desk" : "Backup");
    EXPECT_TRUE(record.scheduled);
    EXPECT_FALSE(record.record_id.empty());
    EXPECT_EQ(device.events->names(), c.events);
    const bool cancelled = std::string(c.status) == "Cancelled";
    EXPECT_EQ(device.state->cancellation_wakeup.wait_for(std::chrono::milliseconds(0)), cancelled)
        << "only a cancellation wakes the notices to the receiving device";
  }
}

TEST_F(ScheduleRows, CompletionStoresTheJobsFiguresAndTheDeclineEventCarriesTheClampedProgress) {
  SendResult result;
  result.job_id = "send-job";
  result.bytes_transferred = 5000;
  result.files_transferred = 5;
  result.reused = {300, 1};
  result.message = "Sent and verified";
  auto row = outgoing_row("row", "Running", "desk");
  row.kind = "Queued";
  put({row});
  // The 5000 bytes are stored as reported although the row planned 4000: completion does not cut
  // the result down to the plan.
  ASSERT_TRUE(complete_schedule(*device.state, sink, row, result).ok());
  const auto saved = device.saved();
  EXPECT_EQ(saved.schedules[0].transferred_bytes, 5000u);
  EXPECT_EQ(saved.schedules[0].reused, (roro::records::ReuseStats{300, 1}));
  EXPECT_EQ(saved.history[0].reused, (roro::records::ReuseStats{300, 1}));
  EXPECT_FALSE(saved.history[0].scheduled) << "a queued send is not a schedule";

  // The same variable is turned into a second row. The copy claims 9000 bytes and the stored row
  // 0, so an event showing anything but 0 would have used the copy.
  row.id = "declined";
  row.transferred_bytes = 9000;  // only the copy knows of progress: the live row has none
  row.transferred_files = 9;
  auto live_row = row;
  live_row.transferred_bytes = 0;
  live_row.transferred_files = 0;
  device.change([&](PersistedState &lists) { lists.schedules.push_back(live_row); });
  sink.clear();
  ASSERT_TRUE(decline_schedule(*device.state, sink, row, "No").ok());
  // Declining sends the list event first and the progress event second, so the last event sent is
  // the one with the payload.
  const auto progress = sink.sent().back().payload;
  EXPECT_EQ(progress["status"], "Declined");
  EXPECT_EQ(progress["direction"], "Sent");
  EXPECT_EQ(progress["currentFile"], "Declined by recipient");
  EXPECT_EQ(progress["message"], "No. No file payload was sent.");
  EXPECT_EQ(progress["bytesDone"], 0) << "the live row's saved progress counts, not the copy's";
  EXPECT_EQ(progress["payloadDelta"], 0);
}

// The two functions treat a finished row differently. Blocking leaves it alone but still succeeds,
// saves and announces, while putting it back to wait is refused with an error.
TEST_F(ScheduleRows, BlockingAndRetryingKeepFinishedRowsAsTheyAre) {
  put({outgoing_row("done", "Completed", "desk"), outgoing_row("open", "Running", "desk")});
  ASSERT_TRUE(block_schedule(*device.state, sink, "done", "Pre-transfer checks need attention: x", 1, 1).ok());
  EXPECT_EQ(live("done").status, "Completed");
  EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"}) << "still saved and announced";

  ASSERT_TRUE(block_schedule(*device.state, sink, "open", "Pre-transfer checks need attention: x", 9000, 9).ok());
  EXPECT_EQ(live("open").status, "Blocked");
  EXPECT_EQ(live("open").transferred_bytes, 9000u) << "not limited to the totals";

  ASSERT_TRUE(retry_schedule_later(*device.state, sink, "open", "Waiting to reconnect").ok());
  EXPECT_EQ(live("open").status, "Waiting");
  // The next attempt is set five seconds after the present, which keeps the row from being picked
  // again at once.
  EXPECT_EQ(live("open").next_attempt_at, kStart + 5);
  auto finished = retry_schedule_later(*device.state, sink, "done", "x");
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), "That schedule has already finished");

  sink.clear();
  // A row can vanish from the list while the runner still holds its copy. The copy is not put
  // back; the call fails and leaves no history and no event.
  auto missing = fail_schedule(*device.state, sink, outgoing_row("gone", "Running", "desk"), "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "That schedule no longer exists");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(device.snapshot().history.empty());
}

// History and event follow the save, so neither appears when it fails, but the new status stays in
// memory.
TEST_F(ScheduleRows, AFailedSaveKeepsTheChangeInMemoryWithoutHistoryOrEvent) {
  auto row = outgoing_row("row", "Running", "desk");
  put({row});
  device.break_saves();
  auto failed = fail_schedule(*device.state, sink, row, "Disk full");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(live("row").status, "Failed") << "the next save stores it";
  EXPECT_TRUE(device.snapshot().history.empty());
  EXPECT_TRUE(events().empty());

  // Reading helpers also meet the poisoned lock. The saved progress has no way to carry an error
  // and comes back as absent, while the search for the next row passes the lock's error on.
  poison(device.state->persisted);
  auto poisoned = mark_schedule_running(*device.state, sink, "row");
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "State lock poisoned");
  EXPECT_EQ(schedule_saved_progress(*device.state, "row"), std::nullopt);
  EXPECT_EQ(next_due_schedule(*device.state).error(), "State lock poisoned");
}

TEST_F(ScheduleRows, TheNextDueRowAndTheIdleWait) {
  // The search returns a result around an optional row. An error fails the test, whereas a
  // successful search without a row is a normal answer and becomes "none".
  auto chosen = [&]() -> std::string {
    auto next = next_due_schedule(*device.state);
    EXPECT_TRUE(next.ok());
    return next.ok() && *next ? (*next)->id : "none";
  };
  auto wait = [&] { return *scheduler_wait_duration(*device.state); };

  // With no row to wait for, the wait is 3600 seconds, which is the longest one seen in this test.
  put({});
  EXPECT_EQ(chosen(), "none");
  EXPECT_EQ(wait(), 3600);

  auto early = outgoing_row("early", "Waiting", std::nullopt);
  auto same = outgoing_row("same", "Scheduled", std::nullopt);
  auto earlier_later_in_list = outgoing_row("earlier", "Waiting", std::nullopt);
  earlier_later_in_list.due_at = kStart - 10;
  put({early, same});
  EXPECT_EQ(chosen(), "early") << "equal due times: the first in the list";
  put({early, same, earlier_later_in_list});
  EXPECT_EQ(chosen(), "earlier") << "the smaller due time wins wherever it stands";

  // A row must have reached both its due time and its next attempt. This one was due 100 seconds
  // ago but is held for another 40, so nothing is picked, and the wait is the smaller of 40 and
  // the other row's 90.
  auto held = outgoing_row("held", "Waiting", std::nullopt);
  held.due_at = kStart - 100;
  held.next_attempt_at = kStart + 40;
  auto future = outgoing_row("future", "Scheduled", std::nullopt);
  future.due_at = kStart + 90;
  future.next_attempt_at = kStart + 90;
  put({held, future});
  EXPECT_EQ(chosen(), "none");
  EXPECT_EQ(wait(), 40) << "until the hold passes";

  // A network row is chosen only while sharing is on, and never for a forgotten or paused device.
  auto network = outgoing_row("network", "Waiting", "desk");
  auto paused = outgoing_row("paused", "Waiting", "paused");
  auto forgotten = outgoing_row("forgotten", "Waiting", "gone");
  auto incoming = outgoing_row("incoming", "Waiting", "desk");
  incoming.direction = "Incoming";
  // The row that may run is placed last, so the three before it have to be passed over and do not
  // block it by standing first.
  put({paused, forgotten, incoming, network});
  EXPECT_EQ(chosen(), "none");
  EXPECT_EQ(wait(), 1) << "the runner looks again every second until sharing starts";
  device.state->presence.sharing.enable(60);
  EXPECT_EQ(chosen(), "network");
  // Sharing is on now, yet the wait returns to the full 3600. Rows of paused or forgotten devices
  // and incoming rows are left out of the wait as well as the choice; otherwise they would keep
  // the runner waking for nothing.
  put({paused, forgotten, incoming});
  EXPECT_EQ(chosen(), "none");
  EXPECT_EQ(wait(), 3600);
}

// After a restart no transfer can still be running, so Running rows go back to Waiting in both
// directions. A row with saved bytes names the amount, 3 * 1024 * 1024 being 3.0 MB, and a Blocked
// row is left for its checks.
TEST_F(ScheduleRows, RecoveryAndADeviceComingOnline) {
  auto running_in = outgoing_row("in", "Running", "desk");
  running_in.direction = "Incoming";
  auto resumable = outgoing_row("resumable", "Running", std::nullopt);
  resumable.transferred_bytes = 3 * 1024 * 1024;
  put({running_in, resumable, outgoing_row("blocked", "Blocked", "desk")});
  ASSERT_TRUE(recover_interrupted_schedules(*device.state, sink).ok());
  EXPECT_EQ(live("in").status, "Waiting");
  EXPECT_EQ(live("in").detail, "Rorozavari restarted; this transfer will reconnect automatically");
  EXPECT_EQ(live("resumable").detail, "Rorozavari restarted; 3.0 MB is saved and will resume automatically");
  EXPECT_EQ(live("blocked").status, "Blocked");
  EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});
  sink.clear();
  ASSERT_TRUE(recover_interrupted_schedules(*device.state, sink).ok());
  EXPECT_TRUE(events().empty()) << "nothing was running: no save, no event";

  // All three Waiting rows are held for five more seconds. When desk comes online the hold is
  // lifted for its two rows and stays for the other device. The new text is given to the queued
  // row alone, and the row that is still Scheduled keeps its status.
  auto queued = outgoing_row("queued", "Waiting", "desk");
  queued.kind = "Queued";
  queued.next_attempt_at = kStart + 5;
  auto scheduled = outgoing_row("scheduled", "Waiting", "desk");
  scheduled.next_attempt_at = kStart + 5;
  auto other = outgoing_row("other", "Waiting", "paused");
  other.next_attempt_at = kStart + 5;
  put({queued, scheduled, other, outgoing_row("not-yet", "Scheduled", "desk")});
  ASSERT_TRUE(mark_peer_online(*device.state, sink, "desk").ok());
  EXPECT_EQ(live("queued").detail, "Desk is online; transfer will start shortly");
  EXPECT_EQ(live("queued").next_attempt_at, kStart);
  EXPECT_EQ(live("scheduled").detail, "Ready to run at the scheduled time") << "a user schedule keeps its text";
  EXPECT_EQ(live("scheduled").next_attempt_at, kStart);
  EXPECT_EQ(live("other").next_attempt_at, kStart + 5);
  EXPECT_EQ(live("not-yet").status, "Scheduled");
}

TEST(ScheduleRecords, HistoryRecordAndNoticeOfARow) {
  auto row = outgoing_row("row", "Waiting", std::string("desk"));
  // Made different from the row's peer name, which is "Desk" in these rows, so the record shows
  // which of the two it uses.
  row.destination_name = "Desk (office)";
  row.paths.clear();
  row.remote_destination_id = "photos";
  row.remote_destination_name = "Photos";
  auto record = history_record_for_schedule(row, "Failed", "x", 1, 2, 99, "row");
  EXPECT_EQ(record.peer_name, "Desk (office)") << "where the row went, not the row's peer name";
  EXPECT_EQ(record.local_path, std::nullopt) << "no source path to show";
  EXPECT_TRUE(record.renamed_files.empty());

  // The notice carries the row's remote folder under shorter field names, and a path that is
  // absent in the row stays absent in the notice.
  auto notice = schedule_notice_for(row);
  EXPECT_EQ(notice.id, "row");
  EXPECT_EQ(notice.destination_id, "photos");
  EXPECT_EQ(notice.destination_name, "Photos");
  EXPECT_EQ(notice.destination_path, std::nullopt);
  EXPECT_EQ(notice.due_at, row.due_at);
  EXPECT_EQ(notice.status, "Waiting");
}

}  // namespace schedule_rows_test
