/*
 * Exercises network sharing through the shell, with real sockets on the loopback address. The
 * single-app tests follow one session: bad arguments are refused, turning sharing on opens a
 * listening port and allows pairing codes, and turning it off sets the port back to 0 and ends the
 * code. Other tests check what depends on the session, namely keep-awake and identity reset. The
 * last test runs two complete applications in one process and takes them through pairing,
 * confirmation, folder access and the final switch-off. Order matters there, since each step uses
 * ids or codes from the step before.
 */
#include <gtest/gtest.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>

#include "app/program.hpp"
#include "safety/sharing.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Copied into strings so they can be joined to "error " and compared with JSON; taking them from
// the safety header keeps the tests in step with its wording.
const std::string kSharingOff(roro::safety::kSharingOff);
const std::string kTurnedOff(roro::safety::kTurnedOff);
const std::string kSessionActive(roro::safety::kSessionActive);

// Strips the "ok " and parses the rest. An error answer records a failure and yields null JSON
// instead of throwing on the parse, so calls that drop the result still check for success.
json ok_json(const std::string &answer) {
  EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  return answer.rfind("ok ", 0) == 0 ? json::parse(answer.substr(3)) : json();
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class IntegrationNetworkCommands : public StartedShell {
 protected:
  std::string sharing(bool enabled, int minutes) {
    return call("set_network_sharing", {{"enabled", enabled}, {"minutes", minutes}});
  }
  // Counts exact name matches among the events so far; each comparison adds 0 or 1.
  std::size_t count(std::string_view event) const {
    std::size_t n = 0;
    for (const auto &name : event_names()) n += name == event;
    return n;
  }
  // The port is 0 while sharing is off, which the tests use as proof that nothing is listening.
  std::uint16_t listen_port() { return ok_json(call("get_device_info"))["listenPort"].get<std::uint16_t>(); }
};

TEST_F(IntegrationNetworkCommands, SharingArgumentsAreCheckedBeforeAnythingHappens) {
  const std::string invalid = "error invalid args `minutes` for command `set_network_sharing`: ";
  struct Case {
    json args;
    std::string answer;
  };
  // The first three fail on type or range: 60.0 is refused although it is a whole number, and
  // 65536 is one above the largest u16. The last two show that both keys are required, "minutes"
  // even when turning sharing off.
  const Case cases[] = {
      {{{"enabled", true}, {"minutes", 60.0}}, invalid + "invalid type: floating point `60.0`, expected u16"},
      {{{"enabled", true}, {"minutes", -1}}, invalid + "invalid value: integer `-1`, expected u16"},
      {{{"enabled", true}, {"minutes", 65536}}, invalid + "invalid value: integer `65536`, expected u16"},
      {{{"enabled", false}}, "error invalid args `minutes` for command `set_network_sharing`: command "
                             "set_network_sharing missing required key minutes"},
      {{{"minutes", 60}}, "error invalid args `enabled` for command `set_network_sharing`: command "
                          "set_network_sharing missing required key enabled"},
  };
  for (const auto &item : cases) EXPECT_EQ(call("set_network_sharing", item.args), item.answer) << item.args.dump();
  // 30 passes as a u16 but is not an offered session length, so a later check refuses it with a
  // plain message.
  EXPECT_EQ(sharing(true, 30), "error Choose a 1, 4, or 8 hour sharing session");
  EXPECT_EQ(ok_json(call("get_network_status")), (json{{"enabled", false}, {"expiresAt", nullptr}, {"reason", kTurnedOff}}));
  EXPECT_EQ(listen_port(), 0);
  EXPECT_EQ(count("network-status-changed"), 0u) << "no event on a failure";
}

TEST_F(IntegrationNetworkCommands, SharingOnOnceThenOffFollowsTheListener) {
  EXPECT_EQ(call("create_pairing_code"), "error " + kSharingOff);

  // The clock is read on both sides of the call because the exact start second is unknown. With
  // 1000 before and 1001 after, a 60 minute session must expire between 4600 and 4601.
  const auto before = unix_now();
  json on = ok_json(sharing(true, 60));
  const auto after = unix_now();
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["reason"], kSessionActive);
  EXPECT_GE(on["expiresAt"].get<std::int64_t>(), before + 3600);
  EXPECT_LE(on["expiresAt"].get<std::int64_t>(), after + 3600);
  EXPECT_EQ(ok_json(call("get_network_status")), on);
  // Must hold before back() is read below, which needs a non-empty list.
  ASSERT_EQ(count("network-status-changed"), 1u);
  EXPECT_EQ(shell_.events()->events().back().payload, on);

  const std::uint16_t port = listen_port();
  ASSERT_NE(port, 0);
  for (const auto &address : ok_json(call("get_local_addresses"))) {
    EXPECT_TRUE(address.get<std::string>().ends_with(":" + std::to_string(port))) << address;
  }
  json code = ok_json(call("create_pairing_code"));
  EXPECT_EQ(code["code"].get<std::string>().size(), 6u);
  EXPECT_EQ(code["pairingHint"], "3FA-0C9");

  // Five minutes would be refused as a new session, yet here the answer equals the first one,
  // expiry included: a running session is neither checked against the new length nor extended.
  EXPECT_EQ(ok_json(sharing(true, 5)), on) << "already on: nothing changes, whatever the length";
  EXPECT_EQ(count("network-status-changed"), 1u);

  // The length is not held to the offered ones when turning off, so 0 is accepted.
  json off = ok_json(sharing(false, 0));
  EXPECT_EQ(off, (json{{"enabled", false}, {"expiresAt", nullptr}, {"reason", kTurnedOff}}));
  EXPECT_EQ(listen_port(), 0);
  for (const auto &address : ok_json(call("get_local_addresses"))) {
    EXPECT_TRUE(address.get<std::string>().ends_with(":0")) << address;
  }
  EXPECT_EQ(call("create_pairing_code"), "error " + kSharingOff) << "the code went with the session";
  EXPECT_EQ(count("devices-changed"), 1u) << "the service's end sequence";
}

