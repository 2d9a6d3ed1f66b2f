// Two devices on one network segment: each runs in a network namespace of its own, joined by a
// veth pair, as a child process of this test (this same executable, started with
// RORO_PRESENCE_NODE set). The test drives them with one-line commands and reads one-line
// answers prefixed "@@ ".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "discovery_host_fake.hpp"
#include "network/destination_channel.hpp"
#include "network/pairing_exchange.hpp"
#include "network/service.hpp"
#include "platform/host.hpp"
#include "runtime/harness.hpp"
#include "sessions/frames.hpp"
#include "support/wait_until.hpp"

extern char **environ;

namespace roro::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- the device side: one process inside one namespace -------------------------------------

// The shared state as far as presence needs it, with the real interface list.
class NodeHost : public testing::FakeHost {
 public:
  using FakeHost::FakeHost;
  std::vector<platform::Ipv4Address> usable_local_addresses() override {
    auto interfaces = platform::interface_addresses();
    return platform::usable_local_addresses(interfaces ? *interfaces : std::vector<platform::InterfaceAddress>{});
  }
};

// Offers no folder to anyone: the answer only shows that a request was served.
class EmptyDesk final : public DestinationDesk {
 public:
  Result<std::vector<records::ApprovedDestination>> destinations_for(const records::PairedDevice &) override {
    return std::vector<records::ApprovedDestination>{};
  }
  Result<records::DestinationFolderListing> children_for(const records::PairedDevice &, std::string_view,
                                                         std::string_view) override {
    return fail("no folders here");
  }
  Result<records::DestinationResponse> ask_for_approval(const records::PairedDevice &) override {
    return fail("no folders here");
  }
  Status revoke(const records::PairedDevice &, std::string_view) override { return fail("no folders here"); }
};

// A host that opens destination connections from `source` and stalls each one after its first
// handshake message, as a device that hoards connection slots would.
class StalledConnections {
 public:
  ~StalledConnections() { release(); }

  // Opens `count` of them to `target` ("ip:port") and sorts them by what came back within two
  // seconds: the handshake's second message (served), or the end of the connection (closed).
  json open(int count, const std::string &source, const std::string &target) {
    auto colon = target.find(':');
    sockaddr_in to = address(target.substr(0, colon), static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    sockaddr_in from = address(source, 0);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return json{{"error", "could not connect"}};
      }
      auto opening = first_bytes();
      if (::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening.size())) {
        ::close(fd);
        return json{{"error", "could not write"}};
      }
      fds_.push_back(fd);
    }
    int served = 0, closed = 0;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    for (int fd : fds_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) continue;
      char byte = 0;
      auto got = ::recv(fd, &byte, 1, 0);
      if (got > 0) ++served;
      else ++closed;
    }
    return json{{"served", served}, {"closed", closed}};
  }

  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  static sockaddr_in address(const std::string &ip, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr);
    return out;
  }
  // The channel magic and a well-formed first handshake message.
  static std::vector<std::uint8_t> first_bytes() {
    auto key = platform::generate_x25519_key_pair();
    auto noise = sessions::NoiseHandshake::start(
        {sessions::HandshakePattern::XX, sessions::HandshakeRole::initiator, {}, key->private_key, std::nullopt});
    auto message = noise->write_message({}).value();
    std::vector<std::uint8_t> out(sessions::kDestinationMagic.begin(), sessions::kDestinationMagic.end());
    auto prefix = sessions::frame_length_prefix(static_cast<std::uint32_t>(message.size()));
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), message.begin(), message.end());
    return out;
  }

  std::vector<int> fds_;
};

class PresenceNode {
 public:
  // Pairing and destination requests are served; the other channels are refused as unsupported.
  PresenceNode(std::string id, std::string name) : host(testing::make_identity(std::move(id), std::move(name))) {
    channels.serve_pairing(admission, pairing_responder(pairing_context(presence, host)));
    channels.serve_destinations(destination_service(host, desk));
  }

