// Two instances of the program's state over loopback: one asks with the remote-destination
// commands, the other answers through its dispatcher and its destination desk.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "approvals/destination_desk.hpp"
#include "approvals/remote_destinations.hpp"
#include "approvals_fixture.hpp"
#include "network/dispatcher.hpp"
#include "network/shared_state_access.hpp"
#include "runtime/failure_marks.hpp"
#include "sessions/fake_session_state.hpp"
#include "sessions/task_helpers.hpp"
#include "sessions/tcp_stream.hpp"

namespace {

using namespace approvals_test;
using namespace roro::approvals;
using roro::Result;
using roro::Status;
using roro::records::DestinationRequest;
using roro::records::DestinationResponse;
using roro::records::PairedDevice;
using roro::sessions::testing::run_to_end;

// Builds the record one instance keeps of the other from that instance's own identity, so id and
// pinned key match what it really uses. It throws on failure because gtest's ASSERT macros cannot
// be used in a function that returns a value.
PairedDevice paired_as(roro::network::KestrelSessionState &sessions, const std::string &address) {
  auto identity = sessions.require_device_identity();
  if (!identity) throw std::runtime_error(identity.error());
  PairedDevice device;
  device.id = identity->device_id;
  device.display_name = identity->display_name;
  device.os = identity->os;
  device.public_key = roro::sessions::pinned_key_text(identity->public_key);
  device.address = address;
  return device;
}

// Joins two loaded states through a real loopback socket. The asking side is here with
// here_sessions; the answering side is there, with its sessions, its desk and the channel table
// that serve() passes to the dispatcher.
class IntegrationDestinationExchange : public ::testing::Test {
 protected:
  // The body can already use the table and the acceptor, although they are declared below the
  // desk, because members are initialised before the constructor body runs.
  IntegrationDestinationExchange()
      : here(load_state(here_folder.path())),
        there(load_state(there_folder.path())),
        here_sessions(here, clock),
        there_sessions(there, clock),
        desk(*there, there_events, clock) {
    table.serve_destinations(roro::network::destination_service(there_sessions, desk));
    set_port(*here, 52600);
    set_port(*there, 52601);
    // The acceptor was bound to port 0, so the system chose the port and it has to be read back
    // before the asker can dial it.
    there_device = paired_as(there_sessions, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    here_device = paired_as(here_sessions, "127.0.0.1:1");
    here_device.allow_folder_access = true;
    // Each list gets the record of the opposite side: here stores there_device, and there stores
    // here_device.
    change(*here, [&](auto &lists) { lists.peers = {there_device}; });
    change(*there, [&](auto &lists) { lists.peers = {here_device}; });
  }

  static void set_port(roro::state::KestrelState &state, std::uint16_t port) {
    auto held = state.listen_port.lock();
    ASSERT_TRUE(held.ok());
    **held = port;
  }

  // The answering side serves `connections` connections at once, then ends.
  roro::runtime::JoinHandle<void> serve(std::size_t connections) {
    // The lambda captures nothing and takes the fixture as a parameter. A coroutine keeps its
    // parameters in its frame, but captures would stay in the temporary lambda object, which is
    // gone once this statement ends while the coroutine is still running.
    return runtime.spawn([](IntegrationDestinationExchange &self, std::size_t count) -> asio::awaitable<void> {
      roro::runtime::TaskSet tasks(co_await asio::this_coro::executor);
      for (std::size_t i = 0; i < count; ++i) {
        auto socket = co_await self.acceptor.async_accept(asio::use_awaitable);
        // The remote endpoint is read before the socket is moved into the task; afterwards the
        // socket here no longer holds the connection.
        auto peer = roro::sessions::peer_endpoint(socket.remote_endpoint());
        tasks.spawn([](IntegrationDestinationExchange &self, asio::ip::tcp::socket socket,
                       roro::sessions::PeerEndpoint peer) -> asio::awaitable<void> {
          auto served = co_await roro::network::dispatch_incoming_connection(
              std::make_unique<roro::sessions::TcpStream>(std::move(socket)), peer, self.table);
          // Connections end in their own tasks, so the list is locked while it grows, and its
          // order is the order of finishing, not of accepting. Tests read it without the lock only
          // after waiting for the serving task.
          std::lock_guard lock(self.served_mutex);
          self.served.push_back(std::move(served));
        }(self, std::move(socket), peer));
      }
      // Waits for the connections still being answered. Without this the handle could finish early
      // and a test could read served before the last status is in it.
      while (co_await tasks.join_next()) {
      }
    }(*this, connections));
  }

  // The exchange the command layer hands to the commands, bound to the answering device.
  DestinationExchange exchange_with_there() {
    // Each call of the returned function makes one request to there_device, so a test must serve
    // one connection for each call that gets as far as dialling.
    return [this](DestinationRequest request) {
      return request_remote_destination_op(*here, here_sessions, there_device.id, std::move(request));
    };
  }

  // Runs one command against one served connection. The command must really connect: if it fails
  // before dialling, the accept is never met and serving.wait() does not return. Tests for such
  // commands call run_to_end themselves.
  template <class T>
  T ask(asio::awaitable<T> command) {
    auto serving = serve(1);
    T result = run_to_end(runtime, std::move(command));
    serving.wait();
    return result;
  }

  // Members are built from top to bottom and destroyed in reverse. The folders come first so that
  // they outlive the states loaded from them, and the runtime comes before the acceptor, which
  // takes its executor.
  TempFolder here_folder, there_folder, photos;
  roro::runtime::TestClock clock;
  std::shared_ptr<roro::state::KestrelState> here, there;
  roro::network::KestrelSessionState here_sessions, there_sessions;
  RecordingEvents there_events;
  KestrelDestinationDesk desk;
  roro::network::ChannelTable table{clock};
  PairedDevice here_device, there_device;
  std::mutex served_mutex;
  std::vector<Status> served;
  roro::runtime::Runtime runtime{clock, 3, 1};
  asio::ip::tcp::acceptor acceptor{runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}};
};

// Sends list, list children, request approval and revoke over real connections, with each step
// building on the state the earlier ones left.
TEST_F(IntegrationDestinationExchange, TheFourRequestsBetweenTwoInstances) {
  std::filesystem::create_directories(photos.path() / "2024" / "May");
  std::filesystem::create_directories(photos.path() / "2023");
  std::ofstream(photos.path() / "notes.txt") << "not a folder";
  roro::records::StoredDestination stored;
  stored.id = "photos-id";
  stored.name = "Photos";
  stored.path = photos.path().string();
  stored.enabled = true;
  stored.browse_enabled = true;
  // The asker's id is what the revoke at the end has to take out again.
  stored.allowed_peer_ids = {here_device.id};
  change(*there, [&](auto &lists) { lists.approved_destinations = {stored}; });

  auto rows = ask(get_remote_destinations(exchange_with_there()));
  ASSERT_TRUE(rows.ok()) << rows.error();
  // One folder was stored but two rows come back, because the recipient's default folder is listed
  // ahead of the approved ones.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "default");
  EXPECT_EQ((*rows)[1].id, "photos-id");
  EXPECT_TRUE((*rows)[1].allowed_peer_ids.empty()) << "a peer never learns who else may use a folder";

  auto listing = ask(get_remote_destination_children(exchange_with_there(), "photos-id", "2024"));
  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_EQ(listing->entries.size(), 1u);
  // The path is relative to the shared folder, not to the folder that was asked for, so it reads
  // 2024/May and can be sent back as it is for the next level.
  EXPECT_EQ(listing->entries[0].relative_path, "2024/May");

  // An empty path means the shared folder itself. The two entries are 2023 and 2024: notes.txt is
  // left out because it is no folder, and 2023 comes first although it was created second.
  auto top = ask(get_remote_destination_children(exchange_with_there(), "photos-id", ""));
  ASSERT_TRUE(top.ok()) << top.error();
  ASSERT_EQ(top->entries.size(), 2u);
  EXPECT_EQ(top->entries[0].name, "2023");

  auto approval = ask(request_remote_destination(exchange_with_there()));
  ASSERT_TRUE(approval.ok()) << approval.error();
  {
    // The block releases the table before the next request is served, so the answering side cannot
    // meet a lock held by the test.
    auto table = there->destination_requests.read();
    ASSERT_TRUE(table.ok());
    ASSERT_EQ((*table)->size(), 1u);
    const auto &[request_id, entry] = *(*table)->begin();
    EXPECT_EQ(entry.peer_id, here_device.id);
    EXPECT_EQ(entry.expires_at, clock.unix_seconds() + 600);
    const auto events = there_events.sent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "destination-approval-requested");
    // The event must carry the key of the table entry, since that id is the link between what the
    // user is shown and the waiting request.
    EXPECT_EQ(events[0].payload, (nlohmann::json{{"peerName", here_device.display_name}, {"requestId", request_id}}));
  }

