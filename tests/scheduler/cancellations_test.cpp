/*
 * Covers a cancelled transfer from both ends. On the receiving device, a cancel stores a key for
 * the device and the transfer, settles the row, requests and history, and removes partial data. On
 * the sending device, a pass sends a cancel for each row that needs a receipt and stores the
 * receipt, which keeps the row out of later passes. The two sides depend on each other: a lost
 * receipt makes the sender repeat itself, so the receiver must take the same cancel twice without
 * harm.
 */
#include "scheduler/cancellations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "records/incoming.hpp"
#include "runtime/harness.hpp"
#include "scheduler/incoming_rows.hpp"
#include "scheduler_fixture.hpp"
#include "transfer/receive/checkpoint.hpp"

namespace cancellations_test {

using namespace scheduler_test;
using namespace roro::scheduler;
using roro::records::CancellationKey;
using roro::records::IncomingTransferRequest;
using roro::records::TransferRecord;

// The result is dereferenced unchecked, so this is only for ids that can be scoped. An empty job
// id is refused, for example.
std::string scoped(const std::string &device, const std::string &job) {
  return *roro::records::scoped_incoming_id(device, job);
}

// Turns the fixture's outgoing row around and keeps the detail it came with. The 1000 bytes and
// one file are progress made so far, which a cancel later copies into the history record.
ScheduledTransfer incoming_row(const std::string &device, const std::string &job, const std::string &status) {
  auto row = outgoing_row(scoped(device, job), status, device);
  row.direction = "Incoming";
  row.paths.clear();
  row.destination = "/srv/in";
  row.transferred_bytes = 1000;
  row.transferred_files = 1;
  return row;
}

IncomingTransferRequest request(const std::string &device, const std::string &job, const std::string &status) {
  IncomingTransferRequest entry;
  entry.id = "request-" + job;
  // This is the same scoped form as the id of incoming_row, so a row and a request made from the
  // same device and job belong to one transfer.
  entry.job_id = scoped(device, job);
  entry.peer_id = device;
  entry.peer_name = "Laptop";
  entry.status = status;
  return entry;
}

// Keys of all devices share one set while the bound applies per device, so the tests count them by
// device.
std::size_t keys_of(const PersistedState &lists, const std::string &device) {
  return std::count_if(lists.incoming_cancellations.begin(), lists.incoming_cancellations.end(),
                       [&](const CancellationKey &key) { return key.peer_id == device; });
}

// The receiving device: the laptop sends to it.
class ReceivedCancellations : public ::testing::Test {
 protected:
  ReceivedCancellations() {
    laptop.id = "laptop";
    laptop.display_name = "Laptop";
    desk.change([&](PersistedState &lists) { lists.peers = {laptop}; });
  }
  roro::runtime::TestClock clock;
  Device desk{"Desk", clock};
  PairedDevice laptop;
};

TEST_F(ReceivedCancellations, ACancelSettlesTheTransfersRowRequestsAndHistory) {
  const std::string id = scoped("laptop", "job-1");
  // A history record with the same job id as the row. One case pairs it with a row still marked
  // Running, so that the history is ahead of the row.
  TransferRecord completed;
  completed.job_id = id;
  completed.direction = "Received";
  completed.peer_name = "Laptop";
  completed.outcome = "Completed";
  completed.detail = "Received and verified · Saved to /srv/in";
  completed.bytes_transferred = 4000;
  completed.files_transferred = 4;
  completed.finished_at = kStart - 30;

  struct Case {
    const char *name;
    std::vector<ScheduledTransfer> rows;
    std::vector<IncomingTransferRequest> requests;
    std::vector<TransferRecord> history;
    const char *status;  // of the row afterwards; "" when there is none
    const char *detail;
    std::size_t records;  // history length afterwards
  };
  // A transfer that already ended, through a decline, a history record or its row's own status,
  // keeps that ending. Only the open row becomes Cancelled and gains a record. The already
  // completed row has no history and gets none from the cancel.
  const Case cases[] = {
      {"never seen", {}, {}, {}, "", "", 0},
      {"declined here", {incoming_row("laptop", "job-1", "Waiting")}, {request("laptop", "job-1", "Declined")}, {},
       "Declined", "Declined by this device before transfer. No file payload was received.", 0},
      {"completed before the cancel", {incoming_row("laptop", "job-1", "Running")}, {}, {completed}, "Completed",
       "Received and verified · Saved to /srv/in", 1},
      {"already completed", {incoming_row("laptop", "job-1", "Completed")}, {request("laptop", "job-1", "Pending")}, {},
       "Completed", "Ready to run at the scheduled time", 0},
      {"open", {incoming_row("laptop", "job-1", "Scheduled")}, {request("laptop", "job-1", "Pending")}, {},
       "Cancelled", "Cancelled by Laptop. Files already saved were kept; partial data was removed.", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces every list it depends on, keys included, so that a key stored by the case
    // before cannot influence this one.
    desk.change([&](PersistedState &lists) {
      lists.schedules = c.rows;
      lists.incoming_transfer_requests = c.requests;
      lists.history = c.history;
      lists.incoming_cancellations.clear();
    });
    const auto revision = desk.state->incoming_cancellation_watch.revision();
    // A lost receipt brings the same cancel again: nothing is added twice.
    for (int repeat = 0; repeat < 2; ++repeat) ASSERT_TRUE(apply_incoming_cancellation(*desk.state, laptop, "job-1").ok());
    // Both calls raise the revision, including the repeat that adds nothing to the lists.
    EXPECT_EQ(desk.state->incoming_cancellation_watch.revision(), revision + 2);

    const auto saved = desk.saved();
    EXPECT_TRUE(saved.incoming_cancellations.contains(CancellationKey{"laptop", id}));
    EXPECT_TRUE(saved.incoming_transfer_requests.empty()) << "the transfer's requests go, whatever their status";
    ASSERT_EQ(saved.history.size(), c.records);
    if (std::string(c.status).empty()) {
      EXPECT_TRUE(saved.schedules.empty());
    } else {
      const auto &row = saved.schedules.at(0);
      EXPECT_EQ(row.status, c.status);
      EXPECT_EQ(row.detail, c.detail);
    }
    // The new record is built from the row: its destination becomes local_path, its 1000 bytes are
    // carried over and "Incoming" turns into "Received". The finish time is that of the cancel.
    if (std::string(c.name) == "open") {
      const auto &record = saved.history[0];
      EXPECT_EQ(record.outcome, "Cancelled");
      EXPECT_EQ(record.direction, "Received");
      EXPECT_EQ(record.job_id, id);
      EXPECT_EQ(record.peer_name, "Laptop");
      EXPECT_EQ(record.local_path, "/srv/in");
      EXPECT_EQ(record.bytes_transferred, 1000u);
      EXPECT_EQ(record.finished_at, kStart);
      EXPECT_EQ(record.detail, c.detail);
    }
    // The row takes its figures from the history record: 1000 bytes become 4000, and the finish
    // time is the record's kStart - 30 instead of the moment of the cancel.
    if (std::string(c.name) == "completed before the cancel") {
      EXPECT_EQ(saved.schedules[0].transferred_bytes, 4000u);
      EXPECT_EQ(saved.schedules[0].finished_at, kStart - 30);
    }
  }

  // A later start of a transfer cancelled before it was ever seen is refused.
  desk.change([](PersistedState &lists) { lists.schedules.clear(); });
  roro::records::TransferStart start;
  start.job_id = id;
  start.total_files = 1;
  // No row is left, so the refusal cannot come from a row's status; it rests on what the cancel
  // stored. The start names the scoped id, whereas the cancel was given the plain "job-1".
  auto started = start_incoming_schedule(*desk.state, *desk.events, id, start, laptop);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Transfer cancelled by sender");
}

TEST_F(ReceivedCancellations, AnIdThatCannotBeScopedIsRefusedAndNothingIsStored) {
  // Both the empty id and the one of 129 characters fail before a key is made.
  for (const std::string &job : {std::string(), std::string(129, 'j')}) {
    auto refused = apply_incoming_cancellation(*desk.state, laptop, job);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Invalid incoming transfer ID");
  }
  EXPECT_TRUE(desk.snapshot().incoming_cancellations.empty());
}

// A paired device that sends cancels for transfers that never existed cannot grow the state file.
TEST_F(ReceivedCancellations, AFloodOfCancelsStaysWithinTheBound) {
  // The flood runs on a copy of the lists, so the 100,000 cancels need no save each. The copy
  // replaces the live lists further down.
  auto lists = desk.snapshot();
  PairedDevice phone;
  phone.id = "phone";
  phone.display_name = "Phone";
  lists.peers.push_back(phone);
  for (int i = 0; i < 3; ++i) lists.incoming_cancellations.insert({"phone", scoped("phone", "old-" + std::to_string(i))});
  // Collects the ids that a row or a request still refers to, ten and five of them. Their keys
  // must survive the flood.
  std::set<std::string> held;
  for (int i = 0; i < 10; ++i) {
    lists.schedules.push_back(incoming_row("laptop", "kept-" + std::to_string(i), "Scheduled"));
    held.insert(lists.schedules.back().id);
  }
  for (int i = 0; i < 5; ++i) {
    lists.incoming_transfer_requests.push_back(request("laptop", "asked-" + std::to_string(i), "Pending"));
    // Recorded earlier, while its request was made again.
    lists.incoming_cancellations.insert({"laptop", lists.incoming_transfer_requests.back().job_id});
    held.insert(lists.incoming_transfer_requests.back().job_id);
  }
  // These ten rows are open, so each cancel leaves one history record, which makes the 10 expected
  // below. The rows themselves stay and go on holding their keys.
  for (int i = 0; i < 10; ++i) record_incoming_cancellation(lists, laptop, scoped("laptop", "kept-" + std::to_string(i)), "r", kStart);

  // The channel scopes every id it receives; the store takes them as they come.
  bool each_kept = true;
  for (int i = 0; i < 100000; ++i) {
    const std::string id = "incoming-flood-" + std::to_string(i);
    record_incoming_cancellation(lists, laptop, id, "r", kStart);
    // Checked right after each insert, because a key trimmed at once would be missing from the
    // final set without being noticed. One flag gathers the answers, so a failure is reported once
    // and not for every key.
    each_kept = each_kept && lists.incoming_cancellations.contains({"laptop", id});
  }
  EXPECT_TRUE(each_kept) << "the key just stored stays";
  // The fifteen held keys count towards the bound, so the flood keeps only the bound minus 15 of
  // its own.
  EXPECT_EQ(keys_of(lists, "laptop"), kCancellationKeysPerPeer);
  for (const auto &id : held) EXPECT_TRUE(lists.incoming_cancellations.contains({"laptop", id})) << id;
  EXPECT_EQ(keys_of(lists, "phone"), 3u) << "another device's keys are not touched";
  EXPECT_EQ(lists.history.size(), 10u) << "only the transfers with a row leave a record";

  // Through the channel's own path, saved to disk.
  desk.change([&](PersistedState &live) { live = lists; });
  // The laptop is already at its bound here, so this key has to take the place of one that nothing
  // holds.
  ASSERT_TRUE(apply_incoming_cancellation(*desk.state, laptop, "one-more").ok());
  const auto saved = desk.saved();
  EXPECT_EQ(keys_of(saved, "laptop"), kCancellationKeysPerPeer);
  EXPECT_TRUE(saved.incoming_cancellations.contains({"laptop", scoped("laptop", "one-more")}));
  EXPECT_LT(std::filesystem::file_size(desk.state->state_path), 200u * 1024u);
}

TEST_F(ReceivedCancellations, KeysThatRowsStillHoldAreKeptBeyondTheBound) {
  auto lists = desk.snapshot();
  for (std::size_t i = 0; i < kCancellationKeysPerPeer + 40; ++i) {
    auto row = incoming_row("laptop", "row-" + std::to_string(i), "Cancelled");
    // The id must be copied into the key before the next statement moves the row away.
    lists.incoming_cancellations.insert({"laptop", row.id});
    lists.schedules.push_back(std::move(row));
  }
  record_incoming_cancellation(lists, laptop, scoped("laptop", "new"), "r", kStart);
  // Every one of the bound + 40 keys has a row, so none may go. The new key has no row but was
  // just stored, so it stays too and makes 41 over the bound.
  EXPECT_EQ(keys_of(lists, "laptop"), kCancellationKeysPerPeer + 41);
  // Once the rows are gone (pruned), the next cancel trims the keys to the bound.
  lists.schedules.clear();
  record_incoming_cancellation(lists, laptop, scoped("laptop", "newer"), "r", kStart);
  // One cancel removes the whole excess: bound + 41 keys and the new one come down by 42. Trimming
  // is not limited to one key per call.
  EXPECT_EQ(keys_of(lists, "laptop"), kCancellationKeysPerPeer);
  EXPECT_TRUE(lists.incoming_cancellations.contains({"laptop", scoped("laptop", "newer")}));
}

// The sending device: a desk and a phone receive from it.
class CancellationReceipts : public ::testing::Test {
 protected:
  CancellationReceipts() {
    PairedDevice desk_device;
    desk_device.id = "desk";
    desk_device.display_name = "Desk";
    PairedDevice phone = desk_device;
    phone.id = "phone";
    phone.display_name = "Phone";
    laptop.change([&](PersistedState &lists) {
      lists.peers = {desk_device, phone};
      // Each row stands for one situation: two for a device that cannot be reached, one open to
      // confirm, one already confirmed, one for a device no longer paired, one without a device
      // and one not cancelled.
      lists.schedules = {outgoing_row("phone-1", "Cancelled", "phone"), outgoing_row("phone-2", "Cancelled", "phone"),
                         outgoing_row("desk-1", "Cancelled", "desk"), outgoing_row("desk-2", "Cancelled", "desk"),
                         outgoing_row("forgotten", "Cancelled", "gone"), outgoing_row("local", "Cancelled", std::nullopt),
                         outgoing_row("open", "Waiting", "desk")};
      // Index 3 is desk-2, so this line depends on the order of the list above.
      lists.schedules[3].kind = "Queued";
      lists.acknowledged_cancellations.insert({"desk", "desk-2"});
    });
    // Passes send nothing unless a session is active, so the tests start with one.
    laptop.state->presence.sharing.enable(60);
  }

  // Runs one full pass and returns the ids it tried, in order. Clearing first keeps the attempts
  // of an earlier pass out of the answer.
  std::vector<std::string> pass() {
    calls.clear();
    roro::runtime::testing::run(runtime, send_cancellation_notices(*laptop.state, *laptop.events, exchange));
    return calls;
  }

  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 1, 1};
  Device laptop{"Laptop", clock};
  std::set<std::string> unreachable{"phone"};
  std::vector<std::string> calls;
  ScheduleExchange exchange = [this](const ScheduledTransfer &row,
                                     roro::records::ScheduleMessage message) -> asio::awaitable<roro::Status> {
    // The id is noted before the device is looked up, so calls also holds attempts that fail. A
    // message of another kind would throw here.
    calls.push_back(std::get<roro::records::ScheduleCancel>(message.value).id);
    // Reading peer_id needs a row with a device, which holds because rows without one never need a
    // receipt.
    if (unreachable.contains(*row.peer_id)) co_return roro::fail(roro::retryable_error("Could not reach Phone: refused"));
    co_return roro::Status{};
  };
};

TEST_F(CancellationReceipts, OnlyCancelledRowsOfPairedDevicesWithoutReceiptNeedOne) {
  const auto lists = laptop.snapshot();
  std::vector<std::string> needing;
  for (const auto &row : lists.schedules)
    if (needs_cancellation_receipt(lists, row)) needing.push_back(row.id);
  EXPECT_EQ(needing, (std::vector<std::string>{"phone-1", "phone-2", "desk-1"}));
}

TEST_F(CancellationReceipts, AnUnreachableDeviceCostsOneExchangePerPassAndOthersGoOn) {
  // phone-1 fails, so phone-2 is left for a later pass, while desk-1 still goes out and gets its
  // receipt.
  EXPECT_EQ(pass(), (std::vector<std::string>{"phone-1", "desk-1"}));
  EXPECT_TRUE(laptop.saved().acknowledged_cancellations.contains({"desk", "desk-1"}));
  EXPECT_EQ(laptop.events->names(), std::vector<std::string>{"schedules-changed"});

  unreachable.clear();
  EXPECT_EQ(pass(), (std::vector<std::string>{"phone-1", "phone-2"})) << "a confirmed row is never sent again";
  // With the phone reachable again, every cancelled row of a paired device has its receipt by now.
  EXPECT_TRUE(pass().empty());

  // Dropping the receipts makes four rows need one again, so the empty pass that follows can only
  // be due to sharing being off.
  laptop.change([](PersistedState &lists) { lists.acknowledged_cancellations.clear(); });
  laptop.state->presence.sharing.end("off");
  EXPECT_TRUE(pass().empty()) << "nothing leaves while sharing is off";
}

TEST_F(CancellationReceipts, AReceiptThatCannotBeSavedIsTakenBack) {
  const auto before = laptop.snapshot().acknowledged_cancellations;
  // Saving stays broken for the rest of the test, so the later passes cannot store their receipts
  // either.
  laptop.break_saves();
  auto stored = record_cancellation_receipt(*laptop.state, {"desk", "desk-1"});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(laptop.snapshot().acknowledged_cancellations, before);
  unreachable.clear();
  // The cancels do go out, but without a stored receipt the rows still count as unconfirmed, and
  // no change is announced.
  EXPECT_EQ(pass(), (std::vector<std::string>{"phone-1", "phone-2", "desk-1"}));
  EXPECT_EQ(pass(), (std::vector<std::string>{"phone-1", "phone-2", "desk-1"})) << "sent again in a later pass";
  EXPECT_TRUE(laptop.events->names().empty());
}

namespace fs = std::filesystem;

// The checkpoint of a receive from the laptop with one committed file and one partial one.
struct SavedReceive {
  fs::path checkpoint;
  fs::path committed;
  fs::path partial;
};

SavedReceive save_receive(Device &device, const std::string &scoped_id, const fs::path &root) {
  fs::create_directories(root);
  // The partial file lies in the receive root under a hidden name, and the b.txt entry of the
  // checkpoint points to it.
  SavedReceive saved{*roro::transfer::receive_checkpoint_path(*device.state, "laptop", scoped_id), root / "a.txt",
                     root / ("." + std::string("dirirodevuvoro-") + std::string(64, 'b') + ".part")};
  // The stream is a temporary that closes at the end of the statement, so the content is written
  // before the checkpoint is.
  std::ofstream(saved.committed) << "whole";
  std::ofstream(saved.partial) << "half";
  roro::records::ReceiveCheckpoint checkpoint;
  checkpoint.job_id = scoped_id;
  checkpoint.peer_id = "laptop";
  checkpoint.receive_root = root.string();
  // The two entries differ in what a cancel must respect: a.txt is completed at its final path,
  // while b.txt has only a temporary file and nothing at its final path.
  checkpoint.entries["a.txt"] = {.final_path = saved.committed.string(), .completed = true};
  checkpoint.entries["b.txt"] = {.final_path = (root / "b.txt").string(), .temporary_path = saved.partial.string()};
  EXPECT_TRUE(roro::transfer::persist_receive_checkpoint(saved.checkpoint, checkpoint, std::nullopt).ok());
  return saved;
}

TEST_F(ReceivedCancellations, ACancelRemovesThePartialDataAndCheckpointButKeepsCommittedFiles) {
  desk.change([&](PersistedState &lists) { lists.schedules = {incoming_row("laptop", "job-1", "Waiting")}; });
  // The receive root is the test folder, not the row's destination /srv/in, so the partial file
  // has to be found through the checkpoint.
  const auto saved = save_receive(desk, scoped("laptop", "job-1"), desk.folder / "in");

  ASSERT_TRUE(apply_incoming_cancellation(*desk.state, laptop, "job-1").ok());

  EXPECT_FALSE(fs::exists(saved.checkpoint));
  EXPECT_FALSE(fs::exists(saved.partial));
  EXPECT_TRUE(fs::exists(saved.committed));
  EXPECT_EQ(desk.snapshot().schedules.front().detail,
            "Cancelled by Laptop. Files already saved were kept; partial data was removed.");
}

TEST_F(ReceivedCancellations, ACancelLeavesTheFilesOfAReceiveThatIsStillConnected) {
  const auto saved = save_receive(desk, scoped("laptop", "job-2"), desk.folder / "in");
  // Registered under the same device and scoped id as the checkpoint, and kept in scope across the
  // cancel. The cancel still succeeds, but the files are left alone while that receive is
  // connected.
  auto session = desk.state->transfer_sessions.register_session("laptop", scoped("laptop", "job-2"));
  ASSERT_TRUE(session.ok());

  ASSERT_TRUE(apply_incoming_cancellation(*desk.state, laptop, "job-2").ok());

  EXPECT_TRUE(fs::exists(saved.checkpoint));
  EXPECT_TRUE(fs::exists(saved.partial));
}

}  // namespace cancellations_test