  std::string answer(const std::string &line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "on" || command == "off") return sharing(command == "on");
    if (command == "code") return as_text(issue_pairing_code(context()));
    if (command == "nearby") return nearby();
    if (command == "pair") {
      std::string address, code;
      words >> address >> code;
      return as_text(runtime::testing::run(runtime, pair_with_device(address, code, context())));
    }
    if (command == "pending") return pending();
    if (command == "confirm") {
      std::string id, sas;
      words >> id >> sas;
      auto device = confirm_pending_pairing(context(), id, sas);
      return device ? "ok" : "error " + device.error();
    }
    if (command == "key") return sessions::pinned_key_text(host.identity.public_key);
    if (command == "trust") {  // pairs a device directly: id, pinned key, address
      records::PairedDevice device;
      words >> device.id >> device.public_key >> device.address;
      device.display_name = device.id;
      device.os = "linux";
      auto stored = host.store_paired_device(device);
      return stored ? "ok" : "error " + stored.error();
    }
    if (command == "ask") return ask_destinations(words);
    if (command == "stall") {
      int count = 0;
      std::string source, target;
      words >> count >> source >> target;
      return stalled.open(count, source, target).dump();
    }
    if (command == "release") {
      stalled.release();
      return "ok";
    }
    if (command == "status") return records::compact_json(presence.sharing.current().status());
    if (command == "events") return json(host.sink.names()).dump();
    return "error unknown command";
  }

  void stop() {
    (void)runtime::testing::run(runtime, set_network_sharing(services(), false, 0));
    runtime.stop();
  }

 private:
  PairingContext context() { return pairing_context(presence, host); }
  SharingServices services() { return {runtime, presence, host, connections}; }

  template <class T>
  static std::string as_text(const Result<T> &result) {
    return result ? records::compact_json(*result) : "error " + result.error();
  }
  std::string sharing(bool on) {
    auto session = runtime::testing::run(runtime, set_network_sharing(services(), on, 60));
    if (!session) return "error " + session.error();
    return json{{"enabled", session->enabled}, {"port", host.listen_port()->value_or(0)}}.dump();
  }
  std::string nearby() {
    auto map = presence.discovery.nearby.read();
    if (!map) return "error " + map.error();
    json out = json::array();
    for (const auto &[id, device] : **map) out.push_back(records::json_value(device));
    return out.dump();
  }
  // Asks the paired device with the given id for its destinations; the answer's type.
  std::string ask_destinations(std::istringstream &words) {
    std::string id;
    words >> id;
    auto devices = host.paired_devices();
    auto device = std::find_if(devices->begin(), devices->end(), [&](const auto &d) { return d.id == id; });
    if (device == devices->end()) return "error not paired";
    auto answer = runtime::testing::run(runtime, exchange_destination_request(host, *device, {records::DestinationList{}}));
    if (!answer) return "error " + answer.error();
    return json::parse(records::serialize_destination_response(*answer))["type"];
  }
  std::string pending() {
    auto map = presence.pairing.pending.read();
    json out = json::object();
    for (const auto &[id, entry] : **map) out[id] = entry.sas;
    return out.dump();
  }

  runtime::Runtime runtime{runtime::real_clock(), 3, 2};
  NetworkPresence presence{runtime::real_clock()};
  NodeHost host;
  OpenCodeAdmission admission{pairing_context(presence, host)};
  EmptyDesk desk;
  ChannelTable channels{runtime::real_clock()};
  DispatchByChannel connections{channels};
  StalledConnections stalled;
};

class NodeProcess : public ::testing::Test {
  void TestBody() override {
    std::string spec = std::getenv("RORO_PRESENCE_NODE");
    auto colon = spec.find(':');
    PresenceNode node(spec.substr(0, colon), spec.substr(colon + 1));
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") std::cout << "@@ " << node.answer(line) << std::endl;
    node.stop();
  }
};

// Registered only in the child processes, so that a normal run never sees it.
[[maybe_unused]] const bool node_registered = [] {
  if (std::getenv("RORO_PRESENCE_NODE") == nullptr) return false;
  ::testing::RegisterTest("NetnsPresenceNode", "Serve", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test * { return new NodeProcess; });
  return true;
}();

// ---- the test side ---------------------------------------------------------------------------

const std::string kScript = std::string(RORO_SOURCE_DIR) + "/tests/network/netns/two_hosts.sh";
const std::string kTag = "rzp" + std::to_string(getpid() % 10000);

