/*
 * Tests how an offered transfer is allowed, refused or held for the user, using a state loaded in
 * a temporary folder. A typical test offers a job, then decides on it or changes the device's
 * policy, and compares the lists in memory, the saved file and the events sent. Request, schedule
 * row and history record of one transfer are tied together by the job id. Because change() edits
 * memory without saving, a test can also tell whether a step wrote the file. Events are usually
 * cleared just before the step being checked.
 */
#include "approvals/incoming_approvals.hpp"

#include <gtest/gtest.h>

#include "approvals_fixture.hpp"
#include "runtime/clock.hpp"
#include "state/transfer_sessions.hpp"

namespace {

using namespace approvals_test;
using roro::approvals::IncomingApprovals;
using roro::approvals::IncomingPermission;
using roro::records::ConnectionMode;
using roro::records::IncomingPolicy;
using roro::records::IncomingTransferRequest;
using roro::records::PairedDevice;
using roro::records::ScheduledTransfer;
using roro::records::TransferStart;
using Answer = IncomingPermission::Answer;

constexpr std::int64_t kNow = 1767225600;  // the test clock's wall start, 2026-01-01

// The default policy is the one that creates requests, so most tests need only an id. The display
// name built here, such as "Laptop dev-a", comes back in the expected row details.
PairedDevice sender(const std::string &id, IncomingPolicy policy = IncomingPolicy::ask_every_time) {
  PairedDevice device;
  device.id = id;
  device.display_name = "Laptop " + id;
  device.incoming_policy = policy;
  return device;
}

// Two calls with the same arguments give equal offers. A different file count is how a test makes
// a changed offer for the same job.
TransferStart offer(const std::string &job, std::uint64_t files = 3) {
  TransferStart start;
  start.job_id = job;
  start.source_name = "Photos";
  start.total_files = files;
  start.total_bytes = 300;
  start.destination_id = "dest-1";
  return start;
}

// The approvals object is built from the state, the events and the clock, so it is declared after
// them and destroyed before them.
class IncomingApprovalsTest : public ::testing::Test {
 protected:
  IncomingApprovalsTest() : state(load_state(folder.path())), approvals(*state, events, clock) {
    // The peers are stored because decide and apply_policy look the device up by id in the state.
    // request_permission is handed its device by the test instead.
    change(*state, [](auto &lists) { lists.peers = {sender("dev-a"), sender("dev-b")}; });
  }

  // Uses EXPECT and not ASSERT because it returns a value; on failure the caller gets a default
  // permission and the test goes on, already marked as failed.
  IncomingPermission ask(const PairedDevice &device, const TransferStart &start) {
    auto permission = approvals.request_permission(device, start, "Inbox");
    EXPECT_TRUE(permission.ok()) << permission.error();
    return permission.ok() ? *permission : IncomingPermission{};
  }
  // The id the user sees for the request of this device and job.
  std::string request_id(const std::string &device, const std::string &job) {
    // The loop's reference to a member of the returned snapshot keeps the whole temporary alive
    // until the loop ends.
    for (const auto &request : snapshot(*state).incoming_transfer_requests)
      if (request.peer_id == device && request.job_id == job) return request.id;
    // The empty id returned after this failure lets the calling test carry on to its own checks.
    ADD_FAILURE() << "no request for " << job;
    return "";
  }
  // Returns a pointer into the lists passed in, so the caller must keep that copy in a variable
  // for as long as the row is used. A row with the same id but another direction is passed over;
  // null means there is none.
  const ScheduledTransfer *row(const roro::state::PersistedState &lists, const std::string &job) {
    for (const auto &row : lists.schedules)
      if (row.direction == "Incoming" && row.id == job) return &row;
    return nullptr;
  }

