/*
 * Publishes one DNS-SD service and browses for others through an embedded Avahi server that runs
 * on its own poll thread. Calls from outside take the poll lock before touching Avahi objects,
 * while the callbacks already run on the poll thread and push browse events into the channel made
 * by browse. A service seen by on_browsed gets a resolver, whose answer reaches the channel
 * through on_resolved. Shutdown happens once, on a detached thread that shares ownership of the
 * Core, so the state outlives the responder if need be.
 */
#include "network/mdns.hpp"

#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include "runtime/log.hpp"
#include "network/log_target.hpp"

namespace roro::network {

// Avahi callbacks hold a raw pointer to this object, so it must not be freed before the poll
// thread has stopped. Apart from the shutdown flag, which has its own mutex, the fields are
// guarded by the poll lock once that thread runs.
struct MdnsResponder::Core {
  AvahiThreadedPoll *poll = nullptr;
  AvahiServer *server = nullptr;
  AvahiSEntryGroup *group = nullptr;
  // The description last published successfully; empty after a failed registration, which forces
  // the next one to rebuild all records.
  std::optional<ServiceDescription> registered;
  AvahiSServiceBrowser *browser = nullptr;
  // Keyed by interface and protocol as well as name, because Avahi reports the same service
  // separately for each interface it is seen on.
  std::map<std::tuple<AvahiIfIndex, AvahiProtocol, std::string>, AvahiSServiceResolver *> resolvers;
  std::optional<runtime::Channel<BrowseEvent>> events;
  std::mutex shutdown_mutex;
  bool shutting_down = false;