int shell(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A device running in a namespace, spoken to over its standard input and output.
class Device {
 public:
  Device(const std::string &ns, const std::string &spec) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string exe = "/proc/" + std::to_string(getpid()) + "/exe";
    std::string filter = "--gtest_filter=NetnsPresenceNode.Serve";
    std::string env = "RORO_PRESENCE_NODE=" + spec;
    std::vector<char *> argv{const_cast<char *>("ip"), const_cast<char *>("netns"), const_cast<char *>("exec"),
                             const_cast<char *>(ns.c_str()), exe.data(), filter.data(), nullptr};
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~Device() {
    if (pid_ <= 0) return;
    (void)ask("quit", 0s);
    close(in_);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(out_);
  }

  // The answer line, or "" when none came within the limit.
  std::string ask(const std::string &command, std::chrono::seconds limit = 30s) {
    std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string got = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (got.starts_with("@@ ")) return got.substr(3);
        continue;  // the child's own test output
      }
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char chunk[4096];
      auto n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return "";
  }
  json ask_json(const std::string &command) {
    auto text = ask(command);
    auto value = json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << command << " answered: " << text;
    return value;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Asks `device` for its nearby list until `wanted` holds for one entry, or the limit passes.
template <class Wanted>
std::optional<json> nearby_entry(Device &device, Wanted wanted, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto &entry : device.ask_json("nearby"))
      if (wanted(entry)) return entry;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class NetnsPresence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    shell(kScript + " down " + kTag);
    if (shell(kScript + " up " + kTag) != 0) {
      shell(kScript + " down " + kTag);
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
    }
    a.emplace(kTag + "a", "device-a:Studio PC");
    b.emplace(kTag + "b", "device-b:Travel Laptop");
    ASSERT_TRUE(a->running() && b->running());
  }
  void TearDown() override {
    a.reset();
    b.reset();
    shell(kScript + " down " + kTag);
  }

  std::optional<Device> a;
  std::optional<Device> b;
};

TEST_F(NetnsPresence, DiscoveryPairingRecognitionAndDeparture) {
  auto a_on = a->ask_json("on");
  ASSERT_EQ(a_on["enabled"], true) << a_on;
  ASSERT_EQ(b->ask_json("on")["enabled"], true);
  std::string a_address = "10.77.0.1:" + std::to_string(a_on["port"].get<int>());

  // Each sees the other, as a device that has not opened pairing.
  auto started = std::chrono::steady_clock::now();
  auto a_seen = nearby_entry(*b, [](const json &e) { return e["address"].get<std::string>().starts_with("10.77.0.1:"); }, 5s);
  auto b_seen = nearby_entry(*a, [](const json &e) { return e["address"].get<std::string>().starts_with("10.77.0.2:"); }, 5s);
  double discovery_seconds = seconds_since(started);
  ASSERT_TRUE(a_seen && b_seen) << "not discovered within 5 seconds";
  EXPECT_EQ((*a_seen)["address"], a_address);
  EXPECT_EQ((*a_seen)["os"], "Open pairing on this device");
  EXPECT_EQ((*a_seen)["displayName"], "Nearby Rorozavari device");
  EXPECT_EQ((*a_seen)["pairingReady"], false);

  // A opens pairing: B sees the name and hint once A's next tick re-announces.
  auto code = a->ask_json("code");
  ASSERT_TRUE(code.contains("code")) << code;
  auto ready = nearby_entry(*b, [](const json &e) { return e["pairingReady"] == true; }, 10s);
  ASSERT_TRUE(ready) << "the pairing announcement did not arrive";
  EXPECT_EQ((*ready)["displayName"], "Studio PC");
  EXPECT_EQ((*ready)["os"], "Ready to pair");
  EXPECT_EQ((*ready)["pairingHint"], code["pairingHint"]);

  // Pairing: a wrong code is answered, the right one held for both users' confirmation.
  std::string wrong = code["code"] == "000000" ? "000001" : "000000";
  EXPECT_EQ(b->ask_json("pair " + a_address + " " + wrong)["message"], kCodeRefused);
  started = std::chrono::steady_clock::now();
  auto outcome = b->ask_json("pair " + a_address + " " + code["code"].get<std::string>());
  double pairing_seconds = seconds_since(started);
  ASSERT_TRUE(outcome.contains("sas")) << outcome;
  // A lists the request once its side of the exchange is done, which may be just after B's.
  json a_pending;
  ASSERT_TRUE(roro_test::wait_until([&] {
    a_pending = a->ask_json("pending");
    return a_pending.size() == 1u;
  }, 5s)) << a_pending;
  EXPECT_EQ(a_pending.begin().value(), outcome["sas"]);
  auto a_events = a->ask_json("events");
  EXPECT_NE(std::find(a_events.begin(), a_events.end(), "pairing-confirmation-required"), a_events.end());
  EXPECT_TRUE(b->ask("pair " + a_address + " " + code["code"].get<std::string>()).starts_with("error "));  // used

  EXPECT_EQ(a->ask("confirm " + a_pending.begin().key() + " " + outcome["sas"].get<std::string>()), "ok");
  EXPECT_EQ(b->ask("confirm " + outcome["pendingId"].get<std::string>() + " " + outcome["sas"].get<std::string>()), "ok");

  // Tags change only with a new session: once A restarts sharing, B recognises it by its tag.
  ASSERT_EQ(a->ask_json("off")["enabled"], false);
  a_on = a->ask_json("on");
  ASSERT_EQ(a_on["enabled"], true);
  auto recognised = nearby_entry(*b, [](const json &e) { return e["id"] == "device-a"; }, 10s);
  ASSERT_TRUE(recognised) << "B did not recognise A by its tag";
  EXPECT_EQ((*recognised)["displayName"], "Studio PC");
  EXPECT_EQ((*recognised)["os"], "linux");
  EXPECT_EQ((*recognised)["address"], "10.77.0.1:" + std::to_string(a_on["port"].get<int>()));

  // A's sharing ends: its goodbye takes it off B's list.
  ASSERT_EQ(a->ask_json("off")["enabled"], false);
  auto gone = [&] {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = b->ask_json("nearby");
      if (std::none_of(list.begin(), list.end(), [](const json &e) { return e["id"] == "device-a"; })) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }();
  EXPECT_TRUE(gone) << "A's departure was not noticed";

  std::cout << "discovery took " << discovery_seconds << " s, pairing took " << pairing_seconds << " s\n";
}

