/*
 * Runs the operations a user can ask for on the schedule list (create, queue, change destination,
 * cancel, recheck, retry and list) and compares the returned value, the rows in memory, the saved
 * rows, the events and the wakeups. The fixture makes real folders and paired devices; a test then
 * stores the rows it needs, calls one operation and looks at what is left. The recorders and
 * wakeups are shared by the cases of a table, so a loop that expects a success clears them before
 * the next case. Refusals are compared by their full text, and a case that breaks two rules at
 * once pins which check comes first. The last two tests cover a save that fails and a state lock
 * that is poisoned.
 */
#include "scheduler/schedule_requests.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "destinations/nas.hpp"
#include "scheduler_fixture.hpp"
#include "transfer/selection/source_scan.hpp"

namespace schedule_requests_test {

using namespace scheduler_test;
using namespace roro::scheduler;
using roro::records::ConnectionMode;

// Time stands at kStart until a test advances the clock, so expected times can be written as
// kStart plus a number of seconds. The folders live under the device's own folder and are reached
// through the paths at the end of the class.
class ScheduleRequests : public ::testing::Test {
 protected:
  // Photos holds one file at the top and one in a subfolder, 4 + 2 bytes. Tests that select it
  // therefore expect 2 files and 6 bytes, which also shows that subfolders are counted; changing
  // these contents breaks those figures and the source comparison in the retry test.
  ScheduleRequests() {
    write(photos / "a.jpg", "aaaa");
    write(photos / "trip" / "b.jpg", "bb");
    fs::create_directories(empty);
    fs::create_directories(backup);
    device.change([](PersistedState &lists) {
      PairedDevice desk;
      desk.id = "desk";
      desk.display_name = "Desk";
      // The other two devices start as copies of desk and differ in id, name and a single setting,
      // so a different answer for them comes from that setting: inbox may only receive, paused is
      // disabled.
      PairedDevice inbox = desk;
      inbox.id = "inbox";
      inbox.display_name = "Inbox";
      inbox.connection_mode = ConnectionMode::receive_only;
      PairedDevice paused = desk;
      paused.id = "paused";
      paused.display_name = "Paused";
      paused.enabled = false;
      lists.peers = {desk, inbox, paused};
    });
  }
  // Creates the parent folders first because opening an output stream does not create them. Binary
  // mode keeps the byte count equal to the length of the text on every platform, and the temporary
  // stream is closed at the end of the statement, so the file is complete when a scan reads it.
  static void write(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A local copy of Photos to Backup, due in one hour. Tests start from this request and edit just
  // the fields they are about, so a refusal can be put down to the edit.
  ScheduleRequest local_request() {
    ScheduleRequest request;
    request.paths = {photos.string()};
    request.destination = backup.string();
    request.due_at = kStart + 3600;
    return request;
  }
  // Prepares the share and stores the same record that it returns, so a test can compare a
  // schedule's NAS record with it. The check is an EXPECT because a fatal ASSERT cannot be used in
  // a function that returns a value, and the error text is read only when preparing failed.
  roro::records::MountedNas save_nas() {
    fs::create_directories(share);
    auto prepared = roro::destinations::prepare_mounted_nas_folder(share, "Share", std::nullopt, device.state->state_path);
    EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.error());
    device.change([&](PersistedState &lists) { lists.mounted_nas.push_back(*prepared); });
    return *prepared;
  }
  // Passes a callback that notes the id of the row it is given. The announced list thus shows both
  // whether a new schedule was announced and which one, apart from the events in the sink.
  roro::Result<ScheduledTransfer> create(ScheduleRequest request) {
    return create_schedule(*device.state, sink, std::move(request),
                           [this](const ScheduledTransfer &row) { announced.push_back(row.id); });
  }
  // Replaces the whole list instead of adding to it, so rows left by an earlier case are gone.
  // History is not touched and has to be cleared separately where it is counted.
  void put(std::vector<ScheduledTransfer> rows) {
    device.change([&](PersistedState &lists) { lists.schedules = std::move(rows); });
  }
  // Reads the row from memory, while device.saved() gives what was stored; the difference matters
  // when a save fails. The id must be in the list, since the lookup result is dereferenced
  // directly.
  ScheduledTransfer live(const std::string &id) { return *row_of(device.snapshot(), id); }
  std::vector<std::string> events() { return sink.names(); }
  // A wait of zero asks for the wakeup without blocking the test. A caller that wants to know
  // about one operation polls once beforehand and drops the answer, so an earlier wakeup is not
  // counted.
  bool cancellation_woken() { return device.state->cancellation_wakeup.wait_for(std::chrono::milliseconds(0)); }