  auto forgotten = ask(forget_remote_destination(exchange_with_there(), "photos-id"));
  ASSERT_TRUE(forgotten.ok()) << forgotten.error();
  // The revoke removes only the asker's id. The folder itself stays in the saved list, or at(0)
  // would throw.
  EXPECT_TRUE(saved_state(there_folder.path()).approved_destinations.at(0).allowed_peer_ids.empty());
  for (const auto &status : served) EXPECT_TRUE(status.ok()) << status.error();
  // The asker keeps the address that worked.
  EXPECT_EQ(snapshot(*here).peers.at(0).address, there_device.address);
}

TEST_F(IntegrationDestinationExchange, RepeatsAndUnknownFoldersAreAnsweredWithoutChanges) {
  ASSERT_TRUE(ask(request_remote_destination(exchange_with_there())).ok());
  std::int64_t first_expiry = 0;
  {
    auto table = there->destination_requests.read();
    // The expiry is copied out, because the guard and the entry behind it are only usable inside
    // this block.
    first_expiry = (*table)->begin()->second.expires_at;
  }
  clock.advance(std::chrono::seconds(100));
  ASSERT_TRUE(ask(request_remote_destination(exchange_with_there())).ok());
  {
    auto table = there->destination_requests.read();
    ASSERT_EQ((*table)->size(), 1u);
    // The repeat does not extend the wait. The entry still expires at start plus 600 seconds; a
    // renewed one would read start plus 700.
    EXPECT_EQ((*table)->begin()->second.expires_at, first_expiry);
  }
  EXPECT_EQ(there_events.sent().size(), 1u) << "a repeated request sends no event";

  // Revoking a folder that does not exist is answered and still saves.
  change(*there, [](auto &lists) { lists.display_name = "renamed before the revoke"; });
  ASSERT_TRUE(ask(forget_remote_destination(exchange_with_there(), "no-such-folder")).ok());
  // change() edits memory only, so the new name can be in the file only if the revoke wrote the
  // state.
  EXPECT_EQ(saved_state(there_folder.path()).display_name, "renamed before the revoke");
}