  TempFolder folder;
  roro::runtime::TestClock clock;
  RecordingEvents events;
  std::shared_ptr<roro::state::KestrelState> state;
  IncomingApprovals approvals;
};

TEST_F(IncomingApprovalsTest, PoliciesThatDecideAtOnceLeaveNoTrace) {
  struct Case {
    const char *name;
    IncomingPolicy policy;
    ConnectionMode mode;
    IncomingPermission expected;
  };
  // The last two cases show the order of the checks: a send-only connection is refused before the
  // policy is looked at, with its own sentence.
  const Case cases[] = {
      {"always-allow", IncomingPolicy::always_allow, ConnectionMode::both, {Answer::allowed, ""}},
      {"block", IncomingPolicy::block, ConnectionMode::both,
       {Answer::refused, "The recipient has blocked incoming transfers from this device"}},
      {"send-only beats always-allow", IncomingPolicy::always_allow, ConnectionMode::send_only,
       {Answer::refused, "The recipient configured this connection for sending only"}},
      {"send-only beats ask", IncomingPolicy::ask_every_time, ConnectionMode::send_only,
       {Answer::refused, "The recipient configured this connection for sending only"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The policy that counts is the one on this device record. The stored dev-a still says
    // ask_every_time, yet always_allow is answered at once.
    PairedDevice device = sender("dev-a", c.policy);
    device.connection_mode = c.mode;
    EXPECT_EQ(ask(device, offer("job-1")), c.expected);
  }
  // Checked once after all the cases, since anything left behind by one of them would still be in
  // the lists.
  const auto lists = snapshot(*state);
  EXPECT_TRUE(lists.incoming_transfer_requests.empty());
  EXPECT_TRUE(lists.schedules.empty());
  EXPECT_TRUE(lists.history.empty());
  EXPECT_TRUE(events.sent().empty());
}

TEST_F(IncomingApprovalsTest, AnAskedOfferIsHeldAsOneRequestAndOneWaitingRow) {
  EXPECT_EQ(ask(sender("dev-a"), offer("job-1")),
            (IncomingPermission{Answer::waiting, "Waiting for recipient approval. No files have been sent."}));

  // Read back from disk, so this also shows that the request was saved before the sender was told
  // to wait.
  const auto saved = saved_state(folder.path());
  ASSERT_EQ(saved.incoming_transfer_requests.size(), 1u);
  const IncomingTransferRequest &request = saved.incoming_transfer_requests[0];
  EXPECT_EQ(request.status, "Pending");
  EXPECT_EQ(request.peer_name, "Laptop dev-a");
  EXPECT_EQ(request.destination_name, "Inbox");
  EXPECT_EQ(request.destination_id, std::optional<std::string>("dest-1"));
  EXPECT_EQ(request.requested_at, kNow);
  const ScheduledTransfer *held = row(saved, "job-1");
  ASSERT_NE(held, nullptr);
  // The row is Waiting and not yet running; its detail tells the user that the decision is theirs.
  EXPECT_EQ(held->status, "Waiting");
  EXPECT_EQ(held->kind, "Queued");
  EXPECT_EQ(held->detail, "Waiting for your permission to receive from Laptop dev-a");
  EXPECT_EQ(held->remote_destination_name, std::optional<std::string>("Inbox"));
  EXPECT_EQ(held->file_count, 3u);
  EXPECT_EQ(held->due_at, kNow);

  const auto sent = events.sent();
  ASSERT_EQ(events.names(), (std::vector<std::string>{"incoming-transfer-requested", "schedules-changed"}));
  // The id in the event is the one decide() expects, so a listener can answer the request without
  // looking it up.
  EXPECT_EQ(sent[0].payload["id"], request.id);
  EXPECT_EQ(sent[0].payload["jobId"], "job-1");
  // This event carries no data; it only says that the list has to be read again.
  EXPECT_TRUE(sent[1].payload.is_null());
}

TEST_F(IncomingApprovalsTest, TheSameOfferAgainChangesNothingAndSavesNothing) {
  ask(sender("dev-a"), offer("job-1"));
  // Drops the two events of the first offer, so that the empty list below speaks for the repeat
  // alone.
  events.clear();
  // Unsaved in memory: a save would write it.
  change(*state, [](auto &lists) { lists.display_name = "unsaved name"; });

  EXPECT_EQ(ask(sender("dev-a"), offer("job-1")).answer, Answer::waiting);
  EXPECT_TRUE(events.sent().empty());
  // The name was changed in memory only. Had the repeat saved the state, the file would now
  // contain it.
  EXPECT_NE(saved_state(folder.path()).display_name, "unsaved name");
  EXPECT_EQ(snapshot(*state).incoming_transfer_requests.size(), 1u);
}

TEST_F(IncomingApprovalsTest, TheUsersDecisionAnswersTheSendersNextAttempt) {
  struct Case {
    const char *action;
    IncomingPermission next_attempt;
    const char *row_status;
    const char *row_detail;
    std::size_t history;
  };
  // The history column is 1 only for decline. An accepted transfer is still to come, so it has no
  // outcome to record yet.
  const Case cases[] = {
      {"accept-once", {Answer::allowed, ""}, "Waiting", "Approved once; waiting for Laptop dev-a to reconnect", 0},
      {"always-allow", {Answer::allowed, ""}, "Waiting", "Always allowed; waiting for Laptop dev-a to reconnect", 0},
      {"decline", {Answer::refused, "The recipient declined this transfer"}, "Declined",
       "Declined by this device before transfer. No file payload was received.", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.action);
    // The cases share one state, so each uses a job of its own; otherwise the decision on the
    // first job would answer the later offers.
    const std::string job = std::string("job-") + c.action;
    ask(sender("dev-a"), offer(job));
    events.clear();
    const std::string id = request_id("dev-a", job);
    ASSERT_TRUE(approvals.decide(id, c.action).ok());
    EXPECT_EQ(events.names(), (std::vector<std::string>{"incoming-transfer-decided", "schedules-changed"}));
    // The decided event carries the bare id as its payload, unlike the requested event, which is
    // an object.
    EXPECT_EQ(events.sent()[0].payload, id);

    const auto saved = saved_state(folder.path());
    const ScheduledTransfer *held = row(saved, job);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->status, c.row_status);
    EXPECT_EQ(held->detail, c.row_detail);
    std::size_t records = 0;
    for (const auto &record : saved.history) {
      // Records of other jobs are skipped because the history is kept from one case to the next.
      if (record.job_id != job) continue;
      ++records;
      EXPECT_EQ(record.outcome, "Declined");
      EXPECT_EQ(record.direction, "Received");
      EXPECT_EQ(record.planned_files, 3u);
      EXPECT_FALSE(record.scheduled);
      // Reached only when a record exists, that is for decline: the row is finished at the moment
      // of the decision.
      EXPECT_EQ(held->finished_at, std::optional<std::int64_t>(kNow));
    }
    EXPECT_EQ(records, c.history);
    // The sender learns the decision by offering the same job again. The device passed here still
    // has ask_every_time, so the allowed answer after always-allow comes from the approved request
    // and not from the policy.
    EXPECT_EQ(ask(sender("dev-a"), offer(job)), c.next_attempt);
  }
}

// An approval holds for the offer as it was shown to the user. Here 3 files were accepted and 4
// are offered, so the question is put again.
TEST_F(IncomingApprovalsTest, AChangedOfferAsksAgain) {
  ask(sender("dev-a"), offer("job-1"));
  ASSERT_TRUE(approvals.decide(request_id("dev-a", "job-1"), "accept-once").ok());
  events.clear();
  EXPECT_EQ(ask(sender("dev-a"), offer("job-1", 4)).answer, Answer::waiting);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"incoming-transfer-requested", "schedules-changed"}));
  const auto lists = snapshot(*state);
  // The new offer takes the place of the old request for this device and job, so there is still
  // one entry, back at Pending.
  ASSERT_EQ(lists.incoming_transfer_requests.size(), 1u);
  EXPECT_EQ(lists.incoming_transfer_requests[0].status, "Pending");
  EXPECT_EQ(lists.incoming_transfer_requests[0].file_count, 4u);
}