  // Has to stay above device: members are built in the order they are declared, and device is
  // given this clock. The sink and the folder paths read device in turn, so they have to stay
  // below it.
  roro::runtime::TestClock clock;
  Device device{"Laptop", clock};
  RecordingEvents &sink = *device.events;
  std::vector<std::string> announced;
  fs::path photos = device.folder / "Photos";
  fs::path empty = device.folder / "Empty";
  fs::path backup = device.folder / "Backup";
  fs::path share = device.folder / "Share";
};

// Several cases break two rules, and the expected text tells which check ran first. A request due
// now with an empty selection is refused for its time, and an unreadable path with an unknown
// device is refused for the path.
TEST_F(ScheduleRequests, CreatingChecksInOrderAndTheFirstRefusalChangesNothing) {
  const std::string missing = (device.folder / "gone").string();
  // The expected text is taken from the scan itself, so the test asks that create passes the
  // scan's error on unchanged and does not depend on its wording.
  auto unreadable = roro::transfer::preview_send_selection({missing});
  ASSERT_FALSE(unreadable.ok());
  struct Case {
    const char *what;
    std::function<void(ScheduleRequest &)> edit;
    std::string refusal;
  };
  // Naming both a device and a NAS folder is refused before the folder is looked up, as the
  // unknown folder id in that case goes unmentioned. The id "Desk" is unknown although a device is
  // displayed under that name: ids are matched exactly, with case, and display names do not count.
  const Case cases[] = {
      {"due now, even with nothing selected", [&](auto &r) { r.due_at = kStart, r.paths = {empty.string()}; },
       "Choose a time in the future"},
      {"due in the past", [](auto &r) { r.due_at = kStart - 1; }, "Choose a time in the future"},
      {"an unreadable selection, before the device", [&](auto &r) { r.paths = {missing}, r.peer_id = "nobody"; },
       unreadable.error()},
      {"no file", [&](auto &r) { r.paths = {empty.string()}; }, "The selection contains no files"},
      {"device and NAS folder, the folder unknown",
       [](auto &r) { r.peer_id = "desk", r.mounted_nas_id = "removed"; },
       "Choose either a receiver or a mounted folder"},
      {"an unknown NAS folder", [](auto &r) { r.mounted_nas_id = "removed"; },
       "This saved NAS folder was removed. Add it again from Connections."},
      {"no destination", [](auto &r) { r.destination.reset(); }, "Choose a local destination folder"},
      {"a destination that is gone", [&](auto &r) { r.destination = missing; },
       "The local destination folder is no longer available"},
      {"a destination that is a file", [&](auto &r) { r.destination = (photos / "a.jpg").string(); },
       "The local destination folder is no longer available"},
      {"an unknown device", [](auto &r) { r.peer_id = "Desk"; }, "Select a paired destination device"},
      {"a receive-only device", [](auto &r) { r.peer_id = "inbox"; },
       "This connection is configured for receiving only. Change its direction from Connections before sending."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one edit cannot carry over into the next request.
    auto request = local_request();
    c.edit(request);
    auto created = create(request);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), c.refusal);
    // Nothing is cleared between these cases. Since every request is refused, the list, the events
    // and the announcements must stay empty throughout, and anything left behind by an earlier
    // case would show up here as well.
    EXPECT_TRUE(device.snapshot().schedules.empty());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(announced.empty());
  }
}

