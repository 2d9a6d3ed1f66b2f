/*
 * Runs the pairing exchange between two devices in one process over loopback TCP. Device A's
 * accept loop passes each socket to the dispatcher, which checks the open code and the attempt
 * limit before the pairing responder runs; device B dials through `pair`. A test issues a code on
 * A, pairs from B and compares B's outcome with A's events and state. Each accepted connection
 * puts one status into `served`, so tests have to take them in the order of their connections.
 */
#include "network/pairing_exchange.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "discovery_host_fake.hpp"
#include "runtime/harness.hpp"
#include "sessions/frames.hpp"
#include "runtime/failure_marks.hpp"
#include "sessions/tcp_stream.hpp"

namespace roro::network {
namespace {

using runtime::testing::run;
using testing::FakeHost;
using testing::make_identity;

// One device's pairing side: its own state, sharing on.
struct Device {
  explicit Device(std::string id, std::string name, std::uint16_t listen_port)
      : host(make_identity(std::move(id), std::move(name))) {
    // This is the port the device names in its greeting. Nothing here listens on it, which lets
    // the tests tell it from the port that was dialled.
    host.port = listen_port;
    sharing.enable(60);
    **discovery.session_id.write() = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  }
  // The context refers to the device's parts instead of copying them: what is done through it
  // shows up in `pairing`. The device must therefore outlive it.
  PairingContext context() { return {host, sharing, discovery, pairing}; }
  // Gives nothing both for an empty table and for more than one entry, so a value also proves that
  // there is exactly one.
  std::optional<PendingPairing> only_pending() {
    auto pending = pairing.pending.read().value();
    if (pending->size() != 1) return std::nullopt;
    return pending->begin()->second;
  }

  FakeHost host;
  safety::NetworkSharingState sharing{runtime::real_clock()};
  DiscoveryParts discovery;
  PairingState pairing;
};

// The accepting device's pairing branch on a loopback listener; every connection's result goes to
// `served`.
class IntegrationPairing : public ::testing::Test {
 protected:
  IntegrationPairing() {
    channels.serve_pairing(admission, pairing_responder(a.context()));
    acceptor.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port; the real one is read back below for the address B
    // dials.
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
    address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // Comes last because the loop starts on the runtime's threads and uses the acceptor and the
    // channel table at once.
    runtime.spawn(accept_loop());
  }
  ~IntegrationPairing() override {
    // Closing makes the waiting accept finish with an error, which ends the loop. The runtime is
    // stopped here because it is the first member and would be destroyed last, after the objects
    // its coroutines use.
    acceptor.close();
    runtime.stop();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      std::error_code error;
      // Puts a failure into `error` instead of throwing, so closing the acceptor ends the loop
      // quietly.
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      // Has to be read before the socket is moved into the stream.
      auto peer = sessions::peer_endpoint(socket.remote_endpoint());
      // The loop waits for the dispatch, so connections are served one after another and their
      // results arrive in that order.
      served.send(co_await dispatch_incoming_connection(std::make_unique<sessions::TcpStream>(std::move(socket)),
                                                        peer, channels));
    }
  }
  // The wait is bounded, so a connection that never reports cannot block the test run forever.
  Status next_served() { return *served.receive_for(runtime::testing::hang_limit); }
  Result<records::PairingOutcome> pair(const std::string &code) {
    return run(runtime, pair_with_device(address, code, b.context()));
  }

  runtime::Runtime runtime{runtime::real_clock(), 2, 1};
  asio::ip::tcp::acceptor acceptor{runtime.executor()};
  std::string address;
  runtime::Channel<Status> served;
  // A accepts and B dials. Both stand before the admission and the channel table, which work on
  // A's context.
  Device a{"device-a", "Studio PC", 41000};
  Device b{"device-b", "Travel Laptop", 42000};
  OpenCodeAdmission admission{a.context()};
  ChannelTable channels{runtime::real_clock()};
};

TEST_F(IntegrationPairing, BothSidesHoldTheOtherDeviceWithTheSameVerificationCode) {
  auto code = issue_pairing_code(a.context()).value();
  auto outcome = pair(code.code);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(next_served().ok());

  // The initiator's answer.
  EXPECT_FALSE(outcome->paired);
  EXPECT_EQ(outcome->message, kCompareCodes);
  ASSERT_TRUE(outcome->sas && outcome->pending_id && outcome->device);
  // Four groups of four characters and three hyphens: 16 + 3 = 19.
  EXPECT_EQ(outcome->sas->size(), 19u);
  auto a_seen_by_b = *outcome->device;
  EXPECT_EQ(a_seen_by_b.id, "device-a");
  EXPECT_EQ(a_seen_by_b.display_name, "Studio PC");
  EXPECT_EQ(a_seen_by_b.public_key, platform::base64_encode(a.host.identity.public_key));
  EXPECT_EQ(a_seen_by_b.fingerprint, records::key_fingerprint(a.host.identity.public_key).value());
  EXPECT_EQ(a_seen_by_b.address, "127.0.0.1:41000");  // the greeting's port, not the one dialled
  EXPECT_EQ(a_seen_by_b.incoming_policy, records::IncomingPolicy::ask_every_time);
  EXPECT_EQ(a_seen_by_b.connection_mode, records::ConnectionMode::both);
  EXPECT_TRUE(a_seen_by_b.enabled);
  EXPECT_FALSE(a_seen_by_b.allow_folder_access);

  // The responder's event carries the same verification code and a pending pairing of its own.
  auto events = a.host.sink.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "pairing-confirmation-required");
  auto payload = events[0].second;
  EXPECT_EQ(payload["sas"], *outcome->sas);
  EXPECT_EQ(payload["paired"], false);
  EXPECT_EQ(payload["device"]["id"], "device-b");
  EXPECT_EQ(payload["device"]["address"], "127.0.0.1:42000");
  EXPECT_EQ(payload["device"]["publicKey"], platform::base64_encode(b.host.identity.public_key));
  auto a_pending = a.only_pending();
  ASSERT_TRUE(a_pending);
  EXPECT_EQ(a_pending->sas, *outcome->sas);
  EXPECT_EQ(b.only_pending()->device, a_seen_by_b);
  EXPECT_FALSE(a.pairing.open_code.read().value()->has_value());  // used up