TEST_F(IncomingApprovalsTest, AlwaysAllowApprovesTheDevicesOtherRequestsAndItsPolicy) {
  ask(sender("dev-a"), offer("job-1"));
  ask(sender("dev-a"), offer("job-2"));
  ask(sender("dev-b"), offer("job-3"));
  events.clear();
  ASSERT_TRUE(approvals.decide(request_id("dev-a", "job-1"), "always-allow").ok());

  const auto saved = saved_state(folder.path());
  std::vector<std::string> statuses;
  for (const auto &request : saved.incoming_transfer_requests) statuses.push_back(request.status);
  // The list keeps the order of the offers: the two of dev-a are approved by one decision, while
  // the one of dev-b still waits.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Approved", "Approved", "Pending"}));
  EXPECT_EQ(saved.peers[0].incoming_policy, IncomingPolicy::always_allow);
  EXPECT_EQ(saved.peers[1].incoming_policy, IncomingPolicy::ask_every_time);
  // The other request's row keeps its detail.
  EXPECT_EQ(row(saved, "job-2")->detail, "Waiting for your permission to receive from Laptop dev-a");
  // Two requests changed, but the decision is announced once.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"incoming-transfer-decided", "schedules-changed"}));
}

TEST_F(IncomingApprovalsTest, DecisionsThatCannotApplyChangeNothing) {
  ask(sender("dev-a"), offer("job-1"));
  ask(sender("dev-a"), offer("job-2"));
  ASSERT_TRUE(approvals.decide(request_id("dev-a", "job-2"), "accept-once").ok());
  const std::string pending = request_id("dev-a", "job-1");
  const std::string approved = request_id("dev-a", "job-2");
  struct Case {
    const char *name;
    std::function<void()> arrange;
    std::string id;
    const char *action;
    const char *expected;
  };
  // The cases run in this order on one state, so what arrange changes stays for the later ones:
  // the last case runs with dev-a already gone. The action "whatever" on a decided request gets
  // the sentence about the request, which shows that the id is checked before the action.
  const Case cases[] = {
      {"unknown id", [] {}, "no-such-id", "accept-once", "That incoming transfer request is no longer pending"},
      {"already decided, any action", [] {}, approved, "whatever", "That incoming transfer request is no longer pending"},
      {"unknown action", [] {}, pending, "maybe", "Choose Accept once, Always allow, or Decline"},
      {"device forgotten", [&] { change(*state, [](auto &lists) { lists.peers.erase(lists.peers.begin()); }); },
       pending, "always-allow", "That paired device no longer exists"},
      {"two pending with one id",
       [&] {
         // Adds a second pending request with the same id under another job, so the id alone no
         // longer says which one is meant.
         change(*state, [&](auto &lists) {
           auto copy = lists.incoming_transfer_requests[0];
           copy.job_id = "job-copy";
           lists.incoming_transfer_requests.push_back(copy);
         });
       },
       pending, "decline",
       "That incoming transfer request is ambiguous. Dismiss the old requests and ask the sender to retry."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Taken after arrange, so that the comparison below covers only what decide() does.
    const auto before = snapshot(*state);
    events.clear();
    auto decided = approvals.decide(c.id, c.action);
    ASSERT_FALSE(decided.ok());
    EXPECT_EQ(decided.error(), c.expected);
    // Compares the whole document, so a half-applied decision in any list would show, not only one
    // in the requests.
    EXPECT_EQ(snapshot(*state), before);
    EXPECT_TRUE(events.sent().empty());
  }
}

TEST_F(IncomingApprovalsTest, APolicyChangeSettlesPendingRequestsAndStopsRunningTransfers) {
  struct Case {
    IncomingPolicy policy;
    const char *request_status;
    const char *row_status;
    const char *row_detail;
    std::size_t history;
    bool disconnects;
  };
  // The history count for block is 2 because dev-a has two pending requests and each gets its own
  // record. Both block and ask_every_time stop a running transfer; only always_allow lets it go
  // on.
  const Case cases[] = {
      {IncomingPolicy::always_allow, "Approved", "Waiting",
       "Incoming transfer allowed; waiting for the sender to reconnect", 0, false},
      {IncomingPolicy::block, "Declined", "Declined",
       "Blocked by this device before transfer. No file payload was received.", 2, true},
      {IncomingPolicy::ask_every_time, "Pending", "Waiting", "Waiting for your permission to receive from Laptop dev-a",
       0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.policy));
    // Clears what the previous policy left, including the stored policy of dev-a, so each case
    // starts from the same lists.
    change(*state, [](auto &lists) {
      lists.incoming_transfer_requests.clear();
      lists.schedules.clear();
      lists.history.clear();
      lists.peers = {sender("dev-a"), sender("dev-b")};
    });
    ask(sender("dev-a"), offer("job-1"));
    ask(sender("dev-a"), offer("job-2"));
    ask(sender("dev-b"), offer("job-3"));
    // Registers a running transfer of dev-a under a job without a request, to see whether the
    // policy reaches it too.
    auto live = state->transfer_sessions.register_session("dev-a", "job-0");
    ASSERT_TRUE(live.ok());
    events.clear();

    ASSERT_TRUE(approvals.apply_policy("dev-a", c.policy).ok());
    const auto saved = saved_state(folder.path());
    EXPECT_EQ(saved.peers[0].incoming_policy, c.policy);
    for (const char *job : {"job-1", "job-2"}) {
      EXPECT_EQ(row(saved, job)->status, c.row_status);
      EXPECT_EQ(row(saved, job)->detail, c.row_detail);
    }
    EXPECT_EQ(saved.incoming_transfer_requests[0].status, c.request_status);
    // Index 2 is job-3, the third offer made above and the only one from dev-b.
    EXPECT_EQ(saved.incoming_transfer_requests[2].status, "Pending") << "another device's request";
    EXPECT_EQ(row(saved, "job-3")->status, "Waiting");
    EXPECT_EQ(saved.history.size(), c.history);
    // This flag is how the running transfer is told to stop; it is set through the session the
    // test still holds.
    EXPECT_EQ((*live)->connection_disabled->load(), c.disconnects);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"incoming-policy-changed", "devices-changed"}));
    EXPECT_EQ(events.sent()[0].payload, "dev-a");
  }
  // An unknown device is an error, not a change that silently does nothing.
  auto gone = approvals.apply_policy("dev-z", IncomingPolicy::block);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "That paired device no longer exists");
}

