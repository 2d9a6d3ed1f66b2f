/*
 * Exercises the network sharing service over real loopback sockets, with a test clock, a fake
 * host, a fake announcer and a connection handler that the test holds open. A test turns sharing
 * on or off through the fixture, which spawns the command on the runtime and supplies a discovery
 * starter that records its arguments. Accepted sockets end up in the held handler, announcements
 * in a shared list, and status changes in the host's event sink, which is where the tests look for
 * results. The service's ticks follow the test clock, while waits for its threads run in real
 * time. Sharing must be on before a test connects, and it is ended and the runtime stopped before
 * the fixture's members go away.
 */
#include "network/service.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <poll.h>
#include <chrono>
#include <thread>

#include "discovery_host_fake.hpp"
#include "runtime/harness.hpp"
#include "sessions/frames.hpp"

namespace roro::network {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::make_identity;

// Waits in real time for a condition that other threads make true.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + runtime::testing::hang_limit;
  while (!condition()) {
    // The condition is tested before the deadline, so one that became true during the last sleep
    // still counts as success.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The announcements made, readable while the service makes more.
class Registrations {
 public:
  void add(ServiceDescription description) {
    std::lock_guard lock(mutex_);
    // Runs on the service's side while the test may be reading, hence the lock around the push.
    all_.push_back(std::move(description));
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return all_.size();
  }
  // Takes no lock itself: size() locks the same non-recursive mutex, and locking it twice would
  // deadlock.
  bool empty() const { return size() == 0; }
  // Returns a copy, because a reference into the vector could dangle once a later add() makes it
  // grow. The list must not be empty, so tests check size() first.
  ServiceDescription back() const {
    std::lock_guard lock(mutex_);
    return all_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ServiceDescription> all_;
};

// Stands in for the announcer that a discovery session owns. Its list and flag are shared
// pointers, so the test can still read them after the service has destroyed the session and this
// object with it.
class FakeAnnouncer : public ServiceAnnouncer {
 public:
  explicit FakeAnnouncer(std::shared_ptr<Registrations> registered, std::shared_ptr<std::atomic<bool>> down)
      : registered_(std::move(registered)), down_(std::move(down)) {}
  Status register_service(const ServiceDescription &description) override {
    registered_->add(description);
    return {};
  }
  std::optional<runtime::OneShotReceiver<bool>> shutdown() override {
    *down_ = true;
    auto [sender, receiver] = runtime::make_oneshot<bool>();
    // The value is set before the receiver is handed out, so whoever waits for the shutdown finds
    // it already complete.
    sender.set(true);
    return std::move(receiver);
  }

 private:
  std::shared_ptr<Registrations> registered_;
  std::shared_ptr<std::atomic<bool>> down_;
};

// Serves every connection until the test releases it, noting what it saw.
class HeldConnections : public IncomingConnections {
 public:
  // The coroutine stays suspended at the release, which keeps its connection slot taken. If it is
  // destroyed there instead of resumed, the code after the wait does not run: live keeps its value
  // and the destructor of mark alone records the end. A released call lowers live and raises
  // dropped as well.
  asio::awaitable<Status> dispatch(std::unique_ptr<sessions::ByteStream>, sessions::PeerEndpoint peer) override {
    struct Mark {
      std::atomic<int> *dropped;
      ~Mark() { ++*dropped; }
    } mark{&dropped};
    // Sent before live goes up, so a test that has seen the new live count can expect the address
    // to be in the channel already.
    peers.send(peer.ip);
    ++live;
    co_await release.notified();
    --live;
    co_return fail("released");
  }
  std::atomic<int> live{0};
  std::atomic<int> dropped{0};
  runtime::Notify release;
  runtime::Channel<std::string> peers;
};

class IntegrationService : public ::testing::Test {
 protected:
  IntegrationService() {
    host.sequence.clear();
  }
  // Stopping happens in the body, before any member is destroyed, because the spawned work refers
  // to connections, host and presence, and these are destroyed before the runtime. A test that
  // already ended its session skips the command.
  ~IntegrationService() override {
    connections.release.notify_one();
    if (presence.sharing.is_active()) (void)command(false, 0);
    runtime.stop();
  }

  SharingServices services() {
    return {runtime, presence, host, connections,
            [this](PresenceHost &, safety::NetworkSharingState &, DiscoveryParts &parts, std::uint16_t port,
                   std::uint64_t revision) -> Result<DiscoverySession> {
              // Checked before started_with is set, so a simulated failure leaves started_with
              // empty, just like a starter that was not called.
              if (discovery_error) return fail(*discovery_error);
              started_with = {port, revision};
              **parts.session_id.write() = "3fa0c9d1e2f3405a8b9c0d1e2f3a4b5c";
              DiscoverySession session;
              session.responder = std::make_unique<FakeAnnouncer>(registered, announcer_down);
              // The advert carries the same session id as the one written to the shared discovery
              // state. The tests derive their expected hint and tags from this fixed id.
              session.advert = make_advert("3fa0c9d1e2f3405a8b9c0d1e2f3a4b5c", {{10, 0, 0, 5}}, {}, port);
              return session;
            }};
  }
  // Runs the sharing command; ticks the clock while it waits for the service to end.
  Result<safety::SharingSession> command(bool enabled, std::uint16_t minutes) {
    // Turning on leaves the clock where it was, so tests can compute exact expiry times. Turning
    // off may move it by several seconds, one for each poll that finds the command unfinished.
    auto handle = runtime.spawn(set_network_sharing(services(), enabled, minutes));
    auto deadline = std::chrono::steady_clock::now() + runtime::testing::hang_limit;
    while (!handle.finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      if (!enabled && !handle.finished()) clock.advance(1s);  // the service notices at its next tick
    }
    auto result = handle.wait();
    // There are two layers of result: the outer one tells whether the task delivered anything, the
    // inner one is the command's own answer and may itself be an error.
    if (!result) return fail("the command did not end");
    return std::move(*result);
  }
  // Advances one second and waits until the service's tick has read the addresses.
  void one_tick() {
    // The count is taken before the clock moves, as the tick may run on another thread before
    // advance() returns. Tests that inspect the announcements straight afterwards rely on the tick
    // having made them by the time it reads the addresses.
    int before = reads();
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return reads() > before; }));
  }
  int reads() {
    std::lock_guard lock(host.mutex);
    return host.address_reads;
  }
  std::uint16_t port() {
    std::lock_guard lock(host.mutex);
    // Zero stands for no listener, which is what the tests compare against after sharing has
    // ended.
    return host.port.value_or(0);
  }
  // Connects from `source`, any address of the loopback range, so that one test can play several
  // hosts.
  std::unique_ptr<asio::ip::tcp::socket> connect(const char *source = "127.0.0.1") {
    auto socket = std::make_unique<asio::ip::tcp::socket>(client_io);
    socket->open(asio::ip::tcp::v4());
    // Binding to port 0 fixes the source address but leaves the source port to the system, so
    // several connections from one address do not collide.
    socket->bind({asio::ip::make_address_v4(source), 0});
    socket->connect({asio::ip::make_address_v4("127.0.0.1"), port()});
    return socket;
  }
  // True when the service closed the connection without a word; false, not a hang, when it
  // keeps the connection open.
  static bool closed_by_peer(asio::ip::tcp::socket &socket) {
    pollfd readable{socket.native_handle(), POLLIN, 0};
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::testing::hang_limit);
    // A timeout and a poll error both give false. Waiting here first means that the blocking read
    // below has something to return.
    if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return false;
    std::array<char, 1> byte{};
    std::error_code error;
    socket.read_some(asio::buffer(byte), error);
    // An orderly end and a reset both count as closed. If a byte arrives instead, error stays
    // empty and the result is false.
    return error == asio::error::eof || error == asio::error::connection_reset;
  }
  std::vector<std::string> event_names() { return host.sink.names(); }
  void wait_for_end() {
    // Waits for devices-changed because it comes after the closing status event, so both are in
    // the sink by then. The assertion leaves just this helper; the calling test carries on after a
    // failure.
    ASSERT_TRUE(eventually([&] { return host.sink.count("devices-changed") > 0; }));
  }

  // The clock is declared first because the runtime, presence and host are constructed from it and
  // must not outlive it.
  runtime::TestClock clock;
  runtime::Runtime runtime{clock, 3, 2};
  NetworkPresence presence{clock};
  FakeHost host{make_identity("own-device", "Own Laptop"), clock};
  HeldConnections connections;
  std::optional<std::string> discovery_error;
  std::optional<std::pair<std::uint16_t, std::uint64_t>> started_with;
  std::shared_ptr<Registrations> registered = std::make_shared<Registrations>();
  std::shared_ptr<std::atomic<bool>> announcer_down = std::make_shared<std::atomic<bool>>(false);
  asio::io_context client_io;
};