// An absent folder id or name is filled with the default, while an absent path stays absent. The
// stored row is compared as a whole with the returned one, which also proves that just one row was
// saved.
TEST_F(ScheduleRequests, NetworkSchedulesGoToTheDeviceAndAreAnnounced) {
  struct Case {
    const char *peer;
    std::optional<std::string> id, name, path;
    std::string stored_id, stored_name;
  };
  const Case cases[] = {
      {"desk", std::nullopt, std::nullopt, std::nullopt, "default", "Default receive folder"},
      {"desk", "photos", "Photos", "2026/May", "photos", "Photos"},
      {"desk", "", "", std::nullopt, "", ""},  // given empty texts are kept as given
      {"paused", std::nullopt, std::nullopt, std::nullopt, "default", "Default receive folder"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.peer);
    // Without these three resets the second case would find two rows, two events and two ids, and
    // the exact comparisons at the end of the loop would fail.
    put({});
    sink.clear();
    announced.clear();
    auto request = local_request();
    request.peer_id = c.peer;
    // Asked for on purpose and expected to be false in the row: a schedule that goes to a device
    // does not keep this choice from the request. The conflict policy set next is kept.
    request.verify_destination = true;
    request.conflict_policy = roro::records::ConflictPolicy::skip_identical;
    request.remote_destination_id = c.id;
    request.remote_destination_name = c.name;
    request.remote_destination_path = c.path;
    auto created = create(request);
    ASSERT_TRUE(created.ok()) << created.error();
    const auto &row = *created;
    // The id is generated for each schedule, so its length is checked and its value is then used
    // to recognise the row in the announcements.
    EXPECT_EQ(row.id.size(), 36u);
    EXPECT_EQ(row.direction, "Outgoing");
    EXPECT_EQ(row.kind, "Scheduled");
    EXPECT_EQ(row.status, "Scheduled");
    EXPECT_EQ(row.detail, "Ready to run at the scheduled time");
    EXPECT_EQ(row.peer_id, c.peer);
    EXPECT_EQ(row.peer_name, row.destination_name);
    EXPECT_EQ(row.destination, std::nullopt) << "a folder given with a device is ignored";
    EXPECT_EQ(row.remote_destination_id, c.stored_id);
    EXPECT_EQ(row.remote_destination_name, c.stored_name);
    EXPECT_EQ(row.remote_destination_path, c.path);
    EXPECT_FALSE(row.verify_destination);
    EXPECT_EQ(row.conflict_policy, roro::records::ConflictPolicy::skip_identical);
    EXPECT_EQ(row.source_name, "Photos");
    // The figures come from scanning Photos when the schedule is created: a.jpg with 4 bytes and
    // trip/b.jpg with 2. Retrying later compares the source with such stored totals.
    EXPECT_EQ(row.file_count, 2u);
    EXPECT_EQ(row.total_bytes, 6u);
    EXPECT_EQ(row.due_at, kStart + 3600);
    // A new schedule has no delay of its own, so the first attempt falls on the due time. Later
    // transitions move this field to hold a row back or bring it forward.
    EXPECT_EQ(row.next_attempt_at, kStart + 3600);
    EXPECT_EQ(row.created_at, kStart);
    EXPECT_EQ(row.attempts, 0u);
    EXPECT_EQ(device.saved().schedules, std::vector<ScheduledTransfer>{row}) << "saved before it is announced";
    EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});
    EXPECT_EQ(announced, std::vector<std::string>{row.id});
  }
  // The announcements were cleared at the start of each pass, so the first id here belongs to the
  // last case, the paused device.
  EXPECT_EQ(live(announced.front()).peer_name, "Paused") << "a disabled device can be scheduled";
}

// Two schedules are created in turn and both stay in the list, one for a plain folder and one for
// a saved NAS folder. Neither has a peer, so the folder's name fills the place where a device name
// would stand.
TEST_F(ScheduleRequests, LocalAndNasSchedulesNameTheirFolder) {
  auto nas = save_nas();
  auto local = local_request();
  // The trailing slash separates the two uses of the path: it is stored exactly as given, but the
  // name shown for it is still "Backup", not an empty last component.
  local.destination = backup.string() + "/";
  auto created = create(local);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->destination, backup.string() + "/");
  EXPECT_EQ(created->peer_name, "Backup");
  EXPECT_EQ(created->destination_name, "Backup");
  EXPECT_EQ(created->peer_id, std::nullopt);
  EXPECT_EQ(created->remote_destination_id, std::nullopt);
  EXPECT_EQ(created->mounted_nas, std::nullopt);
  EXPECT_FALSE(created->verify_destination);

  auto to_nas = local_request();
  to_nas.destination = backup.string();  // dropped for the NAS folder's own path
  to_nas.mounted_nas_id = nas.id;
  // A remote folder id has meaning for a device only. It is set here to show that the NAS schedule
  // drops it.
  to_nas.remote_destination_id = "photos";
  created = create(to_nas);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->destination, nas.path);
  EXPECT_EQ(created->peer_name, "Share");
  // The row carries the full NAS record and not just its id, so the comparison covers each field
  // that takes part in the record's equality.
  EXPECT_EQ(created->mounted_nas, nas);
  EXPECT_TRUE(created->verify_destination) << "a NAS copy is always verified";
  EXPECT_EQ(created->remote_destination_id, std::nullopt);
  EXPECT_TRUE(announced.empty()) << "only network schedules are announced";
  EXPECT_EQ(device.saved().schedules.size(), 2u);

  // Removes the folder on disk but leaves its record in the saved list. The lookup by id therefore
  // still succeeds, and the refusal has to come from the attempt to write to the folder.
  fs::remove_all(share);
  created = create(to_nas);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), roro::destinations::probe_folder_write_access(nas, device.state->state_path).error())
      << "the write probe's sentence is passed on";
}