// Transfers have no service yet: their connections end without a word, like unknown channels'.
TEST_F(IntegrationNetworkCommands, TransferChannelIsRefusedLikeUnknownOnes) {
  ok_json(sharing(true, 60));
  // Each tag is four bytes; one is the transfer channel's and the other is made up, and both must
  // meet the same end.
  for (std::string magic : {"KCT1", "XXXX"}) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), listen_port()});
    asio::write(socket, asio::buffer(magic));
    std::array<char, 1> byte{};
    std::error_code error;
    // This read blocks until the other side closes, so a listener that kept the connection open
    // would hang the test. Zero bytes means that no reply was sent.
    EXPECT_EQ(socket.read_some(asio::buffer(byte), error), 0u) << magic;
    // Either ending is fine: TCP reports end of file after an orderly close and a reset after an
    // abrupt one.
    EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << magic << " " << error.message();
  }
}

// A network job keeps the computer awake only while a sharing session is on.
TEST_F(IntegrationNetworkCommands, TheSharingSessionReachesTheKeepAwakeManager) {
  ok_json(call("set_keep_awake", {{"enabled", true}}));
  // The result is held in a variable so that it lives until the test ends.
  auto activity = shared_.keep_awake->begin_activity("job-1", "Sent");
  shared_.keep_awake->update_activity("job-1", "Sent", "Transferring");
  // The setting is on and a job is transferring, but without a session that is not enough.
  EXPECT_EQ(ok_json(call("get_power_status"))["active"], false);
  ok_json(sharing(true, 240));
  EXPECT_EQ(ok_json(call("get_power_status"))["active"], true);
  ok_json(sharing(false, 240));
  EXPECT_EQ(ok_json(call("get_power_status"))["active"], false);
}

TEST_F(IntegrationNetworkCommands, ResetIsRefusedWhileSharingIsOn) {
  ok_json(sharing(true, 60));
  EXPECT_EQ(call("reset_device_identity", {{"confirmation", "RESET"}}),
            "error Turn network sharing off before resetting this device identity");
  ok_json(sharing(false, 60));
  // Just the prefix is checked; what matters is that the same request succeeds once sharing is
  // off.
  EXPECT_EQ(call("reset_device_identity", {{"confirmation", "RESET"}}).rfind("ok ", 0), 0u);
}

// A started application with its own folder and keyring, for tests that need two of them.
class App {
 public:
  // Each instance gets its own credential store, registry and folder, so two of them share no
  // identity or state. The check is non-fatal because ASSERT macros cannot be used in a
  // constructor.
  App() {
    auto store = std::make_shared<roro::platform::MemoryCredentialStore>();
    auto folders = roro::app::setup_app(memory_steps(registry_, store), {folder_.path() / "data", std::nullopt},
                                            "app.rorozavari.desktop", shell_.events());
    EXPECT_TRUE(folders.ok()) << (folders ? "" : folders.error());
  }
  std::string call(std::string_view name, json args = json::object()) {
    return answer_text(shell_.call(name, std::move(args), 20s));
  }
  // Waits up to ten seconds, as events may arrive from another thread, then returns the payload of
  // the first event with that name, not the latest. If none came, it records a failure and returns
  // null.
  json event(std::string_view name) {
    EXPECT_TRUE(shell_.events()->wait_for(name, 10s)) << name;
    for (const auto &emitted : shell_.events()->events())
      if (emitted.name == name) return emitted.payload;
    return nullptr;
  }
  std::string id() { return ok_json(call("get_device_info"))["id"]; }
  // Must match the data folder and application identifier passed to setup_app above.
  fs::path receive_folder() const { return folder_.path() / "data" / "app.rorozavari.desktop" / "Rorozavari Received"; }
  // Asks for the port on each call, so sharing has to be on for the address to be reachable.
  std::string address() {
    return "127.0.0.1:" + std::to_string(ok_json(call("get_device_info"))["listenPort"].get<int>());
  }