TEST_F(IntegrationService, TurningOnListensOnAnOsChosenPortAndServesConnections) {
  auto session = command(true, 240);
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_TRUE(session->enabled);
  // 240 minutes are 240 * 60 = 14400 seconds, counted from a clock that has not moved since the
  // command.
  EXPECT_EQ(session->expires_at, clock.unix_seconds() + 14400);
  EXPECT_EQ(session->reason, safety::kSessionActive);
  ASSERT_NE(port(), 0);
  EXPECT_EQ(started_with, std::make_pair(port(), session->revision));
  EXPECT_EQ(host.keep_awake, std::vector<bool>{true});
  EXPECT_EQ(host.runner_woken, 1);
  auto events = host.sink.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "network-status-changed");
  EXPECT_EQ(events[0].second, (nlohmann::json{{"enabled", true}, {"expiresAt", *session->expires_at},
                                              {"reason", safety::kSessionActive}}));

  auto socket = connect();
  EXPECT_EQ(connections.peers.receive_for(runtime::testing::hang_limit), "127.0.0.1");

  // Asks for 60 minutes while a session of 240 is running. The equality below shows that neither
  // the expiry nor the revision is replaced.
  auto again = command(true, 60);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *session);  // already on: nothing changes
  EXPECT_EQ(host.sink.all().size(), 1u);
}