TEST_F(IncomingApprovalsTest, TheRequestListKeeps500AndDropsDecidedOnesFirst) {
  // Fills the list to its limit of 500, with a matching row for each request, and marks the one at
  // decided_at as Approved. An index beyond the list leaves them all Pending.
  auto fill = [&](std::size_t decided_at) {
    change(*state, [&](auto &lists) {
      lists.incoming_transfer_requests.clear();
      lists.schedules.clear();
      for (std::size_t i = 0; i < 500; ++i) {
        IncomingTransferRequest request;
        request.id = "r" + std::to_string(i);
        request.job_id = "old-" + std::to_string(i);
        request.peer_id = "dev-b";
        request.status = i == decided_at ? "Approved" : "Pending";
        lists.incoming_transfer_requests.push_back(request);
        ScheduledTransfer held;
        held.id = request.job_id;
        held.direction = "Incoming";
        held.peer_id = "dev-b";
        held.status = "Waiting";
        lists.schedules.push_back(held);
      }
    });
  };
  struct Case {
    const char *name;
    std::size_t decided_at;
    std::string evicted;
  };
  // In the first case r0 is older, but r7 goes because it is already decided. In the second, 999
  // is past the last index 499, so nothing is decided and the oldest, r0, goes.
  const Case cases[] = {{"a decided one goes", 7, "old-7"}, {"all pending: the oldest goes", 999, "old-0"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.decided_at);
    ask(sender("dev-a"), offer("job-new"));
    const auto lists = snapshot(*state);
    EXPECT_EQ(lists.incoming_transfer_requests.size(), 500u);
    // The new request is the 501st, so one has to leave; it is added at the end, which keeps the
    // list ordered by age.
    EXPECT_EQ(lists.incoming_transfer_requests.back().job_id, "job-new");
    for (const auto &request : lists.incoming_transfer_requests) EXPECT_NE(request.job_id, c.evicted);
    EXPECT_EQ(row(lists, c.evicted), nullptr) << "the evicted request's row goes with it";
    EXPECT_NE(row(lists, "job-new"), nullptr);
  }
}