// The path is normalised before its last component is taken. A closing slash or "/." does not hide
// the name "backup", while "/srv/.." comes down to the root, which has no name and gets the
// fallback. The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF
// BD, so that the name is valid text.
TEST(LocalFolderName, IsTheLastComponentOrLocalFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/backup", "backup"},     {"/srv/backup/", "backup"}, {"/srv/backup/.", "backup"},
      {"/", "Local folder"},         {"/srv/..", "Local folder"}, {"backup", "backup"},
      {"/srv/b\xff", "b\xEF\xBF\xBD"}, {"", "Local folder"},
  };
  for (const auto &[path, name] : cases) EXPECT_EQ(local_folder_name(path), name) << path;
}

// The first two cases name the same unknown device. With an empty folder the selection is blamed,
// and with a good one the device is, so the selection is checked first. Refused sends leave
// neither a row nor an event.
TEST_F(ScheduleRequests, QueuingChecksTheSelectionThenTheDevice) {
  const std::pair<QueuedSendRequest, std::string> cases[] = {
      {{{empty.string()}, "nobody"}, "The selection contains no files"},
      {{{photos.string()}, "nobody"}, "Select a paired destination device"},
      {{{photos.string()}, "inbox"},
       "This connection is configured for receiving only. Change its direction from Connections before sending."},
  };
  for (const auto &[request, refusal] : cases) {
    auto queued = enqueue_send(*device.state, sink, request);
    ASSERT_FALSE(queued.ok());
    EXPECT_EQ(queued.error(), refusal);
  }
  EXPECT_TRUE(device.snapshot().schedules.empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(ScheduleRequests, QueuedSendsAreDueAtOnceAndSayWhetherTheDeviceIsInView) {
  // Puts desk, and no other device, into the list of devices in view. The lock is held by a
  // temporary and ends with this statement, so the enqueue calls below can take it again.
  device.state->presence.discovery.nearby.lock().value()->emplace("desk", roro::records::DiscoveredDevice{});
  struct Case {
    std::string peer;
    std::string detail;
  };
  const Case cases[] = {
      {"desk", "Queued for automatic retry to Desk"},
      {"paused", "Waiting for Paused to come online"},  // disabled devices are queued too
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.peer);
    // Clears the events and, with the next line, uses up a wakeup left by the previous case, so
    // the checks at the end of the loop speak of this enqueue alone.
    sink.clear();
    (void)device.state->schedule_wakeup.wait_for(std::chrono::milliseconds(0));
    // Moves time on in each pass, so that the three equal times below are shown to be the moment
    // of queuing and not the start time or that of the previous case.
    clock.advance(std::chrono::seconds(10));
    const std::int64_t now = schedule_now(*device.state);
    auto queued = enqueue_send(*device.state, sink, {{photos.string()}, c.peer,
                                                     roro::records::ConflictPolicy::skip_identical, "photos"});
    ASSERT_TRUE(queued.ok()) << queued.error();
    EXPECT_EQ(queued->kind, "Queued");
    EXPECT_EQ(queued->status, "Waiting");
    EXPECT_EQ(queued->detail, c.detail);
    EXPECT_EQ(queued->peer_id, c.peer);
    EXPECT_EQ(queued->remote_destination_id, "photos");
    // The id was given without a name. The two are filled in independently: "photos" is kept as
    // the id while the name falls back to the default text.
    EXPECT_EQ(queued->remote_destination_name, "Default receive folder");
    EXPECT_EQ(queued->remote_destination_path, std::nullopt);
    EXPECT_EQ(queued->due_at, now);
    EXPECT_EQ(queued->created_at, now);
    EXPECT_EQ(queued->next_attempt_at, now);
    EXPECT_EQ(queued->conflict_policy, roro::records::ConflictPolicy::skip_identical);
    // Rows are not reset in this loop, so the list grows with each case and the new row is looked
    // for at its end.
    EXPECT_EQ(device.saved().schedules.back(), *queued);
    EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});
    EXPECT_TRUE(device.state->schedule_wakeup.wait_for(std::chrono::milliseconds(0))) << "the runner is woken";
  }

  // Desk is still listed as in view, so the only thing that has changed is that the list can no
  // longer be read. The send is accepted all the same, and just its text falls back to waiting.
  poison(device.state->presence.discovery.nearby);
  auto queued = enqueue_send(*device.state, sink, {{photos.string()}, "desk"});
  ASSERT_TRUE(queued.ok()) << "a broken device list only means the device is not in view";
  EXPECT_EQ(queued->detail, "Waiting for Desk to come online");
}