TEST_F(IntegrationService, RefusalsBeforeTheListenerLeaveSharingOff) {
  // One minute less than the 60 that the other tests use successfully, so this pins the lower
  // bound.
  auto bad_length = command(true, 59);
  ASSERT_FALSE(bad_length.ok());
  EXPECT_EQ(bad_length.error(), safety::kChooseSessionLength);

  host.identity_error = "Identity lock poisoned";
  auto no_identity = command(true, 60);
  ASSERT_FALSE(no_identity.ok());
  EXPECT_EQ(no_identity.error(), "Identity lock poisoned");
  EXPECT_FALSE(presence.sharing.is_active());
  EXPECT_EQ(port(), 0);
  // No discovery error is set in this test, so an empty started_with proves that the discovery
  // starter was not reached.
  EXPECT_FALSE(started_with.has_value());
}

TEST_F(IntegrationService, ADiscoveryFailureEndsTheNewSession) {
  discovery_error = "Failed to create server";
  auto result = command(true, 60);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to create server");
  auto now = presence.sharing.current();
  EXPECT_FALSE(now.enabled);
  EXPECT_EQ(now.reason, safety::kDiscoveryFailed);
  EXPECT_EQ(port(), 0);
  // The on followed by off shows that the session had already begun when discovery failed and was
  // then taken back.
  EXPECT_EQ(host.keep_awake, (std::vector<bool>{true, false}));
}

TEST_F(IntegrationService, APortThatCannotBeClearedAfterADiscoveryFailureIsTheAnswer) {
  discovery_error = "Failed to create server";
  host.port_reset_error = "Listen port lock poisoned";
  auto result = command(true, 60);
  ASSERT_FALSE(result.ok());
  // The failure to clear the port takes the place of the discovery error in the answer, while the
  // session's reason below still names discovery.
  EXPECT_EQ(result.error(), "Listen port lock poisoned");
  auto now = presence.sharing.current();
  EXPECT_FALSE(now.enabled);
  EXPECT_EQ(now.reason, safety::kDiscoveryFailed);
  EXPECT_NE(port(), 0) << "the port could not be cleared";
  EXPECT_EQ(host.keep_awake, (std::vector<bool>{true, false})) << "keep-awake is off although the port stayed";
  EXPECT_TRUE(host.sink.all().empty());
}

