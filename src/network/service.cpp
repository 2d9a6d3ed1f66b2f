#include "network/service.hpp"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "safety/guard.hpp"
#include "sessions/tcp_stream.hpp"
#include "network/log_target.hpp"

namespace roro::network {
namespace {

using namespace std::chrono_literals;
using Addresses = std::vector<platform::Ipv4Address>;

constexpr auto kTickPeriod = 1s;

// The pairing details an announcement carries.
struct AdvertisedPairing {
  std::string display_name;
  std::string hint;
  bool operator==(const AdvertisedPairing &) const = default;
};

// The live connections of each remote address. A connection's task holds its slot and gives it
// back when the task ends, however it ends (on any worker thread, hence the lock).
class ConnectionsPerAddress {
  struct Counts {
    std::mutex mutex;
    std::map<std::string, std::size_t, std::less<>> live;
  };

 public:
  class Slot {
   public:
    Slot(std::shared_ptr<Counts> counts, std::string ip) : counts_(std::move(counts)), ip_(std::move(ip)) {}
    Slot(Slot &&other) noexcept = default;
    Slot &operator=(Slot &&) = delete;
    ~Slot() {
      if (!counts_) return;
      std::lock_guard lock(counts_->mutex);
      auto found = counts_->live.find(ip_);
      if (--found->second == 0) counts_->live.erase(found);
    }

   private:
    std::shared_ptr<Counts> counts_;
    std::string ip_;
  };

  // A slot for one more connection from `ip`, or none while it already holds all of its own.
  std::optional<Slot> take(const std::string &ip) {
    std::lock_guard lock(counts_->mutex);
    auto &live = counts_->live[ip];
    if (live >= kMaxConnectionsPerAddress) return std::nullopt;
    ++live;
    return Slot(counts_, ip);
  }

 private:
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// One session's service: what it was given and what it keeps between ticks.
struct ServiceTask {
  ServiceTask(SharingServices services, asio::ip::tcp::acceptor listener, DiscoverySession discovery,
              std::uint64_t revision)
      : services(std::move(services)), listener(std::move(listener)), discovery(std::move(discovery)),
        revision(revision) {}

