/*
 * Checks the two commands that settle incoming transfers waiting for permission:
 * set_device_incoming_policy for a whole device and respond_to_incoming_transfer for one request.
 * Each test starts from the same lists of peers, requests and schedule rows, calls the command
 * through the shell, then compares the state in memory, the saved state.json and the emitted
 * events. Accepted calls must change the request, its row, the history and the peer's policy
 * together; refused calls must leave all of it as it was and emit nothing.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using nlohmann::json;
using roro::desktop::EmittedEvent;
using roro::records::IncomingPolicy;
using roro::records::IncomingTransferRequest;
using roro::records::ScheduledTransfer;

// Put on every row at the start, Laptop's included, so finding it on job-3 afterwards shows that
// the row was left alone.
constexpr const char *kAskingDetail = "Waiting for your permission to receive from Desk";

// The job id links a request to its schedule row, whose own id is that job id. Any peer other than
// "peer-1" is named Laptop, even "peer-9", which isn't among the paired devices.
IncomingTransferRequest request(const std::string &id, const std::string &peer, const std::string &job) {
  IncomingTransferRequest r;
  r.id = id;
  r.job_id = job;
  r.peer_id = peer;
  r.peer_name = peer == "peer-1" ? "Desk" : "Laptop";
  r.source_name = "Photos";
  r.file_count = 2;
  r.total_bytes = 20;
  r.destination_name = "Default receive folder";
  r.status = "Pending";
  return r;
}

ScheduledTransfer incoming_row(const std::string &peer, const std::string &job) {
  ScheduledTransfer row;
  row.id = job;
  row.direction = "Incoming";
  row.kind = "Queued";
  row.peer_id = peer;
  row.peer_name = peer == "peer-1" ? "Desk" : "Laptop";
  row.source_name = "Photos";
  row.file_count = 2;
  row.total_bytes = 20;
  row.status = "Waiting";
  row.detail = kAskingDetail;
  return row;
}

// Desk (peer-1) has two transfers waiting for permission, Laptop (peer-2) one; both ask every time.
class ApprovalCommands : public StartedShell {
 protected:
  void SetUp() override {
    StartedShell::SetUp();
    reset_lists();
  }
  // Also called inside the test loops, because a settled request can't be answered again and
  // "block" or "decline" adds history. Emitted events are not cleared here, so the loops count
  // from a position with events_since.
  void reset_lists() {
    auto desk = paired("peer-1", "Desk");
    auto laptop = paired("peer-2", "Laptop");
    desk.incoming_policy = laptop.incoming_policy = IncomingPolicy::ask_every_time;
    change_state([&](auto &s) {
      // Desk must stay first and Laptop second: the tests read their policies as peers[0] and
      // peers[1].
      s.peers = {desk, laptop};
      s.incoming_transfer_requests = {request("in-1", "peer-1", "job-1"), request("in-2", "peer-1", "job-2"),
                                      request("in-3", "peer-2", "job-3")};
      s.schedules = {incoming_row("peer-1", "job-1"), incoming_row("peer-1", "job-2"),
                     incoming_row("peer-2", "job-3")};
      s.history.clear();
    });
  }
  // Returns the events from index first to the end. The caller takes first from the list's size
  // just before its command: with 4 events already there, first is 4 and the result starts at the
  // fifth. It must not exceed the current size.
  std::vector<EmittedEvent> events_since(std::size_t first) const {
    auto all = shell_.events()->events();
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }
  // What state.json holds now, so every check below is of the saved change.
  roro::state::PersistedState saved() {
    auto document = roro::state::read_state_document(read_file(app_data_ / "state.json"));
    // An unreadable document fails the test here but doesn't stop it; the empty state returned
    // below then makes request_of or row_of throw instead of an error being dereferenced.
    EXPECT_TRUE(document.ok()) << document.error();
    return document.ok() ? *document : roro::state::PersistedState{};
  }
  // The result refers into s, so s must outlive it; the tests keep the state in a local such as
  // after. With duplicate ids the first match is returned.
  static const IncomingTransferRequest &request_of(const roro::state::PersistedState &s, const std::string &id) {
    for (const auto &r : s.incoming_transfer_requests)
      if (r.id == id) return r;
    // ASSERT macros can't be used in a function that returns a value, so a missing request ends
    // the test by exception.
    throw std::runtime_error("no request " + id);
  }
  static const ScheduledTransfer &row_of(const roro::state::PersistedState &s, const std::string &job) {
    for (const auto &row : s.schedules)
      if (row.id == job) return row;
    throw std::runtime_error("no row " + job);
  }
};

TEST_F(ApprovalCommands, PolicyRefusalsChangeNothingAndTellNothing) {
  const std::string invalid = "error invalid args `policy` for command `set_device_incoming_policy`: ";
  struct Case {
    json args;
    std::string expected;
  };
  // The doubled braces around a single pair matter: {{"id", "peer-1"}} becomes a JSON object,
  // while {"id", "peer-1"} would become an array of two strings. The device is looked up only once
  // both arguments decode, so "gone" with "block" is the case that reaches that error.
  const Case cases[] = {
      {{{"id", "peer-1"}, {"policy", "never"}},
       invalid + "unknown variant `never`, expected one of `always-allow`, `ask-every-time`, `block`"},
      {{{"id", "peer-1"}, {"policy", "Always-Allow"}},
       invalid + "unknown variant `Always-Allow`, expected one of `always-allow`, `ask-every-time`, `block`"},
      {{{"id", "peer-1"}}, invalid + "command set_device_incoming_policy missing required key policy"},
      // The policy is decoded before the body looks for the device.
      {{{"id", "gone"}, {"policy", "never"}},
       invalid + "unknown variant `never`, expected one of `always-allow`, `ask-every-time`, `block`"},
      {{{"policy", "block"}},
       "error invalid args `id` for command `set_device_incoming_policy`: command set_device_incoming_policy missing required key id"},
      {{{"id", "gone"}, {"policy", "block"}}, "error That paired device no longer exists"},
  };
  // One snapshot serves the whole loop, since no refused call may change the state.
  const auto before = persisted();
  for (const auto &c : cases) EXPECT_EQ(call("set_device_incoming_policy", c.args), c.expected) << c.args.dump();
  EXPECT_EQ(persisted(), before);
  EXPECT_EQ(saved(), before);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(ApprovalCommands, APolicySettlesOnlyThatDevicesWaitingRequests) {
  struct Case {
    const char *policy;
    IncomingPolicy stored;
    const char *request_status;
    const char *row_status;
    const char *row_detail;
    std::size_t history;
  };
  // "always-allow" approves both Desk requests but leaves their rows Waiting, because the sender
  // still has to reconnect. "block" ends both transfers, hence 2 history entries. "ask-every-time"
  // sets the policy Desk already has, so the lists stay as they were.
  const Case cases[] = {
      {"always-allow", IncomingPolicy::always_allow, "Approved", "Waiting",
       "Incoming transfer allowed; waiting for the sender to reconnect", 0},
      {"block", IncomingPolicy::block, "Declined", "Declined",
       "Blocked by this device before transfer. No file payload was received.", 2},
      {"ask-every-time", IncomingPolicy::ask_every_time, "Pending", "Waiting", kAskingDetail, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.policy);
    reset_lists();
    // Taken after reset_lists, so that events from the reset or from earlier cases are left out.
    const auto first_event = shell_.events()->events().size();
    EXPECT_EQ(call("set_device_incoming_policy", {{"id", "peer-1"}, {"policy", c.policy}}), "ok null");

    const auto after = saved();
    EXPECT_EQ(after, persisted());
    EXPECT_EQ(after.peers[0].incoming_policy, c.stored);
    EXPECT_EQ(after.peers[1].incoming_policy, IncomingPolicy::ask_every_time);
    for (const char *id : {"in-1", "in-2"}) EXPECT_EQ(request_of(after, id).status, c.request_status) << id;
    for (const char *job : {"job-1", "job-2"}) {
      EXPECT_EQ(row_of(after, job).status, c.row_status) << job;
      EXPECT_EQ(row_of(after, job).detail, c.row_detail) << job;
    }
    EXPECT_EQ(request_of(after, "in-3").status, "Pending") << "the other device's request waits on";
    EXPECT_EQ(row_of(after, "job-3").detail, kAskingDetail);
    EXPECT_EQ(after.history.size(), c.history);
    // The comparison covers order and number: one pair of events for each call, although two
    // requests are settled, and the same pair even when "ask-every-time" changes nothing.
    EXPECT_EQ(events_since(first_event),
              (std::vector<EmittedEvent>{{"incoming-policy-changed", "peer-1"}, {"devices-changed", nullptr}}));
  }
  // After "always-allow" the page's list of waiting transfers keeps only the other device's one.
  reset_lists();
  EXPECT_EQ(call("set_device_incoming_policy", {{"id", "peer-1"}, {"policy", "always-allow"}}), "ok null");
  // Of the three requests, in-1 and in-2 are now Approved, which leaves in-3.
  auto pending = json::parse(*shell_.call("get_pending_incoming_transfers"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], "in-3");
}

TEST_F(ApprovalCommands, EachAnswerSettlesTheRequestAndItsRow) {
  struct Case {
    const char *action;
    const char *status;  // of the request
    const char *row_status;
    const char *detail;
    IncomingPolicy desk_policy;
    const char *other_desk_request;  // in-2, Desk's other waiting transfer
    std::size_t history;
  };
  // "accept-once" and "decline" touch in-1 alone. "always-allow" also stores the policy for Desk,
  // and that approves in-2 as well, although the answer named only in-1.
  const Case cases[] = {
      {"accept-once", "Approved", "Waiting", "Approved once; waiting for Desk to reconnect",
       IncomingPolicy::ask_every_time, "Pending", 0},
      {"always-allow", "Approved", "Waiting", "Always allowed; waiting for Desk to reconnect",
       IncomingPolicy::always_allow, "Approved", 0},
      {"decline", "Declined", "Declined", "Declined by this device before transfer. No file payload was received.",
       IncomingPolicy::ask_every_time, "Pending", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.action);
    reset_lists();
    const auto first_event = shell_.events()->events().size();
    // Whole seconds taken before the call, so finished_at may be equal or later. Below,
    // value_or(0) turns a missing time into a failed check.
    const auto started = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_EQ(call("respond_to_incoming_transfer", {{"requestId", "in-1"}, {"action", c.action}}), "ok null");

    const auto after = saved();
    EXPECT_EQ(after, persisted());
    EXPECT_EQ(request_of(after, "in-1").status, c.status);
    const auto &row = row_of(after, "job-1");
    EXPECT_EQ(row.status, c.row_status);
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(after.peers[0].incoming_policy, c.desk_policy);
    EXPECT_EQ(request_of(after, "in-2").status, c.other_desk_request);
    EXPECT_EQ(request_of(after, "in-3").status, "Pending");
    EXPECT_EQ(after.history.size(), c.history);
    if (c.history == 1) {
      EXPECT_GE(row.finished_at.value_or(0), started);
      EXPECT_EQ(after.history[0].job_id, "job-1");
      // History says "Received" where the schedule row says "Incoming".
      EXPECT_EQ(after.history[0].direction, "Received");
      EXPECT_EQ(after.history[0].outcome, "Declined");
    } else {
      EXPECT_FALSE(row.finished_at.has_value());
    }
    // The first event carries the request id, not the job id. "always-allow" emits the same two
    // events as the other answers, without "incoming-policy-changed", even though it changes the
    // policy.
    EXPECT_EQ(events_since(first_event),
              (std::vector<EmittedEvent>{{"incoming-transfer-decided", "in-1"}, {"schedules-changed", nullptr}}));
  }
}

TEST_F(ApprovalCommands, AnswerRefusalsChangeNothingAndTellNothing) {
  // Adds one request for each refusal that the standard lists can't cause: an id used twice, a
  // peer that isn't paired, and a request already decided.
  change_state([](auto &s) {
    s.incoming_transfer_requests.push_back(request("twin", "peer-2", "job-4"));
    s.incoming_transfer_requests.push_back(request("twin", "peer-2", "job-5"));
    s.incoming_transfer_requests.push_back(request("orphan", "peer-9", "job-6"));
    auto decided = request("in-old", "peer-1", "job-7");
    decided.status = "Approved";
    s.incoming_transfer_requests.push_back(decided);
  });
  const std::string choose = "error Choose Accept once, Always allow, or Decline";
  const std::string not_pending = "error That incoming transfer request is no longer pending";
  struct Case {
    json args;
    std::string expected;
  };
  // Argument types are checked first, then the request, then the action: "unknown" with "approve"
  // is reported as no longer pending, not as a wrong choice. Actions must match exactly, so a
  // capital letter or a trailing space is refused.
  const Case cases[] = {
      {{{"requestId", "in-1"}, {"action", "Accept-Once"}}, choose},
      {{{"requestId", "in-1"}, {"action", "DECLINE"}}, choose},
      {{{"requestId", "in-1"}, {"action", ""}}, choose},
      {{{"requestId", "in-1"}, {"action", "always-allow "}}, choose},
      {{{"requestId", "unknown"}, {"action", "accept-once"}}, not_pending},
      {{{"requestId", "unknown"}, {"action", "approve"}}, not_pending},
      {{{"requestId", "in-old"}, {"action", "decline"}}, not_pending},
      {{{"requestId", "twin"}, {"action", "accept-once"}},
       "error That incoming transfer request is ambiguous. Dismiss the old requests and ask the sender to retry."},
      {{{"requestId", "orphan"}, {"action", "always-allow"}}, "error That paired device no longer exists"},
      {{{"requestId", "in-1"}, {"action", 1}},
       "error invalid args `action` for command `respond_to_incoming_transfer`: invalid type: integer `1`, expected a string"},
      {{{"requestId", "in-1"}},
       "error invalid args `action` for command `respond_to_incoming_transfer`: command respond_to_incoming_transfer missing required key action"},
  };
  // Taken after the extra requests are added, so they are part of what must stay unchanged.
  const auto before = persisted();
  for (const auto &c : cases) EXPECT_EQ(call("respond_to_incoming_transfer", c.args), c.expected) << c.args.dump();
  EXPECT_EQ(persisted(), before);
  EXPECT_EQ(saved(), before);
  EXPECT_TRUE(event_names().empty());
}

}  // namespace
}  // namespace shell_test