 private:
  // Order matters: members are built top to bottom and destroyed in reverse, so the shell can use
  // the registry from the start and is gone before the folder is.
  TempFolder folder_;
  std::shared_ptr<roro::app::StateRegistry> registry_ = std::make_shared<roro::app::StateRegistry>();
  roro::desktop::HeadlessShell shell_{roro::desktop::CommandServices{"0.15.4", registry_, nullptr, nullptr}};
};

TEST(IntegrationTwoApps, PairOverLoopbackThenAskForTheOthersFolders) {
  App a, b;
  for (App *app : {&a, &b}) ok_json(app->call("set_network_sharing", {{"enabled", true}, {"minutes", 60}}));
  const std::string code = ok_json(a.call("create_pairing_code"))["code"];

  // B connects with A's code, but this only opens a pending pairing; neither side counts as paired
  // until it confirms.
  json outcome = ok_json(b.call("pair_with_device", {{"address", a.address()}, {"code", code}}));
  EXPECT_EQ(outcome["paired"], false);
  json asked = a.event("pairing-confirmation-required");
  // Without this, a missing code on both sides would pass the next check, as null equals null.
  ASSERT_TRUE(outcome["sas"].is_string()) << outcome;
  EXPECT_EQ(asked["sas"], outcome["sas"]) << "both users compare the same verification code";

  // Each side confirms with its own pending id and the shared code, and gets back the other's
  // record, which the id checks below cross-compare.
  json a_knows = ok_json(a.call("confirm_pairing", {{"pendingId", asked["pendingId"]}, {"sas", asked["sas"]}}));
  json b_knows = ok_json(b.call("confirm_pairing", {{"pendingId", outcome["pendingId"]}, {"sas", outcome["sas"]}}));
  EXPECT_EQ(a_knows["id"], b.id());
  EXPECT_EQ(b_knows["id"], a.id());
  EXPECT_EQ(ok_json(a.call("get_paired_devices")).size(), 1u);
  a.event("devices-changed");

  const json peer = {{"peerId", a.id()}};
  json offered = ok_json(b.call("get_remote_destinations", peer));
  ASSERT_EQ(offered.size(), 1u) << offered;
  EXPECT_EQ(offered[0]["id"], "default");
  // Made before browsing is tried, so the refusal below cannot be explained by an empty folder.
  fs::create_directories(a.receive_folder() / "2024");
  const json children = {{"peerId", a.id()}, {"destinationId", "default"}, {"relativePath", ""}};
  EXPECT_EQ(b.call("get_remote_destination_children", children).rfind("error ", 0), 0u)
      << "no browsing until A allows B folder access";
  // The permission is set on A, for B's id. The identical request from B, refused a moment ago,
  // then succeeds.
  ok_json(a.call("configure_device_connection", {{"id", b.id()},
                                                 {"connectionMode", "both"},
                                                 {"incomingPolicy", "ask-every-time"},
                                                 {"allowFolderAccess", true}}));
  json listing = ok_json(b.call("get_remote_destination_children", children));
  ASSERT_EQ(listing["entries"].size(), 1u) << listing;
  EXPECT_EQ(listing["entries"][0]["name"], "2024");
  EXPECT_EQ(b.call("forget_remote_destination", {{"peerId", a.id()}, {"destinationId", "default"}}),
            "error The recipient's default folder cannot be forgotten; choose another device or disable the device "
            "connection");
  // The answer is null because the request merely asks; A learns of it through the event.
  EXPECT_EQ(b.call("request_remote_destination", peer), "ok null");
  EXPECT_EQ(a.event("destination-approval-requested")["peerName"], "test-host");

  // Only B switches off. A is still sharing, so the refusal comes from B's own session state.
  ok_json(b.call("set_network_sharing", {{"enabled", false}, {"minutes", 60}}));
  EXPECT_EQ(b.call("get_remote_destinations", peer), "error " + kSharingOff);
}

}  // namespace
}  // namespace shell_test
