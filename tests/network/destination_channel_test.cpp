/*
 * Runs the destination request exchange end to end over loopback: an asking device dials, the
 * paired handshake identifies both sides, one encrypted request goes out, and an answer or a
 * closed connection comes back. The answering side is the real dispatcher with a channel table
 * whose destination service calls a scripted desk, so tests see both what the asker got and what
 * the desk was asked. Some tests replace one side with a hand-written coroutine that sends a
 * broken request or goes silent. Limits run on a test clock moved by hand, while short real waits
 * let the runtime's threads catch up.
 */
#include "network/destination_channel.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "network/dispatcher.hpp"
#include "runtime/failure_marks.hpp"
#include "sessions/fake_session_state.hpp"
#include "sessions/frames.hpp"
#include "sessions/task_helpers.hpp"
#include "sessions/tcp_stream.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace roro::network;
using roro::Result;
using roro::Status;
using roro::records::DestinationRequest;
using roro::records::DestinationResponse;
using roro::records::PairedDevice;
using roro::sessions::testing::FakeSessionState;
using roro::sessions::testing::make_identity;
using roro::sessions::testing::paired_record;
using roro::sessions::testing::Slot;
using roro::sessions::testing::spawn_into;

// Answers from a script and remembers who asked what.
class ScriptedDesk final : public DestinationDesk {
 public:
  std::optional<std::string> refusal;  // every call fails with it when set

  Result<std::vector<roro::records::ApprovedDestination>> destinations_for(const PairedDevice &peer) override {
    // Noted before the refusal is checked, so a refused call is remembered too and an empty
    // `calls()` means the desk was not reached.
    note("list " + peer.id);
    if (refusal) return roro::fail(*refusal);
    roro::records::ApprovedDestination row;
    row.id = "dest-1";
    row.name = "Photos";
    return std::vector<roro::records::ApprovedDestination>{row};
  }
  Result<roro::records::DestinationFolderListing> children_for(const PairedDevice &peer, std::string_view id,
                                                               std::string_view path) override {
    note("children " + peer.id + " " + std::string(id) + " " + std::string(path));
    if (refusal) return roro::fail(*refusal);
    roro::records::DestinationFolderListing listing;
    listing.destination_id = std::string(id);
    listing.relative_path = std::string(path);
    // The child's path is built from the asked one, so "2024" gives "2024/May" and shows that the
    // path arrived intact.
    listing.entries.push_back({"May", std::string(path) + "/May"});
    return listing;
  }
  // Takes no request id: the device found by the handshake is what identifies the asker.
  Result<DestinationResponse> ask_for_approval(const PairedDevice &peer) override {
    note("approval " + peer.id);
    if (refusal) return roro::fail(*refusal);
    return DestinationResponse{roro::records::DestinationApprovalRequested{}};
  }
  Status revoke(const PairedDevice &peer, std::string_view id) override {
    note("revoke " + peer.id + " " + std::string(id));
    if (refusal) return roro::fail(*refusal);
    return {};
  }
  // Returns a copy under the lock, because the desk is called on runtime threads while the test's
  // thread reads.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The "type" the answer was written with.
std::string kind_of(const DestinationResponse &answer) {
  // Goes through the serialised form, so the tests check the name that is sent rather than the
  // variant's alternative.
  return nlohmann::json::parse(roro::records::serialize_destination_response(answer))["type"];
}

// An asker and an answering device over loopback; the answering side's dispatcher serves the one
// connection it accepts.
class IntegrationDestinationChannel : public ::testing::Test {
 protected:
  IntegrationDestinationChannel()
      : asker(make_identity("asker-id", "Asker"), clock), answering(make_identity("answering-id", "Answering"), clock) {
    asker.port = 52400;
    answering.peers = {paired_record(asker.identity)};
    table.serve_destinations(destination_service(answering, desk));
  }

  // `answer` is what the asker got, `served` is how the dispatcher ended the connection; a failure
  // can read differently on the two sides.
  struct Outcome {
    Result<DestinationResponse> answer;
    Status served;
  };

