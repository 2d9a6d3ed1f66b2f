/*
 * Runs real loopback connections between two fake sessions and checks what the receiving side
 * makes of the first control message. Each test sets the reception's engine, then calls
 * `transfer()`, which accepts one socket, lets the dispatcher route it to
 * `serve_transfer_connection`, and runs `send()` as the other end. The tests compare the
 * receiver's status with the text the sender ends up with. Both ends share one clock and one
 * runtime, and state that the engine or the hooks write is read only after `transfer()` has
 * returned.
 */
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "network/dispatcher.hpp"
#include "runtime/failure_marks.hpp"
#include "sessions/task_helpers.hpp"
#include "sessions/tcp_stream.hpp"
#include "transfer/fake_reception.hpp"
#include "transfer/protocol/transfer_connection.hpp"

namespace {

using namespace roro::transfer;
using namespace roro::transfer::testing;
using roro::network::ChannelTable;
using roro::network::dispatch_incoming_connection;
using roro::Result;
using roro::Status;
using roro::records::TransferControl;
using roro::records::TransferStart;
using roro::sessions::testing::FakeSessionState;
using roro::sessions::testing::make_identity;
using roro::sessions::testing::paired_record;
using roro::sessions::testing::Slot;
using roro::sessions::testing::spawn_into;

// A sender and a receiver over loopback: the sender dials with the transfer client, the
// receiver's dispatcher serves the one connection it accepts.
class IntegrationTransferReception : public ::testing::Test {
 protected:
  IntegrationTransferReception()
      : sender(make_identity("sender-id", "Sender"), clock),
        receiver(make_identity("receiver-id", "Receiver"), clock),
        reception(receiver) {
    sender.port = 52311;
    // Only the receiver gets a peer list; the sender is handed the device to dial as an argument.
    receiver.peers = {paired_record(sender.identity)};
    table.serve_transfers([this](std::unique_ptr<roro::sessions::ByteStream> stream, roro::sessions::PeerEndpoint peer) {
      return serve_transfer_connection(std::move(stream), std::move(peer), reception);
    });
  }

  struct Outcome {
    std::string sender_saw;  // the sender's view: the reply to its Start, or its failure
    Status receiver;
  };

  // Blocks until both ends are done, so a test can read captured state straight afterwards. Port 0
  // lets the system pick a free port, and the dialled address is built from the port actually
  // bound.
  Outcome transfer(TransferControl first_message) {
    auto executor = runtime.executor();
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    auto dialled = paired_record(receiver.identity, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    Slot<Status> served;
    // The acceptor and the table are parameters, not captures: the lambda object is gone after
    // this statement, while parameters live in the coroutine's frame. The references stay valid
    // because both waits below come before the return.
    auto serving = spawn_into(runtime, [](asio::ip::tcp::acceptor &acceptor, const ChannelTable &table) -> asio::awaitable<Status> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      // The address has to be read before the socket is moved into the stream.
      auto peer = roro::sessions::peer_endpoint(socket.remote_endpoint());
      co_return co_await dispatch_incoming_connection(std::make_unique<roro::sessions::TcpStream>(std::move(socket)),
                                                      peer, table);
    }(acceptor, table), served);
    Slot<std::string> seen;
    auto sending = spawn_into(runtime, send(dialled, std::move(first_message)), seen);
    sending.wait();
    serving.wait();
    return {*seen.value, *served.value};
  }

  // Folds every ending into one string: the variant name of the reply, or the error prefixed with
  // the step that failed. A refused version 12 offer thus ends as "reply: " plus the refusal text.
  // Arguments are taken by value so that they outlive the caller's expression.
  asio::awaitable<std::string> send(roro::records::PairedDevice dialled, TransferControl first) {
    auto connection = co_await open_transfer_connection(sender, dialled);
    if (!connection) co_return "open: " + connection.error();
    protocol_version = connection->protocol_version;
    auto sent = co_await send_control_message(connection->channel, clock, first);
    if (!sent) co_return "send: " + sent.error();
    auto reply = co_await wait_for_peer_message(connection->channel, clock);
    if (!reply) co_return "reply: " + reply.error();
    co_return std::string(roro::records::variant_name(*reply));
  }

  // The defaults make an offer that is accepted; the refusal cases change one argument each, such
  // as version 12 or a schedule id other than "job-1".
  static TransferControl start(std::optional<std::string> schedule_id = std::nullopt, std::uint16_t version = 13) {
    TransferStart offer;
    offer.job_id = "job-1";
    offer.source_name = "Photos";
    offer.total_files = 2;
    offer.total_bytes = 10;
    offer.schedule_id = std::move(schedule_id);
    offer.protocol_version = version;
    return {offer};
  }