// The row is not edited in place. It is closed as Cancelled and a second row with a new id is
// appended, because progress made in the old folder does not apply to the new one.
TEST_F(ScheduleRequests, ChangingADestinationReplacesAnUnstartedOutgoingRow) {
  struct Case {
    const char *status;
    const char *direction;
    const char *refusal;  // none: replaced
  };
  // Scheduled, Waiting and Blocked rows can be redirected; running and finished ones cannot. An
  // incoming row is answered as if it did not exist, the same text an unknown id gets.
  const Case cases[] = {
      {"Scheduled", "Outgoing", nullptr},
      {"Waiting", "Outgoing", nullptr},
      {"Blocked", "Outgoing", nullptr},
      {"Running", "Outgoing", "That transfer destination can no longer be changed"},
      {"Completed", "Outgoing", "That transfer destination can no longer be changed"},
      {"Failed", "Outgoing", "That transfer destination can no longer be changed"},
      {"Cancelled", "Outgoing", "That transfer destination can no longer be changed"},
      {"Declined", "Outgoing", "That transfer destination can no longer be changed"},
      {"Waiting", "Incoming", "That outgoing transfer no longer exists"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + c.status);
    auto row = outgoing_row("row", c.status, "desk");
    row.direction = c.direction;
    row.kind = "Queued";
    // Progress, reuse and attempts are all set to something other than zero. The old row must keep
    // these values and the new row must start from zero, so neither result can come about by
    // default.
    row.transferred_bytes = 1000;
    row.transferred_files = 1;
    row.reused = {500, 1};
    row.attempts = 3;
    row.remote_destination_path = "old";
    put({row});
    sink.clear();
    // One second later than kStart, so that the old row's finish time and the new row's attempt
    // time can be told from the row's earlier times.
    clock.advance(std::chrono::seconds(1));
    const std::int64_t now = schedule_now(*device.state);
    auto changed = change_queued_destination(*device.state, sink, "row", "photos", "Photos", std::nullopt);
    if (c.refusal) {
      ASSERT_FALSE(changed.ok());
      EXPECT_EQ(changed.error(), c.refusal);
      EXPECT_EQ(device.snapshot().schedules, std::vector<ScheduledTransfer>{row});
      EXPECT_TRUE(events().empty());
      continue;
    }
    ASSERT_TRUE(changed.ok()) << changed.error();
    auto rows = device.saved().schedules;
    ASSERT_EQ(rows.size(), 2u);
    // Starts from the stored row and changes three fields. Comparing complete rows then also
    // catches a change to a field that should have been left alone, such as the progress.
    auto old = row;
    old.status = "Cancelled";
    old.finished_at = now;
    old.detail = "Destination changed. Saved files and partial data in the previous folder are kept.";
    EXPECT_EQ(rows[0], old);
    auto next = row;
    // The new id cannot be known beforehand, so it is copied from the result and checked
    // separately to differ from the old one. The due time is not among the changed fields: the new
    // row inherits it, and only the next attempt is moved to now.
    next.id = rows[1].id;
    next.remote_destination_id = "photos";
    next.remote_destination_name = "Photos";
    next.remote_destination_path.reset();
    next.status = "Waiting";
    next.detail = "New transfer to Photos; files in the previous folder are kept";
    next.next_attempt_at = now;
    next.attempts = 0;
    next.reused = {};
    next.transferred_bytes = 0;
    next.transferred_files = 0;
    EXPECT_EQ(rows[1], next);
    EXPECT_NE(next.id, row.id);
    EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});
    // The old row ends as Cancelled, yet no history record is written for it, unlike a row ended
    // through cancel_schedule.
    EXPECT_TRUE(device.snapshot().history.empty());
  }
  auto unknown = change_queued_destination(*device.state, sink, "nothing", "photos", "Photos", "a");
  EXPECT_EQ(unknown.error(), "That outgoing transfer no longer exists");
}