  ~Core();
  // Call it with the poll lock held or the poll thread stopped, since a callback could otherwise
  // be using a resolver being freed.
  void release_lookups();
};

namespace {

// Lets the other devices hear the goodbye packets before the responder's thread stops.
constexpr auto kGoodbyeGrace = std::chrono::milliseconds(500);

std::string avahi_text(int error) { return avahi_strerror(error); }

// "a.b.local." → "a.b.local"; Avahi takes names without the root dot.
std::string without_root_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// "_x._tcp.local." → {"_x._tcp", "local"}: a DNS-SD type is "_service._proto", then the domain.
std::pair<std::string, std::string> split_service_type(std::string_view type) {
  std::string plain = without_root_dot(type);
  auto proto = plain.find("._tcp");
  if (proto == std::string::npos) proto = plain.find("._udp");
  if (proto == std::string::npos || plain.size() <= proto + 6) return {plain.substr(0, proto), "local"};
  return {plain.substr(0, proto + 5), plain.substr(proto + 6)};
}

// Expected continuation bytes after a lead byte; -1 for a byte that cannot lead.
int continuation_count(unsigned char lead) {
  if (lead < 0x80) return 0;
  if ((lead & 0xE0) == 0xC0) return 1;
  if ((lead & 0xF0) == 0xE0) return 2;
  if ((lead & 0xF8) == 0xF0) return 3;
  return -1;
}

// Shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text) {
  static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    int extra = continuation_count(lead);
    // A sequence cut off by the end of the text is rejected here, before its continuation bytes
    // are read: a lone E2 at index 0 of a one-byte text gives 0 + 2 >= 1.
    if (extra < 0 || i + extra >= text.size()) return false;
    // The mask drops the length marker of the lead byte. For E2 82 AC, extra is 2 and E2 & 1F
    // gives 2; the loop then makes 0x82 and 0x20AC.
    std::uint32_t code = lead & (0x7F >> extra);
    for (int k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Catches overlong forms by size: C0 80 decodes to 0, below the 0x80 that two bytes must at
    // least encode.
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

Status check_label(std::string_view label, std::string_view what) {
  // 63 bytes is the DNS limit for one label, counted in bytes and not in characters.
  if (label.empty() || label.size() > 63) return fail("Invalid " + std::string(what) + " for the mDNS announcement");
  return {};
}

AvahiStringList *to_string_list(const std::map<std::string, std::string> &txt) {
  AvahiStringList *list = nullptr;
  // Avahi adds an entry at the head of the list, so walking the map backwards leaves the keys in
  // ascending order from the head. The caller frees the list; an empty map gives a null one.
  for (auto it = txt.rbegin(); it != txt.rend(); ++it)
    list = avahi_string_list_add_pair_arbitrary(list, it->first.c_str(),
                                                reinterpret_cast<const std::uint8_t *>(it->second.data()),
                                                it->second.size());
  return list;
}

ReceivedTxt from_string_list(AvahiStringList *list) {
  ReceivedTxt txt;
  for (; list != nullptr; list = avahi_string_list_get_next(list)) {
    std::string entry(reinterpret_cast<const char *>(avahi_string_list_get_text(list)), avahi_string_list_get_size(list));
    auto equals = entry.find('=');
    // "key" without an equals sign is stored with no value, "key=" with an empty one. Only the
    // first sign splits, so "a=b=c" gives "a" and "b=c".
    if (equals == std::string::npos) txt.emplace(entry, std::nullopt);
    else txt.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return txt;
}

AvahiAddress to_avahi(const platform::Ipv4Address &address) {
  AvahiAddress out{};
  out.proto = AVAHI_PROTO_INET;
  // Avahi keeps IPv4 addresses in network byte order, so the octets are copied as they stand,
  // without a swap.
  std::memcpy(&out.data.ipv4.address, address.data(), 4);
  return out;
}

void route_avahi_log(AvahiLogLevel level, const char *text) {
  // Avahi numbers its levels from the most severe upwards, so `<=` selects errors and warnings.
  log::write(level <= AVAHI_LOG_WARN ? log::Level::warn : log::Level::debug, kLogTarget, text);
}

void on_server_state(AvahiServer *, AvahiServerState state, void *) {
  if (state == AVAHI_SERVER_COLLISION || state == AVAHI_SERVER_FAILURE)
    log::warn(kLogTarget, "The mDNS responder reported a conflict or failure");
}

void on_group_state(AvahiServer *, AvahiSEntryGroup *, AvahiEntryGroupState state, void *) {
  if (state == AVAHI_ENTRY_GROUP_COLLISION) log::warn(kLogTarget, "The mDNS announcement met a name conflict");
}

void on_resolved(AvahiSServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char *name,
                 const char *type, const char *domain, const char *, const AvahiAddress *address, uint16_t port,
                 AvahiStringList *txt, AvahiLookupResultFlags, void *userdata) {
  auto *core = static_cast<MdnsResponder::Core *>(userdata);
  // Failed lookups are dropped without an event. The resolver stays in the map after an answer, so
  // it can report again until the service is removed.
  if (event != AVAHI_RESOLVER_FOUND || !core->events) return;
  char full[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(full, sizeof full, name, type, domain) < 0) return;
  ResolvedService service{full, port, {}, from_string_list(txt)};
  // With no IPv4 address the service is still sent, with an empty address list.
  if (address != nullptr && address->proto == AVAHI_PROTO_INET) {
    platform::Ipv4Address ip{};
    std::memcpy(ip.data(), &address->data.ipv4.address, 4);
    service.addresses.push_back(ip);
  }
  core->events->send(std::move(service));
}

void on_browsed(AvahiSServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char *name, const char *type, const char *domain, AvahiLookupResultFlags, void *userdata) {
  auto *core = static_cast<MdnsResponder::Core *>(userdata);
  if (!core->events) return;
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) {
    core->events->send(OtherBrowseEvent{});
    return;
  }
  char full[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(full, sizeof full, name, type, domain) < 0) return;
  auto key = std::make_tuple(interface, protocol, std::string(full));
  if (event == AVAHI_BROWSER_NEW) {
    // A second resolver under the same key would not fit into the map, and nothing would free it.
    if (core->resolvers.contains(key)) return;
    auto *resolver = avahi_s_service_resolver_new(core->server, interface, protocol, name, type, domain,
                                                  AVAHI_PROTO_INET, AvahiLookupFlags(0), on_resolved, core);
    if (resolver != nullptr) core->resolvers.emplace(key, resolver);
    core->events->send(OtherBrowseEvent{});  // found, not yet resolved
    return;
  }
  if (auto found = core->resolvers.find(key); found != core->resolvers.end()) {
    avahi_s_service_resolver_free(found->second);
    core->resolvers.erase(found);
  }
  // The full name is joined the same way as in on_resolved, so a removal can be matched to the
  // earlier resolved event. The type gets back the root dot that split_service_type takes off.
  core->events->send(RemovedService{std::string(type) + "." + domain + ".", full});
}

// Holds Avahi's event loop still for the lifetime of the object. Never take it inside a callback:
// those run on the poll thread, which Avahi forbids to lock itself.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll *poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock &) = delete;
  PollLock &operator=(const PollLock &) = delete;

 private:
  AvahiThreadedPoll *poll_;
};

// Leaves out `txt` on purpose: when nothing else differs, register_service can replace the TXT
// data in place instead of withdrawing the service.
bool same_records(const ServiceDescription &a, const ServiceDescription &b) {
  return a.service_type == b.service_type && a.instance_name == b.instance_name && a.host_name == b.host_name &&
         a.addresses == b.addresses && a.port == b.port;
}

Status add_records(MdnsResponder::Core &core, const ServiceDescription &description) {
  auto host = without_root_dot(description.host_name);
  for (const auto &ip : description.addresses) {
    auto address = to_avahi(ip);
    // AVAHI_PUBLISH_NO_REVERSE leaves out the address-to-name record, which could conflict with
    // one that another mDNS stack on this machine publishes for the same address.
    int error = avahi_server_add_address(core.server, core.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                         AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
    if (error < 0) return fail(avahi_text(error));
  }
  auto [type, domain] = split_service_type(description.service_type);
  AvahiStringList *txt = to_string_list(description.txt);
  int error = avahi_server_add_service_strlst(core.server, core.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                              AvahiPublishFlags(0), description.instance_name.c_str(), type.c_str(),
                                              domain.c_str(), host.c_str(), description.port, txt);
  avahi_string_list_free(txt);
  if (error < 0) return fail(avahi_text(error));
  // The records gathered in the group are not announced until this commit, so an error above
  // leaves nothing of this description on the network.
  error = avahi_s_entry_group_commit(core.group);
  if (error < 0) return fail(avahi_text(error));
  return {};
}

// Needs a group that already carries this service, found by instance name, type and domain. No
// commit follows, since the group is already committed.
Status update_txt(MdnsResponder::Core &core, const ServiceDescription &description) {
  auto [type, domain] = split_service_type(description.service_type);
  AvahiStringList *txt = to_string_list(description.txt);
  int error = avahi_server_update_service_txt_strlst(core.server, core.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                     AvahiPublishFlags(0), description.instance_name.c_str(),
                                                     type.c_str(), domain.c_str(), txt);
  avahi_string_list_free(txt);
  if (error < 0) return fail(avahi_text(error));
  return {};
}

// Runs on a thread of its own: withdraws the announcement, lets the goodbyes go out, stops the
// responder's thread and frees everything.
void tear_down(std::shared_ptr<MdnsResponder::Core> core, runtime::OneShotSender<bool> confirmed) {
  {
    // The poll thread is still running here, so the lock is needed; it must be released before the
    // wait, because that thread sends the goodbyes.
    PollLock lock(core->poll);
    core->release_lookups();
    if (core->group != nullptr) avahi_s_entry_group_free(core->group);
    // Cleared so that the destructor of Core does not free the group a second time.
    core->group = nullptr;
  }
  std::this_thread::sleep_for(kGoodbyeGrace);
  avahi_threaded_poll_stop(core->poll);
  // Closed after the poll thread has stopped, so no callback can send into a closed channel.
  if (core->events) core->events->close();
  // Drops this thread's share before confirming. If the responder still holds one, the Avahi
  // server is freed when that goes too.
  core.reset();
  confirmed.set(true);
}

}  // namespace

// The order matters: stop the thread so no callback runs, free the objects that belong to the
// server, then the server, then the poll it is attached to. The null checks let it clean up after
// a create that failed halfway; stopping a poll that is already stopped does nothing.
MdnsResponder::Core::~Core() {
  if (poll != nullptr) avahi_threaded_poll_stop(poll);
  release_lookups();
  if (group != nullptr) avahi_s_entry_group_free(group);
  if (server != nullptr) avahi_server_free(server);
  if (poll != nullptr) avahi_threaded_poll_free(poll);
}

void MdnsResponder::Core::release_lookups() {
  for (auto &[key, resolver] : resolvers) avahi_s_service_resolver_free(resolver);
  resolvers.clear();
  if (browser != nullptr) avahi_s_service_browser_free(browser);
  browser = nullptr;
}

// Tells a missing key (none) from one without usable text: a key with no value or with invalid
// UTF-8 gives an empty string.
std::optional<std::string> txt_text(const ReceivedTxt &txt, const std::string &key) {
  auto found = txt.find(key);
  if (found == txt.end()) return std::nullopt;
  if (!found->second || !valid_utf8(*found->second)) return std::string();
  return *found->second;
}

Result<ServiceDescription> describe_service(ServiceDescription description) {
  RORO_TRY(check_label(description.instance_name, "instance name"));
  std::string host = without_root_dot(description.host_name);
  auto dot = host.find('.');
  // Just the first label is checked: "abc.local." is tested as "abc". Without a dot, the whole
  // name counts as the label.
  RORO_TRY(check_label(host.substr(0, dot), "host name"));
  if (description.addresses.empty()) return fail("The mDNS announcement needs at least one address");
  for (const auto &[key, value] : description.txt) {
    bool printable = !key.empty() && key.find('=') == std::string::npos;
    for (char c : key) printable = printable && c >= 0x20 && c <= 0x7E;
    if (!printable) return fail("Invalid TXT key for the mDNS announcement");
    // A TXT string has a one-byte length, and the equals sign counts too: the key "session" leaves
    // 255 - 7 - 1 = 247 bytes for its value.
    if (key.size() + 1 + value.size() > 255) return fail("TXT property " + key + " is too long for the mDNS announcement");
  }
  return description;
}

MdnsResponder::MdnsResponder(std::shared_ptr<Core> core) : core_(std::move(core)) {}

MdnsResponder::~MdnsResponder() {
  // If shutdown was already requested there is no confirmation to wait for. When the wait runs
  // out, the teardown thread still owns the Core, so destroying the responder leaves its state
  // intact.
  if (auto confirmation = shutdown()) confirmation->receive_for(std::chrono::seconds(5));
}

Result<std::unique_ptr<MdnsResponder>> MdnsResponder::create() {
  static std::once_flag log_route;
  // Avahi's log function is one setting for the whole process, so it is set once, however many
  // responders are made.
  std::call_once(log_route, [] { avahi_set_log_function(route_avahi_log); });
  auto core = std::make_shared<Core>();
  core->poll = avahi_threaded_poll_new();
  if (core->poll == nullptr) return fail("Could not start the mDNS responder's thread");
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  // IPv4 only, and none of the records Avahi would publish by itself about the host; what goes out
  // is what add_records adds. Other mDNS stacks may share the port, so a system daemon does not
  // prevent the start.
  config.use_ipv4 = 1;
  config.use_ipv6 = 0;
  config.publish_hinfo = 0;
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.disallow_other_stacks = 0;
  int error = 0;
  // No lock is needed yet, as the poll thread starts further down. On an early return the shared
  // pointer releases whatever was made so far.
  core->server = avahi_server_new(avahi_threaded_poll_get(core->poll), &config, on_server_state, core.get(), &error);
  avahi_server_config_free(&config);
  if (core->server == nullptr) return fail(avahi_text(error));
  error = avahi_threaded_poll_start(core->poll);
  if (error < 0) return fail("Could not start the mDNS responder's thread");
  return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(core)));
}