  // `pinned_key` replaces the key the asker pinned for the answering device.
  Outcome exchange(const DestinationRequest &request, std::optional<std::string> pinned_key = std::nullopt) {
    // Port 0 lets the system pick a free port, which is read back for the dialled address. The
    // acceptor listens from here on, so a dial that comes before the accept waits in the backlog.
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    PairedDevice dialled =
        paired_record(answering.identity, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    if (pinned_key) dialled.public_key = *pinned_key;
    Slot<Status> served;
    auto serving = spawn_into(runtime, serve_one(acceptor), served);
    Slot<Result<DestinationResponse>> answer;
    spawn_into(runtime, exchange_destination_request(asker, dialled, request), answer).wait();
    // `serve_one` holds a reference to the local acceptor, and a slot's value is there once its
    // task has ended, so both tasks are waited for before the results are read or the locals go.
    serving.wait();
    return {std::move(*answer.value), std::move(*served.value)};
  }

  asio::awaitable<Status> serve_one(asio::ip::tcp::acceptor &acceptor) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // The remote endpoint is read before the socket is moved into the stream.
    auto peer = roro::sessions::peer_endpoint(socket.remote_endpoint());
    co_return co_await dispatch_incoming_connection(std::make_unique<roro::sessions::TcpStream>(std::move(socket)), peer,
                                                    table);
  }