// The order of the checks shows in the first two cases: a running incoming row is refused for
// running, and a completed incoming row for being incoming. For an accepted cancel the text
// follows the kind of the row, not its status, so Waiting and Blocked queued rows read the same.
TEST_F(ScheduleRequests, CancellingRefusesRunningThenIncomingThenFinishedRows) {
  struct Case {
    const char *status;
    const char *direction;
    const char *kind;
    const char *outcome;  // the refusal, or the cancelled row's detail
  };
  const Case cases[] = {
      {"Running", "Incoming", "Queued", "This transfer is already running. Cancel it from Queue instead."},
      {"Completed", "Incoming", "Queued", "Incoming schedules are managed by the sending device"},
      {"Waiting", "Incoming", "Scheduled", "Incoming schedules are managed by the sending device"},
      {"Failed", "Outgoing", "Queued", "That schedule has already finished"},
      {"Declined", "Outgoing", "Scheduled", "That schedule has already finished"},
      {"Waiting", "Outgoing", "Queued", "Removed from the transfer queue"},
      {"Blocked", "Outgoing", "Queued", "Removed from the transfer queue"},
      {"Scheduled", "Outgoing", "Scheduled", "Cancelled before the transfer started"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + c.kind + " " + c.status);
    auto row = outgoing_row("row", c.status, "desk");
    row.direction = c.direction;
    row.kind = c.kind;
    row.transferred_bytes = 300;
    row.transferred_files = 1;
    put({row});
    // Storing a new row leaves the history of the previous case in place, and the check below
    // expects exactly one record.
    device.change([](PersistedState &lists) { lists.history.clear(); });
    sink.clear();
    (void)cancellation_woken();
    // The outcome column holds either a refusal or the detail of a cancelled row, and these two
    // phrases tell them apart. A change to either success text in the table has to be repeated
    // here, or the case is taken for a refusal.
    const bool refused = std::string(c.outcome).find("Removed") == std::string::npos &&
                         std::string(c.outcome).find("Cancelled before") == std::string::npos;
    auto cancelled = cancel_schedule(*device.state, sink, "row");
    if (refused) {
      ASSERT_FALSE(cancelled.ok());
      EXPECT_EQ(cancelled.error(), c.outcome);
      EXPECT_EQ(live("row"), row);
      EXPECT_TRUE(events().empty());
      EXPECT_FALSE(cancellation_woken());
      continue;
    }
    ASSERT_TRUE(cancelled.ok()) << cancelled.error();
    auto saved = device.saved();
    EXPECT_EQ(row_of(saved, "row")->status, "Cancelled");
    EXPECT_EQ(row_of(saved, "row")->detail, c.outcome);
    EXPECT_EQ(row_of(saved, "row")->finished_at, kStart);
    // The record is built from the row: its id becomes the job id, the 300 bytes already sent are
    // kept as the amount transferred, and the scheduled flag is true for the kind "Scheduled" but
    // not for "Queued".
    ASSERT_EQ(saved.history.size(), 1u);
    EXPECT_EQ(saved.history[0].outcome, "Cancelled");
    EXPECT_EQ(saved.history[0].detail, c.outcome);
    EXPECT_EQ(saved.history[0].job_id, "row");
    EXPECT_EQ(saved.history[0].bytes_transferred, 300u);
    EXPECT_EQ(saved.history[0].finished_at, kStart);
    EXPECT_EQ(saved.history[0].scheduled, std::string(c.kind) == "Scheduled");
    EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});
    EXPECT_TRUE(cancellation_woken()) << "the receiving device hears of it at once";
  }
  EXPECT_EQ(cancel_schedule(*device.state, sink, "nothing").error(), "That schedule no longer exists");
}

// An unknown id gets the same answer as an incoming row. A row that was found but is not Blocked
// gets its own text, whether it is still waiting or has already failed.
TEST_F(ScheduleRequests, OnlyBlockedOutgoingRowsGoBackToTheirChecks) {
  struct Case {
    const char *id;
    const char *status;
    const char *direction;
    const char *refusal;
  };
  const Case cases[] = {
      {"row", "Blocked", "Outgoing", nullptr},
      {"row", "Waiting", "Outgoing", "This job is not waiting for safety checks"},
      {"row", "Failed", "Outgoing", "This job is not waiting for safety checks"},
      {"row", "Blocked", "Incoming", "Retry this job on its sending device"},
      {"other", "Blocked", "Outgoing", "Retry this job on its sending device"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.direction + " " + c.status);
    auto row = outgoing_row("row", c.status, "desk");
    row.direction = c.direction;
    // Ten minutes ahead, so that an accepted request visibly pulls the next attempt back to the
    // present. The 700 bytes of progress must survive, since the transfer goes on from them.
    row.next_attempt_at = kStart + 600;
    row.transferred_bytes = 700;
    put({row});
    sink.clear();
    auto retried = retry_schedule_checks(*device.state, sink, c.id);
    if (c.refusal) {
      ASSERT_FALSE(retried.ok());
      EXPECT_EQ(retried.error(), c.refusal);
      EXPECT_EQ(live("row"), row);
      continue;
    }
    ASSERT_TRUE(retried.ok()) << retried.error();
    auto expected = row;
    expected.status = "Waiting";
    expected.next_attempt_at = kStart;
    expected.detail = "Will recheck destination safety before continuing from saved data";
    EXPECT_EQ(*row_of(device.saved(), "row"), expected);
    EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});
  }
}