TEST_F(IncomingApprovalsTest, ASendOnlyRefusalLeavesOneHistoryRecordPerJob) {
  PairedDevice device = sender("dev-a");
  device.connection_mode = ConnectionMode::send_only;
  TransferStart scheduled = offer("job-1");
  // The flag must reach the history record, which is checked below.
  scheduled.scheduled = true;
  ASSERT_TRUE(approvals.refuse_send_only_transfer(device, scheduled).ok());
  // The sender may try the same job again; the second refusal must not add a second record.
  ASSERT_TRUE(approvals.refuse_send_only_transfer(device, scheduled).ok());

  const auto saved = saved_state(folder.path());
  EXPECT_TRUE(saved.incoming_transfer_requests.empty());
  EXPECT_TRUE(saved.schedules.empty());
  ASSERT_EQ(saved.history.size(), 1u);
  EXPECT_EQ(saved.history[0].detail,
            "This connection is set to send only, so the transfer was refused. No file payload was received.");
  EXPECT_EQ(saved.history[0].outcome, "Declined");
  EXPECT_TRUE(saved.history[0].scheduled);
  EXPECT_EQ(saved.history[0].planned_bytes, 300u);
  // Each refusal sends its event, including the second one, which left the history at one record.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"schedules-changed", "schedules-changed"}));
}