  // Declared first because the members below are built with it. Destruction runs the other way
  // round: the sessions, desk and table go before the runtime, so work that uses them has to be
  // finished when a test returns.
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
  FakeSessionState asker;
  FakeSessionState answering;
  ScriptedDesk desk;
  ChannelTable table{clock};
};

TEST_F(IntegrationDestinationChannel, EachRequestIsAnsweredForTheDeviceTheHandshakeFound) {
  using namespace roro::records;
  struct Case {
    const char *name;
    DestinationRequest request;
    // The expected calls say "asker-id" although no request carries it: the device comes from the
    // handshake.
    std::string call;
    std::string answer_kind;
  };
  const Case cases[] = {
      {"List", {DestinationList{}}, "list asker-id", "Destinations"},
      {"ListChildren", {DestinationListChildren{"dest-1", "2024"}}, "children asker-id dest-1 2024", "Children"},
      // The asker's request id names nothing on the answering side.
      {"RequestApproval", {DestinationRequestApproval{"asker-made-id"}}, "approval asker-id", "ApprovalRequested"},
      {"Revoke", {DestinationRevoke{"dest-1"}}, "revoke asker-id dest-1", "Revoked"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = exchange(c.request);
    ASSERT_TRUE(outcome.served.ok()) << outcome.served.error();
    ASSERT_TRUE(outcome.answer.ok()) << outcome.answer.error();
    EXPECT_EQ(kind_of(*outcome.answer), c.answer_kind);
    ASSERT_FALSE(desk.calls().empty());
    EXPECT_EQ(desk.calls().back(), c.call);
  }
  auto listing = exchange({DestinationListChildren{"dest-1", "2024"}});
  EXPECT_EQ(std::get<DestinationFolderListing>(listing.answer->value).entries.at(0).relative_path, "2024/May");
  // Both sides remember where the other was reached.
  ASSERT_FALSE(asker.recorded.empty());
  EXPECT_EQ(asker.recorded.back().first, "answering-id");
  EXPECT_EQ(answering.recorded.back(), (std::pair<std::string, std::string>{"asker-id", "127.0.0.1:52400"}));
}

TEST_F(IntegrationDestinationChannel, ARefusalOfTheDeskEndsTheConnectionWithoutAnswer) {
  desk.refusal = "This connection is configured for sending only on the receiving device";
  auto outcome = exchange({roro::records::DestinationList{}});
  ASSERT_FALSE(outcome.served.ok());
  EXPECT_EQ(outcome.served.error(), *desk.refusal);
  ASSERT_FALSE(outcome.answer.ok());
  // The desk's text stays on the answering side. The asker sees a connection that ended without an
  // answer, which is marked as worth retrying.
  EXPECT_TRUE(outcome.answer.error().starts_with(roro::kRetryableMark)) << outcome.answer.error();
  EXPECT_EQ(outcome.answer.error().find(*desk.refusal), std::string::npos);
}

TEST_F(IntegrationDestinationChannel, NoRequestLeavesUnlessBothKeysAreTheOnesPaired) {
  // The answering device presents a key other than the one pinned for it.
  auto stranger = make_identity("answering-id", "Answering");
  // The stranger shares the id but has a key of its own, so a matching id alone does not get the
  // asker through.
  auto wrong_key = exchange({roro::records::DestinationList{}}, paired_record(stranger).public_key);
  ASSERT_FALSE(wrong_key.answer.ok());
  EXPECT_EQ(wrong_key.answer.error(), roro::sessions::kIdentityNoLongerMatches);
  EXPECT_FALSE(wrong_key.served.ok());
  EXPECT_TRUE(asker.recorded.empty()) << "an address that reached the wrong device is not kept";

  // The asker is not paired on the answering side.
  answering.set_peers({});
  auto unpaired = exchange({roro::records::DestinationList{}});
  ASSERT_FALSE(unpaired.served.ok());
  EXPECT_EQ(unpaired.served.error(), "Untrusted transfer attempt from 127.0.0.1");
  EXPECT_FALSE(unpaired.answer.ok());
  // Covers both exchanges above: neither request got as far as the desk.
  EXPECT_TRUE(desk.calls().empty());
}

// The asker's side is written out by hand so that it can send broken JSON: the four-byte prefix,
// the handshake, then a request cut inside its type name.
TEST_F(IntegrationDestinationChannel, ARequestThatCannotBeReadIsNotAnswered) {
  asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  PairedDevice dialled = paired_record(answering.identity, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  Slot<Status> served;
  auto serving = spawn_into(runtime, serve_one(acceptor), served);
  auto sent = roro::sessions::testing::run_to_end(runtime, [](FakeSessionState &asker, PairedDevice dialled)
                                                                -> asio::awaitable<std::string> {
    auto stream = co_await roro::sessions::connect_tcp(dialled.address);
    if (!stream) co_return stream.error();
    (void)co_await roro::sessions::write_all(**stream, roro::platform::as_bytes("KCD1"));
    auto transport = co_await roro::sessions::open_paired_session(**stream, asker, dialled);
    if (!transport) co_return transport.error();
    (void)co_await roro::sessions::send_encrypted(**stream, *transport, roro::platform::as_bytes("{\"type\":\"Lis"));
    // The receive has to fail: the answering side ends the connection without a reply, and the
    // error seen here becomes the result.
    auto reply = co_await roro::sessions::recv_encrypted(**stream, *transport);
    co_return reply ? std::string("answered") : reply.error();
  }(asker, dialled));
  serving.wait();
  ASSERT_FALSE(served.value->ok());
  EXPECT_NE(served.value->error().find(" at line 1 column "), std::string::npos) << served.value->error();
  EXPECT_NE(sent, "answered");
  EXPECT_TRUE(desk.calls().empty());
}

TEST_F(IntegrationDestinationChannel, AnUnreachableDeviceFailsWithTheSystemsTextUnmarked) {
  std::uint16_t closed_port = 0;
  {
    // Binding and then closing at the end of this block yields a port that nothing listens on, so
    // the dial is refused.
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  auto dialled = paired_record(answering.identity, "127.0.0.1:" + std::to_string(closed_port));
  auto answer = roro::sessions::testing::run_to_end(
      runtime, exchange_destination_request(asker, dialled, {roro::records::DestinationList{}}));
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("Connection refused"), std::string::npos) << answer.error();
  // Unlike a connection that ends without an answer, a refused dial keeps the plain system text.
  EXPECT_FALSE(answer.error().starts_with(roro::kRetryableMark));
}

// A device that accepts and then goes silent, either before the handshake or after it has read
// the request. The asker's own limit ends the exchange, later than the answering side's 30 s.
TEST_F(IntegrationDestinationChannel, ASilentDeviceCannotHoldTheAskerBeyondItsLimit) {
  struct Case {
    const char *name;
    bool completes_handshake;
  };
  for (const Case c : {Case{"silent from the start", false}, Case{"silent after the request", true}}) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    auto dialled = paired_record(answering.identity, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    std::atomic<bool> holding{false};
    // State is passed as parameters, not captured: the closure is a temporary that is gone after
    // this statement while the coroutine runs on, so captures would dangle. The reference
    // parameters name locals and fixture members, which is why the task is waited for before the
    // loop goes round.
    auto silent = runtime.spawn([](asio::ip::tcp::acceptor &acceptor, FakeSessionState &answering, bool handshake,
                                   std::atomic<bool> &holding) -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      auto peer = roro::sessions::peer_endpoint(socket.remote_endpoint());
      roro::sessions::TcpStream stream(std::move(socket));
      // The asker's four-byte prefix comes before the handshake; it must be taken off the stream
      // first, or the handshake would read it as its own data.
      std::array<std::uint8_t, 4> magic{};
      (void)co_await roro::sessions::read_exact(stream, magic, "early end");
      if (handshake) {
        auto session = co_await roro::sessions::accept_paired_session(stream, peer, answering);
        // Reads the request and drops it, so the asker is left waiting for an answer.
        if (session) (void)co_await roro::sessions::recv_encrypted(stream, session->transport);
      } else {
        (void)co_await roro::sessions::read_frame(stream);  // the asker's first handshake message
      }
      // Tells the test's thread that the silent stage is reached; advancing the clock earlier
      // could hit a different step.
      holding = true;
      std::array<std::uint8_t, 1> never{};
      (void)co_await stream.read_some(never);
    }(acceptor, answering, c.completes_handshake, holding));
    Slot<Result<DestinationResponse>> answer;
    auto asking = spawn_into(runtime, exchange_destination_request(asker, dialled, {roro::records::DestinationList{}}),
                             answer);
    ASSERT_TRUE(roro_test::wait_until([&] { return holding.load(); }));

    clock.advance(kDestinationLimit);
    // Real time for a wrong early end to become visible, since the task would finish on a runtime
    // thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(asking.finished()) << "the asker outlasts the answering side's own limit";
    // The rest brings the total to exactly kDestinationExchangeLimit, where the asker gives up.
    clock.advance(kDestinationExchangeLimit - kDestinationLimit);
    asking.wait();
    ASSERT_FALSE(answer.value->ok());
    EXPECT_EQ(answer.value->error(), "Destination request timed out");
    // The silent task may still be in its read; it is cancelled and then waited for because it
    // refers to `holding` and the acceptor.
    silent.abort();
    silent.wait();
  }
}

// An asker that stalls: after its first handshake message, or once the handshake has passed and
// before its request. A stalled handshake ends after 12 s, so a host that opens many of them does
// not hold the connection slots for the exchange's 30 s; a paired device that has finished its
// handshake keeps the whole 30 s.
TEST_F(IntegrationDestinationChannel, AStalledHandshakeEndsLongBeforeTheExchangeLimit) {
  struct Case {
    const char *name;
    bool completes_handshake;
    std::chrono::seconds ends_after;
  };
  for (const Case c : {Case{"stalled in the handshake", false, std::chrono::seconds(12)},
                       Case{"stalled before the request", true, kDestinationLimit}}) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    auto dialled = paired_record(answering.identity, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    Slot<Status> served;
    auto serving = spawn_into(runtime, serve_one(acceptor), served);
    std::atomic<bool> holding{false};
    auto staller = runtime.spawn([](FakeSessionState &asker, PairedDevice dialled, bool handshake,
                                    std::atomic<bool> &holding) -> asio::awaitable<void> {
      auto stream = co_await roro::sessions::connect_tcp(dialled.address);
      if (!stream) co_return;
      (void)co_await roro::sessions::write_all(**stream, roro::platform::as_bytes("KCD1"));
      if (handshake) {
        (void)co_await roro::sessions::open_paired_session(**stream, asker, dialled);
      } else {
        // The XX pattern has three messages. This sends the first and reads the second, and leaves
        // the answering side waiting for the third.
        auto noise = roro::sessions::NoiseHandshake::start({roro::sessions::HandshakePattern::XX,
                                                             roro::sessions::HandshakeRole::initiator, {},
                                                             asker.identity.private_key, std::nullopt});
        (void)co_await roro::sessions::write_frame(**stream, noise->write_message({}).value());
        (void)co_await roro::sessions::read_frame(**stream);  // the answering side's second message
      }
      holding = true;
      std::array<std::uint8_t, 1> never{};
      (void)co_await (*stream)->read_some(never);
    }(asker, dialled, c.completes_handshake, holding));
    auto reached = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holding && std::chrono::steady_clock::now() < reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(holding) << "the stalling asker never got that far";

    // A limit's alarm is set a moment after its work has started, and dropped a moment after the
    // work has ended: wait until the limits running now are set for a while (the exchange's and,
    // in a stalled handshake, the handshake's), so the time advanced below counts against them.
    const std::size_t running_limits = c.completes_handshake ? 1 : 2;
    auto steady_since = std::chrono::steady_clock::now();
    auto until = steady_since + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      // A wrong count restarts the measurement; the loop leaves once the count has been right for
      // more than 100 ms, or after 2 s whatever it is.
      if (clock.pending_alarms() != running_limits) steady_since = std::chrono::steady_clock::now();
      else if (std::chrono::steady_clock::now() - steady_since > std::chrono::milliseconds(100)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One second short of the limit, which is 11 s in the handshake case and kDestinationLimit
    // less one second in the other; serving must still go on.
    clock.advance(c.ends_after - std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(serving.finished()) << "ended before its limit";
    // Reaches the limit exactly. The task then ends on a runtime thread, so the loop below polls
    // in real time.
    clock.advance(std::chrono::seconds(1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!serving.finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!serving.finished()) {  // let it end, so that the fixture can go
      // Moves the clock past the exchange's own limit too, so serving ends and no task is left
      // using the locals.
      clock.advance(kDestinationLimit);
      serving.wait();
      staller.wait();
      FAIL() << "still served at " << c.ends_after.count() << " s";
    }
    ASSERT_FALSE(served.value->ok());
    // Both limits end with the same text, so the timing is what tells them apart.
    EXPECT_EQ(served.value->error(), "Destination request timed out");
    staller.wait();  // the connection was closed under it
    EXPECT_TRUE(desk.calls().empty());
  }
}

}  // namespace