  SharingServices services;
  asio::ip::tcp::acceptor listener;
  DiscoverySession discovery;
  std::uint64_t revision;
  Addresses snapshot;
  std::optional<AdvertisedPairing> advertised;
  ConnectionsPerAddress per_address;
};

Addresses sorted_unique(Addresses addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

void emit_status(PresenceHost &host, const safety::NetworkSharingState &sharing) {
  (void)host.events().emit("network-status-changed", records::json_value(sharing.current().status()));
}

// `slot` is held until the connection has ended.
asio::awaitable<void> serve_connection_while_sharing(SharingServices services, asio::ip::tcp::socket socket,
                                                     sessions::PeerEndpoint peer,
                                                     [[maybe_unused]] ConnectionsPerAddress::Slot slot) {
  auto stream = std::make_unique<sessions::TcpStream>(std::move(socket));
  auto served = co_await safety::run_while_sharing(services.presence.sharing,
                                                   services.connections.dispatch(std::move(stream), peer));
  if (!served) log::warn(kLogTarget, "Incoming connection ended: " + served.error());
}

// Accepts for as long as the service runs. A connection is served in a task of its own while the
// session is active, fewer than 32 are live and fewer than 8 of them come from its address;
// otherwise it is closed at once, without a reply.
asio::awaitable<void> accept_connections(ServiceTask &task, runtime::TaskSet &connections) {
  auto &services = task.services;
  while (true) {
    std::error_code error;
    asio::ip::tcp::endpoint peer;
    auto socket = co_await task.listener.async_accept(peer, asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      log::warn(kLogTarget, "Accept failed: " + sessions::io_error_text(error));
      continue;
    }
    if (!services.presence.sharing.is_active() || connections.size() >= kMaxLiveConnections) continue;
    auto endpoint = sessions::peer_endpoint(peer);
    auto slot = task.per_address.take(endpoint.ip);
    if (!slot) continue;
    connections.spawn(serve_connection_while_sharing(services, std::move(socket), std::move(endpoint), std::move(*slot)));
  }
}

std::optional<records::PairingCode> open_code(NetworkPresence &presence) {
  auto code = presence.pairing.open_code.read();
  if (!code || !**code || (**code)->expires_at < presence.sharing.now()) return std::nullopt;
  return ***code;
}

// Keeps the announcement in step with the open pairing code and with the paired devices (their
// tags); a failure is retried next tick.
void refresh_announcement(ServiceTask &task) {
  auto &host = task.services.host;
  auto code = open_code(task.services.presence);
  std::optional<AdvertisedPairing> current;
  if (code) current = AdvertisedPairing{code->display_name, code->pairing_hint};
  auto devices = host.paired_devices();
  bool roster_changed = devices && paired_roster(*devices) != task.discovery.roster;
  if (current == task.advertised && !roster_changed) return;
  auto advert = task.discovery.advert;
  std::string roster = task.discovery.roster;
  if (roster_changed) {
    auto identity = host.require_device_identity();
    if (!identity) {
      log::warn(kLogTarget, "Could not refresh the paired devices' discovery tags: " + identity.error());
      return;
    }
    auto tags = announced_tags(identity->public_key, *devices, advert.txt["session"]);
    if (!tags) {
      log::warn(kLogTarget, "Could not refresh the paired devices' discovery tags: " + tags.error());
      return;
    }
    advert = with_tags(std::move(advert), *tags);
    roster = paired_roster(*devices);
  }
  auto description = build_discovery_service(advert, code);
  if (!description) {
    log::warn(kLogTarget, "Could not prepare discovery: " + description.error());
    return;
  }
  if (auto registered = task.discovery.responder->register_service(*description); !registered) {
    log::warn(kLogTarget, "Could not refresh discovery: " + registered.error());
    return;
  }
  task.advertised = current;
  task.discovery.advert = std::move(advert);
  task.discovery.roster = std::move(roster);
}

// False once the service must end.
bool tick(ServiceTask &task) {
  auto &sharing = task.services.presence.sharing;
  if (!sharing.is_active() || sharing.current().revision != task.revision) return false;
  refresh_announcement(task);
  auto addresses = sorted_unique(task.services.host.usable_local_addresses());
  if (!addresses.empty() && addresses != task.snapshot) {
    sharing.end(safety::kAddressesChanged);
    return false;
  }
  return true;
}

template <class T>
void clear_part(runtime::Guarded<T> &part) {
  // The service is ending and nobody waits for its result: a part left uncleared is only reported.
  auto cleared = part.with_write([](T &value) { value = T{}; });
  if (!cleared) log::warn(kLogTarget, "Could not clear a part of the ended sharing session: " + cleared.error());
}

asio::awaitable<void> end_service(std::shared_ptr<ServiceTask> &task, runtime::JoinHandle<void> &acceptor,
                                  runtime::TaskSet &connections) {
  auto &services = task->services;
  auto &presence = services.presence;
  acceptor.abort();
  co_await acceptor.join();
  std::error_code ignored;
  task->listener.close(ignored);
  if (presence.sharing.current().revision == task->revision) presence.sharing.end(safety::kSessionExpired);
  co_await connections.shutdown();
  // Kept alive by the pool job itself: the stop goes on even if this wait were dropped.
  auto stop_discovery = [keep = task] { stop_discovery_thread(keep->discovery); };
  co_await services.runtime.blocking(std::move(stop_discovery));

  (void)services.host.set_listen_port(std::nullopt);
  services.host.set_keep_awake_sharing_active(false);
  clear_part(presence.discovery.nearby);
  clear_part(presence.pairing.open_code);
  clear_part(presence.discovery.session_id);
  clear_part(presence.pairing.pending);
  (void)services.host.suspend_incoming_schedules();
  emit_status(services.host, presence.sharing);
  (void)services.host.events().emit("devices-changed", nullptr);
}

asio::awaitable<void> run_network_service(std::shared_ptr<ServiceTask> task) {
  auto &services = task->services;
  runtime::TaskSet connections(services.runtime.executor());
  task->snapshot = sorted_unique(services.host.usable_local_addresses());
  auto acceptor = runtime::spawn(services.runtime.executor(), accept_connections(*task, connections));
  runtime::Interval ticks(services.presence.sharing.clock(), kTickPeriod);
  do {
    co_await ticks.tick();
  } while (tick(*task));
  co_await end_service(task, acceptor, connections);
}

Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor &executor) {
  asio::ip::tcp::acceptor listener(executor);
  std::error_code error;
  listener.open(asio::ip::tcp::v4(), error);
  if (!error) listener.bind({asio::ip::address_v4::any(), 0}, error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(sessions::io_error_text(error));
  return listener;
}

asio::awaitable<Result<safety::SharingSession>> start_sharing(SharingServices services, std::uint16_t minutes) {
  auto &sharing = services.presence.sharing;
  if (auto identity = services.host.require_device_identity(); !identity) co_return std::move(identity).take_error();
  if (minutes != 60 && minutes != 240 && minutes != 480) co_return fail(std::string(safety::kChooseSessionLength));
  auto listener = bind_listener(services.runtime.executor());
  if (!listener) co_return std::move(listener).take_error();
  std::uint16_t port = listener->local_endpoint().port();
  if (auto stored = services.host.set_listen_port(port); !stored) co_return std::move(stored).take_error();

  auto session = sharing.set_session(minutes);
  if (!session) co_return std::move(session).take_error();
  services.host.set_keep_awake_sharing_active(true);
  services.host.wake_schedule_runner();
  auto discovery = services.start_discovery(services.host, sharing, services.presence.discovery, port, session->revision);
  if (!discovery) {
    sharing.end(safety::kDiscoveryFailed);
    services.host.set_keep_awake_sharing_active(false);  // sharing did not start after all
    // A port left behind would be offered to peers by a device that is not listening: the
    // failure to clear it outranks the discovery failure.
    if (Status cleared = services.host.set_listen_port(std::nullopt); !cleared) co_return std::move(cleared).take_error();
    co_return std::move(discovery).take_error();
  }
  auto task = std::make_shared<ServiceTask>(services, std::move(*listener), std::move(*discovery), session->revision);
  sharing.service_task = runtime::spawn(services.runtime.executor(), run_network_service(std::move(task)));
  emit_status(services.host, sharing);
  co_return sharing.current();
}

}  // namespace

asio::awaitable<Result<safety::SharingSession>> set_network_sharing(SharingServices services, bool enabled,
                                                                    std::uint16_t minutes) {
  auto &sharing = services.presence.sharing;
  auto held = co_await sharing.service_task_lock().lock();
  if (enabled && sharing.is_active()) co_return sharing.current();
  sharing.end(safety::kTurnedOff);
  if (auto previous = std::exchange(sharing.service_task, std::nullopt)) co_await previous->join();
  if (enabled) co_return co_await start_sharing(services, minutes);
  services.host.set_keep_awake_sharing_active(false);
  emit_status(services.host, sharing);
  co_return sharing.current();
}

}  // namespace roro::network