// A retry needs a failed outgoing row with a device that is still paired, enabled and allowed to
// receive, and a source with the same totals as before. The first rule that fails decides the
// text.
TEST_F(ScheduleRequests, RetryingAFailedSendChecksInOrderAndKeepsItsId) {
  // Describes Photos as it is on disk, 2 files and 6 bytes, with 4 bytes already sent. Without an
  // edit this row can be retried, as the end of the test shows.
  auto failed_row = [this] {
    auto row = outgoing_row("row", "Failed", "desk");
    row.kind = "Queued";
    row.paths = {photos.string()};
    row.file_count = 2;
    row.total_bytes = 6;
    row.transferred_bytes = 4;
    row.attempts = 4;
    row.finished_at = kStart - 5;
    row.due_at = kStart - 100;
    return row;
  };
  struct Case {
    const char *what;
    std::function<void(ScheduledTransfer &)> edit;
    std::string refusal;
  };
  // Many edits break a later rule too, which fixes the order. The incoming row is also Cancelled,
  // so direction comes before status; the declined row also names an unknown device, so status
  // comes before the device; the device cases have no paths, so the device comes before the
  // source. For the gained byte the row says 5 while the disk has 6. The last case sets the totals
  // to zero with the paths, so that an empty selection does not also differ in size.
  const Case cases[] = {
      {"another id", [](auto &r) { r.id = "other"; },
       "The original transfer details are no longer available. Start a new transfer instead."},
      {"an incoming row", [](auto &r) { r.direction = "Incoming", r.status = "Cancelled"; },
       "Retry this transfer on its sending device"},
      {"a local copy", [](auto &r) { r.peer_id.reset(), r.status = "Cancelled"; },
       "Retry this transfer on its sending device"},
      {"a declined send", [](auto &r) { r.status = "Declined", r.peer_id = "gone"; },
       "Only failed transfers can be retried. Cancelled and declined transfers stay final."},
      {"a forgotten device", [](auto &r) { r.peer_id = "gone", r.paths.clear(); },
       "The paired device was forgotten. Pair it again and start a new transfer."},
      {"a paused device", [](auto &r) { r.peer_id = "paused", r.paths.clear(); },
       "This device connection is paused. Enable it before retrying."},
      {"a receive-only device", [](auto &r) { r.peer_id = "inbox", r.paths.clear(); },
       "This connection no longer allows sending. Update its connection permissions before retrying."},
      {"a source that gained a byte", [](auto &r) { r.total_bytes = 5; },
       "The source changed since this transfer began (now 2 files / 6 bytes; originally 2 files / 5 bytes). "
       "The receiver's saved checkpoint was kept, but it cannot be safely reused. Start a new transfer."},
      {"a source that lost a file", [](auto &r) { r.file_count = 3; },
       "The source changed since this transfer began (now 2 files / 6 bytes; originally 3 files / 6 bytes). "
       "The receiver's saved checkpoint was kept, but it cannot be safely reused. Start a new transfer."},
      {"no selection left", [](auto &r) { r.paths.clear(), r.file_count = 0, r.total_bytes = 0; },
       "The original source selection is no longer available. Start a new transfer instead."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto row = failed_row();
    c.edit(row);
    put({row});
    sink.clear();
    auto retried = retry_failed_job(*device.state, sink, "row");
    ASSERT_FALSE(retried.ok());
    EXPECT_EQ(retried.error(), c.refusal);
    EXPECT_EQ(device.snapshot().schedules, std::vector<ScheduledTransfer>{row});
    EXPECT_TRUE(events().empty());
  }

  auto row = failed_row();
  put({row});
  // Thirty seconds later, so both times below must have been set by the retry. The due time moves
  // along with the next attempt, whereas a changed destination keeps the old due time.
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(retry_failed_job(*device.state, sink, "row").ok());
  auto expected = row;
  expected.status = "Waiting";
  expected.detail = "Retry requested. Reconnecting to the receiver's saved checkpoint.";
  expected.finished_at.reset();
  expected.due_at = kStart + 30;
  expected.next_attempt_at = kStart + 30;
  EXPECT_EQ(device.saved().schedules, std::vector<ScheduledTransfer>{expected}) << "same id, attempts and progress";
  EXPECT_EQ(events(), std::vector<std::string>{"schedules-changed"});
}

// The second look, under the write lock, at a row that may have changed since the first.
TEST(ApplyRetryRequest, ChecksTheRowAgain) {
  struct Case {
    const char *what;
    std::function<void(ScheduledTransfer &)> edit;
    const char *refusal;
  };
  // The function is called directly on a row, with no device, lock or save involved. An incoming
  // row and a row without a device share one text here, which differs from the one
  // retry_failed_job gives for them.
  const Case cases[] = {
      {"incoming", [](auto &r) { r.direction = "Incoming"; },
       "Only a failed outgoing transfer can be retried from this device"},
      {"no device", [](auto &r) { r.peer_id.reset(); }, "Only a failed outgoing transfer can be retried from this device"},
      {"already waiting", [](auto &r) { r.status = "Waiting"; },
       "Only failed transfers can be retried. Cancelled and declined transfers stay final."},
      {"no paths", [](auto &r) { r.paths.clear(); },
       "The original source selection is no longer available. Start a new transfer instead."},
  };
  for (const auto &c : cases) {
    auto row = outgoing_row("row", "Failed", "desk");
    c.edit(row);
    // A refusal must come before the first assignment. The copy shows that no field of the row was
    // altered on the way to the error.
    auto before = row;
    auto applied = apply_retry_request(row, kStart);
    ASSERT_FALSE(applied.ok()) << c.what;
    EXPECT_EQ(applied.error(), c.refusal) << c.what;
    EXPECT_EQ(row, before) << c.what;
  }
}

// Rows due at the same time keep their relative order, so the sort has to be stable: tie-1 stands
// before tie-2 in the list and stays there, although early moves ahead of both.
TEST_F(ScheduleRequests, TheListIsSoonestFirstWithTiesInListOrder) {
  auto row = [](const char *id, std::int64_t due) {
    auto r = outgoing_row(id, "Waiting", "desk");
    r.due_at = due;
    return r;
  };
  put({row("late", kStart + 50), row("tie-1", kStart), row("early", kStart - 50), row("tie-2", kStart)});
  auto listed = list_scheduled_transfers(*device.state);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> ids;
  for (const auto &r : *listed) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "tie-1", "tie-2", "late"}));
  EXPECT_EQ(device.snapshot().schedules.front().id, "late") << "the list itself keeps its order";
}