// The refusal is visible on one side only. The asker sees a failure marked as retryable without
// the reason, while the reason is the status the dispatcher returns on the answering side.
TEST_F(IntegrationDestinationExchange, ASendOnlyConnectionGetsNoAnswerAtAll) {
  change(*there, [](auto &lists) { lists.peers[0].connection_mode = roro::records::ConnectionMode::send_only; });
  auto rows = ask(get_remote_destinations(exchange_with_there()));
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().starts_with(roro::kRetryableMark)) << rows.error();
  EXPECT_EQ(rows.error().find("sending only"), std::string::npos);
  ASSERT_EQ(served.size(), 1u);
  ASSERT_FALSE(served[0].ok());
  EXPECT_EQ(served[0].error(), "This connection is configured for sending only on the receiving device");
}

TEST_F(IntegrationDestinationExchange, NothingIsDialledForADisabledDeviceOrTheDefaultFolder) {
  change(*here, [](auto &lists) { lists.peers[0].enabled = false; });
  // run_to_end is used without serve(), because a command that stops before dialling would leave
  // an accept waiting.
  auto disabled = run_to_end(runtime, get_remote_destinations(exchange_with_there()));
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error(), "The paired device is unavailable or temporarily disabled");
  // An unknown device gives the same sentence as a disabled one, so a caller cannot tell the two
  // apart by the error.
  auto unknown = run_to_end(runtime, request_remote_destination_op(*here, here_sessions, "no-such-device",
                                                                    {roro::records::DestinationList{}}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "The paired device is unavailable or temporarily disabled");

  int exchanges = 0;
  // This exchange would report a successful revoke. A failed command with a count of 0 therefore
  // shows that the default folder is turned down before any request is made.
  DestinationExchange counting = [&](DestinationRequest) -> asio::awaitable<Result<DestinationResponse>> {
    ++exchanges;
    co_return DestinationResponse{roro::records::DestinationRevoked{}};
  };
  auto kept = run_to_end(runtime, forget_remote_destination(counting, "default"));
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(),
            "The recipient's default folder cannot be forgotten; choose another device or disable the device "
            "connection");
  EXPECT_EQ(exchanges, 0);
}