TEST_F(IncomingApprovalsTest, PendingListsAndRemovalFollowTheEngine) {
  ask(sender("dev-a"), offer("job-1"));
  ask(sender("dev-a"), offer("job-2"));
  ASSERT_TRUE(approvals.decide(request_id("dev-a", "job-1"), "decline").ok());
  // The declined request is still stored but is no longer offered for a decision, so only job-2 is
  // returned.
  auto pending = approvals.pending_requests();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].job_id, "job-2");

  ASSERT_TRUE(approvals.remove_request("dev-a", "job-2").ok());
  // Removing a request that does not exist succeeds, so a caller need not check for it first.
  ASSERT_TRUE(approvals.remove_request("dev-a", "job-unknown").ok());
  const auto saved = saved_state(folder.path());
  // The removal took job-2 only; the declined job-1 stays in the saved list.
  ASSERT_EQ(saved.incoming_transfer_requests.size(), 1u);
  EXPECT_EQ(saved.incoming_transfer_requests[0].job_id, "job-1");
}

TEST_F(IncomingApprovalsTest, FailuresOfTheStateAreReturnedAndSendNothing) {
  // A save that cannot write: the application-data folder has become a file.
  std::filesystem::remove_all(folder.path());
  // With a plain file at the folder's path, state.json cannot be created below it, so the save
  // fails whatever rights the test runs with.
  std::ofstream(folder.path()) << "in the way";
  auto asked = approvals.request_permission(sender("dev-a"), offer("job-1"), "Inbox");
  ASSERT_FALSE(asked.ok());
  // Events are sent only after a successful save, so listeners hear nothing of a request that is
  // not on disk.
  EXPECT_TRUE(events.sent().empty());
  EXPECT_EQ(snapshot(*state).incoming_transfer_requests.size(), 1u) << "the change waits for the next save";
  std::filesystem::remove(folder.path());

  // This comes last because snapshot() needs the same lock and would throw from here on.
  poison(state->persisted);
  auto poisoned_ask = approvals.request_permission(sender("dev-a"), offer("job-9"), "Inbox");
  ASSERT_FALSE(poisoned_ask.ok());
  EXPECT_EQ(poisoned_ask.error(), "State lock poisoned");
  // The four calls are all made while the list is built, before the first status is checked. The
  // unknown id "x" also reports the lock, because the list cannot be searched without it.
  for (auto status : {approvals.decide("x", "decline"), approvals.apply_policy("dev-a", IncomingPolicy::block),
                      approvals.remove_request("dev-a", "job-1"),
                      approvals.refuse_send_only_transfer(sender("dev-a"), offer("job-1"))}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "State lock poisoned");
  }
  EXPECT_TRUE(events.sent().empty());
}

}  // namespace