  // Each user decides on their own device: A confirms, B rejects.
  std::string a_pending_id = payload["pendingId"];
  auto stored = confirm_pending_pairing(a.context(), a_pending_id, *outcome->sas);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(a.host.devices.size(), 1u);
  EXPECT_EQ(a.host.devices[0].id, "device-b");
  // Takes B's pairing state alone, so the decision is made without any message to A.
  EXPECT_TRUE(reject_pending_pairing(b.pairing, *outcome->pending_id).ok());
  EXPECT_FALSE(b.only_pending());
  EXPECT_TRUE(b.host.devices.empty());
}

TEST_F(IntegrationPairing, AWrongCodeIsAnsweredAndKeepsTheCodeOpen) {
  auto code = issue_pairing_code(a.context()).value();
  // Always gives a six-digit code that differs from the random one, even if that happens to be
  // "000000".
  std::string wrong = code.code == "000000" ? "000001" : "000000";
  // The second claim is the right code behind a space, which shows that claims are not trimmed.
  for (const auto &claim : {wrong, " " + code.code}) {
    auto outcome = pair(claim);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    // A wrong code is a successful exchange with a refusal as its answer: `ok()` holds, but there
    // is no verification code, pending id or device.
    EXPECT_EQ(*outcome, (records::PairingOutcome{false, std::nullopt, std::string(kCodeRefused), std::nullopt, std::nullopt}));
    EXPECT_TRUE(next_served().ok());
  }
  EXPECT_TRUE(a.host.sink.all().empty());
  EXPECT_EQ(**a.pairing.open_code.read(), code);
  EXPECT_TRUE(pair(code.code).ok());
}

// Both sides say that a fresh code is needed, in the same words.
TEST_F(IntegrationPairing, ClosedOrExhaustedPairingEndsTheConnectionUnanswered) {
  auto code = issue_pairing_code(a.context()).value();
  ASSERT_TRUE(pair(code.code).ok());
  ASSERT_TRUE(next_served().ok());
  // The baseline for later: the refusals of the used and the expired code must not add an event.
  const std::size_t accepted_events = a.host.sink.all().size();

  // Used code: no code is open any more. The initiator sees the connection end before the
  // greeting.
  auto used = pair(code.code);
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.error(), kNoPairingCode);
  EXPECT_EQ(next_served().error(), kNoPairingCode);

  // Expired code.
  (**a.pairing.open_code.write()).emplace(records::PairingCode{"111111", a.sharing.now(), "Studio PC", "A1B-2C3"});
  // The code's expiry is the second in which it was stored. The dispatcher wants an expiry later
  // than now, so it counts as expired without any waiting.
  auto expired = pair("111111");
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error(), kNoPairingCode);
  EXPECT_EQ(next_served().error(), kNoPairingCode);
  EXPECT_EQ(a.host.sink.all().size(), accepted_events);

  // Five attempts from one address; the sixth, with the right code, is refused and retires the
  // code, and the holder's page is told that a fresh one is needed.
  code = issue_pairing_code(a.context()).value();
  std::string wrong = code.code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pair(wrong)->message, kCodeRefused);
    EXPECT_TRUE(next_served().ok());
  }
  auto exhausted = pair(code.code);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error(), kNoPairingCode);
  EXPECT_EQ(next_served().error(), kNoPairingCode);
  EXPECT_FALSE(a.pairing.open_code.read().value()->has_value());
  auto events = a.host.sink.all();
  // The five wrong claims raise no event; the one that was added comes from retiring the code.
  ASSERT_EQ(events.size(), accepted_events + 1);
  EXPECT_EQ(events.back().first, "pairing-confirmation-required");
  // The message is pasted into the JSON text unescaped, so `kNoPairingCode` must not contain
  // quotes or backslashes. The order of the keys does not matter to the comparison.
  EXPECT_EQ(events.back().second, nlohmann::json::parse(R"({"paired":false,"device":null,"message":")" +
                                                    std::string(kNoPairingCode) +
                                                    R"(","pendingId":null,"sas":null})"));
}

TEST_F(IntegrationPairing, NothingIsDialledWhileSharingIsOff) {
  // A is still listening, so the error comes from B's own sharing state and not from a failed
  // connection.
  b.sharing.end(safety::kTurnedOff);
  auto outcome = pair("123456");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), safety::kSharingOff);
}

TEST_F(IntegrationPairing, AnUnreachableAddressNamesTheAddress) {
  // Frees the port while `address` still names it, so connecting fails. The destructor closes the
  // acceptor once more, which asio permits.
  acceptor.close();
  auto outcome = run(runtime, pair_with_device(address, "123456", b.context()));
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().starts_with("Could not connect to " + address + ": ")) << outcome.error();
}

}  // namespace
}  // namespace roro::network