// At most 64 approval requests wait at once, one per device: 65 paired devices ask together.
TEST_F(IntegrationDestinationExchange, SixtyFourPendingRequestsOnePerDevice) {
  // One more than the limit, so exactly one asker has to be refused.
  constexpr std::size_t kAskers = 65;
  std::vector<std::unique_ptr<roro::sessions::testing::FakeSessionState>> askers;
  std::vector<PairedDevice> on_there;
  for (std::size_t i = 0; i < kAskers; ++i) {
    askers.push_back(std::make_unique<roro::sessions::testing::FakeSessionState>(
        roro::sessions::testing::make_identity("asker-" + std::to_string(i), "Asker " + std::to_string(i)), clock));
    on_there.push_back(roro::sessions::testing::paired_record(askers.back()->identity));
  }
  // This replaces the fixture's own record of here, so from now on the answering side knows only
  // the 65 askers.
  change(*there, [&](auto &lists) { lists.peers = on_there; });
  // Goes straight to the network exchange with the asker's own identity, since the commands used
  // in the other tests all speak for here.
  auto ask_approval = [&](std::size_t i) -> asio::awaitable<Result<DestinationResponse>> {
    return roro::network::exchange_destination_request(*askers[i], there_device,
                                                       {roro::records::DestinationRequestApproval{"x"}});
  };
  // Folds an answer into one text: a failed exchange becomes "failed: " plus its error, a
  // rejection becomes its message, and anything else becomes the empty string, which the test
  // counts as accepted.
  auto rejected_text = [](const Result<DestinationResponse> &answer) -> std::string {
    if (!answer) return "failed: " + answer.error();
    const auto *rejected = std::get_if<roro::records::DestinationRejected>(&answer->value);
    return rejected ? rejected->message : "";
  };

  auto serving = serve(kAskers);
  // The slots are created at full size before any task starts, because each task writes into its
  // own slot and a growing vector would move them.
  std::vector<roro::sessions::testing::Slot<Result<DestinationResponse>>> answers(kAskers);
  std::vector<roro::runtime::JoinHandle<void>> asking;
  for (std::size_t i = 0; i < kAskers; ++i)
    asking.push_back(roro::sessions::testing::spawn_into(runtime, ask_approval(i), answers[i]));
  for (auto &handle : asking) handle.wait();
  serving.wait();

  std::size_t accepted = 0;
  // Which asker is refused depends on the order in which the connections are handled, so the index
  // is found from the answers and not assumed.
  std::optional<std::size_t> refused;
  for (std::size_t i = 0; i < kAskers; ++i) {
    const std::string text = rejected_text(*answers[i].value);
    if (text.empty()) {
      ++accepted;
    } else {
      // A failed exchange also lands here, and its "failed: " text does not match, so a network
      // error cannot pass as the expected refusal.
      EXPECT_EQ(text, "Too many destination approval requests are pending. Review or dismiss an existing request first.");
      refused = i;
    }
  }
  EXPECT_EQ(accepted, 64u);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(there_events.sent().size(), 64u);

  // A device already waiting is answered as accepted even with the table full.
  const std::size_t waiting = *refused == 0 ? 1 : 0;
  // Only one asker was refused, so device 0, or device 1 when 0 was the refused one, is sure to
  // have an entry.
  auto again_serving = serve(1);
  auto again = run_to_end(runtime, ask_approval(waiting));
  again_serving.wait();
  EXPECT_EQ(rejected_text(again), "");
  EXPECT_EQ(there_events.sent().size(), 64u);

  // An entry expiring this very second counts as gone, which makes room for the refused device.
  {
    // The lock is dropped at the end of the block, before the retry is served, because handling
    // that request needs the same table.
    auto table = there->destination_requests.lock();
    ASSERT_TRUE(table.ok());
    (*table)->begin()->second.expires_at = clock.unix_seconds();
  }
  auto retry_serving = serve(1);
  auto retried = run_to_end(runtime, ask_approval(*refused));
  retry_serving.wait();
  EXPECT_EQ(rejected_text(retried), "");
  auto table = there->destination_requests.read();
  // One entry expired and one was added: 64 - 1 + 1 = 64.
  EXPECT_EQ((*table)->size(), 64u);
}