// The nearby list, pairing code, pending pairing and a live connection are put in place first.
// Without them the checks for emptiness would pass even if nothing had been cleaned up.
TEST_F(IntegrationService, TurningOffTakesThePresenceDownInOrder) {
  ASSERT_TRUE(command(true, 60).ok());
  **presence.discovery.nearby.write() = {{"peer", records::DiscoveredDevice{"peer"}}};
  ASSERT_TRUE(issue_pairing_code(pairing_context(presence, host)).ok());
  ASSERT_TRUE(create_pending_pairing(presence.pairing, records::PairedDevice{}, "S", presence.sharing.now()).ok());
  auto socket = connect();
  ASSERT_TRUE(eventually([&] { return connections.live == 1; }));

  auto off = command(false, 0);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->reason, safety::kTurnedOff);
  EXPECT_EQ(connections.dropped, 1);  // stopped by the guard, not released
  EXPECT_TRUE(closed_by_peer(*socket));
  EXPECT_TRUE(*announcer_down);
  EXPECT_EQ(port(), 0);
  EXPECT_TRUE(presence.discovery.nearby.read().value()->empty());
  EXPECT_FALSE(presence.pairing.open_code.read().value()->has_value());
  EXPECT_FALSE(presence.discovery.session_id.read().value()->has_value());
  EXPECT_TRUE(presence.pairing.pending.read().value()->empty());
  EXPECT_EQ(host.sequence, (std::vector<std::string>{"keep-awake on", "keep-awake off", "suspend", "keep-awake off"}));
  // The first three events are the same as when a session expires by itself; a commanded end adds
  // one more status event after them.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"network-status-changed", "network-status-changed",
                                                     "devices-changed", "network-status-changed"}));
  EXPECT_EQ(host.sink.all()[1].second["reason"], safety::kTurnedOff);
}

TEST_F(IntegrationService, ExpiryEndsTheSessionAtTheNextTick) {
  ASSERT_TRUE(command(true, 60).ok());
  // Exactly the 60 minutes of the session, so this also pins the boundary: at the expiry second
  // itself the session is over.
  clock.advance(3600s);
  wait_for_end();
  auto now = presence.sharing.current();
  EXPECT_FALSE(now.enabled);
  EXPECT_EQ(now.reason, safety::kSessionExpired);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"network-status-changed", "network-status-changed", "devices-changed"}));
  EXPECT_EQ(host.sink.all()[1].second, (nlohmann::json{{"enabled", false}, {"expiresAt", nullptr},
                                                      {"reason", safety::kSessionExpired}}));
}

TEST_F(IntegrationService, OnlyANewOrChangedIpv4AddressEndsTheSession) {
  // Written without the host's lock because no task has been spawned yet. The later changes need
  // it, as the service reads the addresses from its own threads.
  host.addresses = {{192, 168, 1, 4}, {10, 0, 0, 5}};
  ASSERT_TRUE(command(true, 60).ok());
  using A = std::vector<platform::Ipv4Address>;
  // Three variations that must not end the session: the same addresses in another order, one of
  // them listed twice, and none at all. Losing addresses is therefore tolerated.
  for (const A &unchanged : {A{{10, 0, 0, 5}, {192, 168, 1, 4}}, A{{192, 168, 1, 4}, {10, 0, 0, 5}, {10, 0, 0, 5}}, A{}}) {
    {
      std::lock_guard lock(host.mutex);
      host.addresses = unchanged;
    }
    one_tick();
    EXPECT_TRUE(presence.sharing.is_active());
  }
  {
    std::lock_guard lock(host.mutex);
    host.addresses = {{192, 168, 1, 4}, {10, 0, 0, 5}, {172, 16, 0, 2}};
  }
  clock.advance(1s);
  wait_for_end();
  EXPECT_EQ(presence.sharing.current().reason, safety::kAddressesChanged);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"network-status-changed", "network-status-changed", "devices-changed"}));
}