  // Declared first because the members below are built with it, and so it is destroyed after them.
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
  FakeSessionState sender;
  FakeSessionState receiver;
  FakeReception reception;
  ChannelTable table{clock};
  // Stays 0 unless the sender's connection opens.
  std::uint16_t protocol_version = 0;
};

TEST_F(IntegrationTransferReception, AnAuthenticatedOfferReachesTheEngineWithTheScopedId) {
  const std::string scoped = *roro::records::scoped_incoming_id("sender-id", "job-1");
  std::optional<IncomingTransfer> given;
  int live_during_engine = -1;
  bool registered_during_engine = false;
  reception.engine = [&](IncomingTransfer transfer) -> asio::awaitable<Status> {
    live_during_engine = reception.live_activities;
    // A second registration under the same ids must fail while the engine runs, so a failure here
    // sets the flag to true.
    registered_during_engine = !reception.registry.register_session("sender-id", scoped).ok();
    const TransferControl approval{roro::records::ControlIncomingApproval{true, false, "ok"}};
    // The approval goes out before the transfer is moved into `given`, since the channel belongs
    // to the transfer.
    auto sent = co_await send_control_message(transfer.channel, clock, approval);
    given.emplace(std::move(transfer));
    co_return sent;
  };
  auto outcome = transfer(start());
  EXPECT_TRUE(outcome.receiver.ok()) << outcome.receiver.error();
  EXPECT_EQ(outcome.sender_saw, "IncomingApproval");
  EXPECT_EQ(protocol_version, 13);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->start.job_id, scoped);
  EXPECT_EQ(given->start.schedule_id, scoped) << "set even though the sender sent none";
  EXPECT_EQ(given->sender_job_id, "job-1");
  EXPECT_EQ(given->device, receiver.peers[0]);
  EXPECT_EQ(live_during_engine, 1);
  EXPECT_TRUE(registered_during_engine) << "one live connection per transfer";
  EXPECT_EQ(reception.activity_ids.size(), 1u);
  // Both sides recorded the other's address: the receiver from the greeting's port.
  EXPECT_EQ(receiver.recorded, (std::vector<std::pair<std::string, std::string>>{{"sender-id", "127.0.0.1:52311"}}));
  // The address is not compared because the receiver's port differs from run to run; the size
  // check guards the index below.
  ASSERT_EQ(sender.recorded.size(), 1u);
  EXPECT_EQ(sender.recorded[0].first, "receiver-id");
}

TEST_F(IntegrationTransferReception, RefusalsOfThePreamble) {
  const std::string retry(roro::kRetryableMark);
  const std::string outdated =
      "Pre-transfer checks need attention: Update Rorozavari on the sending device for content-verified recovery and "
      "file conflict review.";
  // Holds the session registered by the "earlier connection alive" case, so that its id is still
  // taken when the new connection arrives.
  std::shared_ptr<roro::state::TransferSession> earlier;
  struct Case {
    const char *name;
    TransferControl first;
    std::function<void()> arrange;
    std::string receiver_error;
    std::string sender_saw;  // empty: not checked
  };
  // Two cases empty the peer list at different moments. "disabled after the handshake" does it
  // from the registration hook, when the sender has already been authenticated, and gets a
  // retryable refusal of its own; "untrusted sender" does it before dialling, so the sender fails
  // while opening.
  const std::vector<Case> cases = {
      {"not a Start", TransferControl{roro::records::ControlCancel{}}, nullptr,
       "The sender did not provide transfer details", ""},
      {"ids differ", start("other-id"), nullptr, "Transfer and schedule IDs must match", ""},
      {"outdated sender", start(std::nullopt, 12), nullptr, outdated, "reply: " + outdated},
      {"disabled after the handshake", start(),
       [&] { reception.on_register = [&] { receiver.set_peers({}); }; },
       retry + "Connection disabled or permissions changed. Verified files and saved partial data are kept; enable "
               "the connection to resume safely.",
       ""},
      {"earlier connection alive", start(),
       [&] { earlier = *reception.registry.register_session("sender-id", *roro::records::scoped_incoming_id("sender-id", "job-1")); },
       retry + "This transfer is finishing its previous connection. Saved progress is kept; retry shortly.", ""},
      {"untrusted sender", start(), [&] { receiver.set_peers({}); }, "Untrusted transfer attempt from 127.0.0.1",
       "open: " + retry + "unexpected end of file"},
  };
  // Shared by all cases and checked once after the loop: no refused offer may reach the engine.
  bool engine_ran = false;
  reception.engine = [&](IncomingTransfer) -> asio::awaitable<Status> {
    engine_ran = true;
    co_return Status{};
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case arranged. Without it, the peer list emptied by the "disabled"
    // case would make the next one fail as untrusted, and a leftover hook would empty it again.
    receiver.set_peers({paired_record(sender.identity)});
    reception.on_register = nullptr;
    earlier.reset();
    if (c.arrange) c.arrange();
    auto outcome = transfer(c.first);
    ASSERT_FALSE(outcome.receiver.ok());
    EXPECT_EQ(outcome.receiver.error(), c.receiver_error);
    if (!c.sender_saw.empty()) {
      EXPECT_EQ(outcome.sender_saw, c.sender_saw);
    }
    EXPECT_EQ(reception.live_activities, 0) << "the keep-awake activity ends with the handling";
  }
  EXPECT_FALSE(engine_ran);
}

}  // namespace