// A third host (a second address beside B's) opens 32 destination connections to A and stalls
// each after its first handshake message: A serves eight of them and closes the rest at once,
// without a word, and B, a paired device, is still served.
TEST_F(NetnsPresence, APairedDeviceIsServedWhileAnotherHostHoldsItsConnections) {
  auto a_on = a->ask_json("on");
  ASSERT_EQ(a_on["enabled"], true) << a_on;
  std::string a_address = "10.77.0.1:" + std::to_string(a_on["port"].get<int>());
  ASSERT_EQ(a->ask("trust device-b " + b->ask("key") + " 10.77.0.2:1"), "ok");
  ASSERT_EQ(b->ask("trust device-a " + a->ask("key") + " " + a_address), "ok");
  ASSERT_EQ(b->ask("ask device-a"), "Destinations");

  ASSERT_EQ(shell(kScript + " add " + kTag + " b 10.77.0.3/24"), 0);
  EXPECT_EQ(b->ask_json("stall 32 10.77.0.3 " + a_address), (json{{"served", 8}, {"closed", 24}}));
  EXPECT_EQ(b->ask("ask device-a"), "Destinations");
  EXPECT_EQ(b->ask("release"), "ok");
}

TEST_F(NetnsPresence, AnAddressAddedInsideTheNamespaceEndsTheSession) {
  ASSERT_EQ(a->ask_json("on")["enabled"], true);
  ASSERT_EQ(shell(kScript + " add " + kTag + " a 10.77.0.11/24"), 0);
  json status;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(100ms);
    status = a->ask_json("status");
  } while (status["enabled"] == true && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status, (json{{"enabled", false}, {"expiresAt", nullptr}, {"reason", safety::kAddressesChanged}}));
  // The service emits the new status and then the emptied device list, after the one of turning on.
  json events;
  deadline = std::chrono::steady_clock::now() + 10s;
  do {
    events = a->ask_json("events");
  } while (events.size() < 3 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(events, (json{"network-status-changed", "network-status-changed", "devices-changed"}));
}

}  // namespace
}  // namespace roro::network