TEST_F(IntegrationService, TheAnnouncementFollowsTheOpenPairingCode) {
  ASSERT_TRUE(command(true, 60).ok());
  one_tick();
  EXPECT_TRUE(registered->empty());  // nothing to change yet

  auto code = issue_pairing_code(pairing_context(presence, host)).value();
  one_tick();
  ASSERT_EQ(registered->size(), 1u);
  EXPECT_EQ(registered->back().txt.at("pairing"), "1");
  EXPECT_EQ(registered->back().txt.at("name"), "Own Laptop");
  // The hint is made of the first six characters of the session id, 3fa0c9, in capitals and split
  // in the middle.
  EXPECT_EQ(registered->back().txt.at("hint"), "3FA-0C9");

  // With the two earlier ticks this comes to 603 seconds, far below the session's 3600, so the new
  // announcement results from the code and not from the session ending.
  clock.advance(601s);  // the code expires; the ticks on the way withdraw it
  ASSERT_TRUE(eventually([&] { return registered->size() == 2; }));
  EXPECT_EQ(registered->back().txt.count("pairing"), 0u);
  EXPECT_EQ(registered->back().txt.count("name"), 0u);
}

TEST_F(IntegrationService, TheAnnouncementsTagsFollowThePairedDevices) {
  ASSERT_TRUE(command(true, 60).ok());
  one_tick();
  EXPECT_TRUE(registered->empty());
  auto desk = testing::make_identity("desk-id", "Study desk");
  // Computed from the host's own public key, the paired device and the session id that the
  // discovery starter uses. With a different id the tag would not match the announced one.
  auto tag = *discovery_tag(host.identity.public_key, testing::paired_with(desk), "3fa0c9d1e2f3405a8b9c0d1e2f3a4b5c");
  auto tags_of = [](const ServiceDescription &description) {
    std::vector<std::string> tags;
    // Tag keys are a p followed by a digit, so the key "pairing" is passed over. The cast matters
    // because isdigit is undefined for negative char values.
    for (const auto &[key, value] : description.txt)
      if (key.size() > 1 && key[0] == 'p' && std::isdigit(static_cast<unsigned char>(key[1]))) tags.push_back(value);
    return tags;
  };
  auto carries = [&](const ServiceDescription &description) {
    auto tags = tags_of(description);
    // Counts rather than searches, so a tag announced twice would fail the comparison with 1.
    return std::count(tags.begin(), tags.end(), tag);
  };
  auto set_devices = [&](std::vector<records::PairedDevice> devices) {
    std::lock_guard lock(host.mutex);
    host.devices = std::move(devices);
  };

  set_devices({testing::paired_with(desk)});  // paired during the session
  one_tick();
  ASSERT_EQ(registered->size(), 1u);
  auto paired = registered->back();
  EXPECT_EQ(paired.txt.at("session"), "3fa0c9d1e2f3405a8b9c0d1e2f3a4b5c");
  // The number of tags is the same here with one paired device as at the end with none, so the
  // count does not show whether a device is paired.
  EXPECT_EQ(tags_of(paired).size(), kMinAnnouncedTags);
  EXPECT_EQ(carries(paired), 1);
  one_tick();
  EXPECT_EQ(registered->size(), 1u);  // nothing changed since

  // A pairing code opened now keeps the device's tag beside the pairing keys.
  ASSERT_TRUE(issue_pairing_code(pairing_context(presence, host)).ok());
  one_tick();
  ASSERT_EQ(registered->size(), 2u);
  EXPECT_EQ(registered->back().txt.at("pairing"), "1");
  EXPECT_EQ(carries(registered->back()), 1);

  auto disabled = testing::paired_with(desk);
  disabled.enabled = false;
  set_devices({disabled});
  one_tick();
  ASSERT_EQ(registered->size(), 3u);
  EXPECT_EQ(carries(registered->back()), 0);

  // The device is enabled again first, so that forgetting it is a visible change. The two ticks
  // bring the announcements from three to five.
  set_devices({testing::paired_with(desk)});
  one_tick();
  set_devices({});  // forgotten
  one_tick();
  ASSERT_EQ(registered->size(), 5u);
  EXPECT_EQ(tags_of(registered->back()).size(), kMinAnnouncedTags);
  EXPECT_EQ(carries(registered->back()), 0);
}