// What each command makes of an answer of the wrong kind.
TEST(RemoteDestinationAnswers, EachCommandAcceptsOnlyItsOwnAnswer) {
  using namespace roro::records;
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 1, 1};
  // Makes an exchange that gives the same answer to whatever is asked, so a command can be fed an
  // answer of the wrong kind without a network.
  auto answering = [](DestinationResponse response) -> DestinationExchange {
    return [response](DestinationRequest) -> asio::awaitable<Result<DestinationResponse>> { co_return response; };
  };
  // Turns success into the text "ok", so that results of different types fit in one table of
  // strings.
  auto error_of = [](const auto &result) { return result.ok() ? std::string("ok") : result.error(); };
  const DestinationResponse rejected{DestinationRejected{"Nobody is home to approve it"}};
  const DestinationResponse revoked{DestinationRevoked{}};
  struct Case {
    const char *name;
    std::string got;
    std::string expected;
  };
  // The text of a rejection reaches the caller only for an approval request. The list and revoke
  // commands replace it with their own sentence, as they do not expect a rejection at all.
  const Case cases[] = {
      {"Rejected to List", error_of(run_to_end(runtime, get_remote_destinations(answering(rejected)))),
       "The receiving device returned an invalid destination list"},
      {"Revoked to ListChildren",
       error_of(run_to_end(runtime, get_remote_destination_children(answering(revoked), "d", ""))),
       "The receiving device returned an invalid folder list"},
      {"Revoked to RequestApproval", error_of(run_to_end(runtime, request_remote_destination(answering(revoked)))),
       "The receiving device returned an invalid approval response"},
      {"Rejected to RequestApproval", error_of(run_to_end(runtime, request_remote_destination(answering(rejected)))),
       "Nobody is home to approve it"},
      {"Rejected to Revoke", error_of(run_to_end(runtime, forget_remote_destination(answering(rejected), "d"))),
       "The receiving device returned an invalid revoke response"},
      {"Revoked to Revoke", error_of(run_to_end(runtime, forget_remote_destination(answering(revoked), "d"))), "ok"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

}  // namespace