// The change is made in memory first and then saved. When the save fails the caller gets an error
// and the later steps (history, event, wakeup) are skipped, but the change is not rolled back.
TEST_F(ScheduleRequests, AFailedSaveKeepsTheChangeInMemoryAndTellsNobody) {
  put({outgoing_row("row", "Waiting", "desk")});
  device.break_saves();
  auto cancelled = cancel_schedule(*device.state, sink, "row");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(live("row").status, "Cancelled");
  EXPECT_TRUE(device.snapshot().history.empty()) << "no history record for an unsaved cancel";
  EXPECT_FALSE(cancellation_woken());

  auto created = create(local_request());
  ASSERT_FALSE(created.ok());
  // The cancelled row plus the one just created: a new schedule stays in memory after a failed
  // save in the same way as a changed one.
  EXPECT_EQ(device.snapshot().schedules.size(), 2u);
  EXPECT_TRUE(events().empty());
}

TEST_F(ScheduleRequests, APoisonedStateLockRefusesEveryOperation) {
  // Stored before the lock is poisoned, because the list lives behind that very lock.
  put({outgoing_row("row", "Blocked", "desk")});
  poison(device.state->persisted);
  // Operations that return a value are wrapped so that their error alone is passed on, which lets
  // all seven share one signature and one loop. The expected text is the same for each, so none of
  // them may replace the lock's error with its own.
  const std::pair<const char *, std::function<roro::Status()>> operations[] = {
      {"create", [&] {
         auto created = create(local_request());
         return created ? roro::Status() : roro::fail(created.error());
       }},
      {"enqueue", [&] {
         auto queued = enqueue_send(*device.state, sink, {{photos.string()}, "desk"});
         return queued ? roro::Status() : roro::fail(queued.error());
       }},
      {"change", [&] { return change_queued_destination(*device.state, sink, "row", "a", "A", std::nullopt); }},
      {"cancel", [&] { return cancel_schedule(*device.state, sink, "row"); }},
      {"checks", [&] { return retry_schedule_checks(*device.state, sink, "row"); }},
      {"retry", [&] { return retry_failed_job(*device.state, sink, "row"); }},
      {"list", [&] {
         auto listed = list_scheduled_transfers(*device.state);
         return listed ? roro::Status() : roro::fail(listed.error());
       }},
  };
  for (const auto &[what, operation] : operations) {
    auto status = operation();
    ASSERT_FALSE(status.ok()) << what;
    EXPECT_EQ(status.error(), "State lock poisoned") << what;
  }
  EXPECT_TRUE(events().empty());
}

}  // namespace schedule_requests_test