TEST_F(IntegrationService, AtMostThirtyTwoConnectionsAreServed) {
  ASSERT_TRUE(command(true, 60).ok());
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  // Four hosts of eight connections each: no one of them is over its own limit.
  for (const char *source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 8; ++i) sockets.push_back(connect(source));
  ASSERT_TRUE(eventually([&] { return connections.live == 32; }));

  // This address holds no connection yet, so the refusal can come just from the total of 4 * 8 =
  // 32.
  auto refused = connect("127.0.0.5");
  EXPECT_TRUE(closed_by_peer(*refused));
  EXPECT_EQ(connections.live, 32);

  // Once one of the 32 has finished, a new connection is served again. (Its task leaves the set a
  // moment after its dispatch ended, so early attempts may still meet a full set.)
  connections.release.notify_one();
  ASSERT_TRUE(eventually([&] { return connections.live == 31; }));
  // Keeps the client sockets open until the test ends, including the one that finally gets the
  // free slot.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> attempts;
  EXPECT_TRUE(eventually([&] {
    // Looks again before connecting, so no further attempt is made once the slot is filled. A
    // surplus attempt would do no harm, as it would meet a full set.
    if (connections.live == 32) return true;
    attempts.push_back(connect("127.0.0.5"));
    std::this_thread::sleep_for(20ms);
    return connections.live == 32;
  }));
}

// A host that holds its eight connections (stalled in a handshake, say) leaves the other slots
// to everyone else, and gets a slot back once one of its connections has ended.
TEST_F(IntegrationService, OneAddressHoldsAtMostEightConnections) {
  ASSERT_TRUE(command(true, 60).ok());
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  for (int i = 0; i < 8; ++i) sockets.push_back(connect("127.0.0.7"));
  ASSERT_TRUE(eventually([&] { return connections.live == 8; }));

  // With 8 of the 32 slots in use, the total cannot be the cause of this refusal; the limit for
  // the address is.
  auto ninth = connect("127.0.0.7");
  EXPECT_TRUE(closed_by_peer(*ninth));
  EXPECT_EQ(connections.live, 8);

  connections.release.notify_one();
  ASSERT_TRUE(eventually([&] { return connections.live == 7; }));
  EXPECT_TRUE(eventually([&] {  // its task gives the slot back a moment after the dispatch ended
    if (connections.live == 8) return true;
    sockets.push_back(connect("127.0.0.7"));
    std::this_thread::sleep_for(20ms);
    return connections.live == 8;
  }));

  auto other_host = connect("127.0.0.8");
  ASSERT_TRUE(eventually([&] { return connections.live == 9; }));
  // Empties the channel without waiting. The address of the other host is already there, since
  // live has reached 9, and it must appear once among those of 127.0.0.7.
  std::vector<std::string> seen;
  while (auto peer = connections.peers.receive_for(0ms)) seen.push_back(*peer);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "127.0.0.8"), 1);
}

TEST_F(IntegrationService, AConnectionAfterTheExpiryIsClosedBeforeTheNextTick) {
  ASSERT_TRUE(command(true, 60).ok());
  // Moves the wall clock alone. advance() would also let a tick run, and the tick would end the
  // session before the connection could be tried.
  clock.set_wall(clock.wall_now() + 3600s);  // the wall reaches the expiry; no tick has run yet
  auto socket = connect();
  EXPECT_TRUE(closed_by_peer(*socket));
  // The connection was closed without being handed to the dispatcher, so the expiry is checked
  // when a connection arrives as well as at the ticks.
  EXPECT_EQ(connections.live, 0);
}

}  // namespace
}  // namespace roro::network