// Publishes the description or replaces the earlier one. A change of TXT alone is updated in
// place, so other devices don't see the service leave and return; any other change empties the
// group and adds all records again.
Status MdnsResponder::register_service(const ServiceDescription &description) {
  PollLock lock(core_->poll);
  if (core_->registered && same_records(*core_->registered, description)) {
    RORO_TRY(update_txt(*core_, description));
    core_->registered = description;
    return {};
  }
  if (core_->group == nullptr) core_->group = avahi_s_entry_group_new(core_->server, on_group_state, core_.get());
  else avahi_s_entry_group_reset(core_->group);
  if (core_->group == nullptr) return fail(avahi_text(avahi_server_errno(core_->server)));
  // Forgotten before adding, so that after a failure a retry with the same description is not
  // mistaken for a TXT update of records that are not there.
  core_->registered.reset();
  RORO_TRY(add_records(*core_, description));
  core_->registered = description;
  return {};
}

Result<runtime::Channel<BrowseEvent>> MdnsResponder::browse(std::string_view service_type) {
  PollLock lock(core_->poll);
  if (core_->browser != nullptr) return fail("The mDNS responder is already browsing");
  auto [type, domain] = split_service_type(service_type);
  // The channel must exist before the browser, because on_browsed and on_resolved discard events
  // while there is none.
  core_->events.emplace();
  core_->browser = avahi_s_service_browser_new(core_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                               domain.c_str(), AvahiLookupFlags(0), on_browsed, core_.get());
  if (core_->browser == nullptr) {
    core_->events.reset();
    return fail(avahi_text(avahi_server_errno(core_->server)));
  }
  return *core_->events;
}

// The first call gets the receiver and later ones get none. The work runs on its own thread
// because it sleeps and joins the poll thread; the caller may wait on the receiver or drop it.
std::optional<runtime::OneShotReceiver<bool>> MdnsResponder::shutdown() {
  {
    std::lock_guard guard(core_->shutdown_mutex);
    if (core_->shutting_down) return std::nullopt;
    core_->shutting_down = true;
  }
  auto [sender, receiver] = runtime::make_oneshot<bool>();
  std::thread(tear_down, core_, std::move(sender)).detach();
  return std::move(receiver);
}

}  // namespace roro::network
