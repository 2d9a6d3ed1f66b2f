/*
 * Announces this device on the local network over mDNS and keeps a list of the devices heard
 * there. Starting a session registers an advert with tags by which paired devices can recognise
 * it, then runs a thread that turns browse events into nearby entries and wakes work waiting for a
 * recognised device. Tags are hashes over both public keys and the announcer's session id, so they
 * change with each session. The index of announcements belongs to the thread alone, while the
 * nearby list is shared and changed through its write access.
 */
#include "network/discovery.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <unordered_set>

#include "platform/random.hpp"
#include "runtime/log.hpp"
#include "network/log_target.hpp"

namespace roro::network {
namespace {

constexpr auto kEventWait = std::chrono::seconds(1);
constexpr auto kResponderConfirmation = std::chrono::seconds(3);
// Counted in scalar values, not bytes: 48 letters of two bytes each still pass.
constexpr std::size_t kMaxAdvertisedName = 48;

// Tags and fillers: 16 bytes as 32 lower-case hex digits.
Result<std::string> filler() {
  auto uuid = platform::uuid_v4();
  RORO_TRY(uuid);
  std::string digits;
  // A UUID's 36 characters lose 4 hyphens, which leaves 32 digits, the same form as a 16-byte tag
  // in hex. Session ids are made this way too.
  for (char c : *uuid)
    if (c != '-') digits.push_back(c);
  return digits;
}

Status shuffle(std::vector<std::string> &values) {
  // A Fisher-Yates shuffle from the back: with three tags, slot 2 swaps with one of slots 0 to 2,
  // then slot 1 with slot 0 or 1. A failed draw leaves the list partly mixed, and the caller then
  // gives it up.
  for (std::size_t i = values.size(); i > 1; --i) {
    auto j = platform::random_below(i);
    RORO_TRY(j);
    std::swap(values[i - 1], values[*j]);
  }
  return {};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes text that is known to be valid UTF-8.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The shifted mask removes the length bits of the lead byte: for C3 A9, extra is 1, C3 & 3F
    // gives 3, and 3 << 6 | 29 gives U+00E9.
    char32_t code = lead & (0x7F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) code = (code << 6) | (text[i + k] & 0x3F);
    out.push_back(code);
    i += extra + 1;
  }
  return out;
}

// The inverse of decode, picking the shortest form by range: U+00E9 is below 0x800 and becomes C3
// A9 again.
void append_utf8(std::string &out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The text without leading and trailing Unicode white space, as scalar values.
std::u32string trim_white_space(std::string_view text) {
  auto codes = decode(text);
  std::size_t first = 0, last = codes.size();
  while (first < last && is_white_space(codes[first])) ++first;
  while (last > first && is_white_space(codes[last - 1])) --last;
  return codes.substr(first, last - first);
}

std::string nearby_name(const ReceivedTxt &txt, bool pairing_open) {
  // A name announced without open pairing is ignored; one that is blank or too long is replaced
  // whole, not shortened.
  if (!pairing_open) return std::string(kNearbyFallbackName);
  auto name = txt_text(txt, "name");
  if (!name) return std::string(kNearbyFallbackName);
  auto trimmed = trim_white_space(*name);
  if (trimmed.empty() || trimmed.size() > kMaxAdvertisedName) return std::string(kNearbyFallbackName);
  std::string out;
  for (char32_t code : trimmed) append_utf8(out, code);
  return out;
}

std::int64_t unix_now(const safety::NetworkSharingState &sharing) { return sharing.now(); }

void emit_devices_changed(PresenceHost &host) { (void)host.events().emit("devices-changed", nullptr); }

// Recomputes the tag each enabled paired device would announce in this session and returns the
// first device whose tag was received. A device list that cannot be read counts as no match, so
// the announcement is then handled like that of an unpaired device.
std::optional<records::PairedDevice> match_paired(DiscoveryThreadContext &context, const std::string &session,
                                                  const std::unordered_set<std::string> &tags) {
  if (tags.empty()) return std::nullopt;
  auto devices = context.host.paired_devices();
  if (!devices) return std::nullopt;
  for (const auto &device : *devices) {
    if (!device.enabled) continue;
    auto tag = discovery_tag(context.identity.public_key, device, session);
    if (tag && tags.contains(*tag)) return device;
  }
  return std::nullopt;
}

std::unordered_set<std::string> collect_txt_chunks(const ReceivedTxt &txt) {
  std::unordered_set<std::string> values;
  for (int i = 0; i < 16; ++i)
    if (auto value = txt_text(txt, "p" + std::to_string(i))) values.insert(*value);
  return values;
}

void wake_paired_device(DiscoveryThreadContext &context, const std::string &device_id) {
  if (auto woken = context.host.mark_peer_online(device_id); !woken)
    log::warn(kLogTarget, "Could not wake transfers waiting for " + device_id + ": " + woken.error());
  context.host.sync_schedules_for_peer(device_id);
}

// What the thread knows of each announcement in view, by full name: the id of its nearby entry and
// the announcement as last resolved, for recognising it again when the paired devices change.
struct Seen {
  std::string id;
  ResolvedService service;
};
using InstanceIndex = std::map<std::string, Seen>;

// Drops the nearby entry `id` unless another announcement in view still stands for it.
void drop_unless_shared(DiscoveryThreadContext &context, const InstanceIndex &index, const std::string &id) {
  // The index must already be up to date when this runs. Two announcements can share an id, for
  // example when a paired device starts a new session while its old announcement is still in view.
  for (const auto &[name, seen] : index)
    if (seen.id == id) return;
  auto dropped = context.parts.nearby.with_write([&](auto &nearby) { nearby.erase(id); });
  if (!dropped) log::warn(kLogTarget, "Could not drop a nearby device: " + dropped.error());
}

void on_resolved(DiscoveryThreadContext &context, InstanceIndex &index, const ResolvedService &service) {
  auto session = txt_text(service.txt, "session");
  if (!session || *session == context.own_session_id) return;
  if (service.addresses.empty()) return;
  auto matched = match_paired(context, *session, collect_txt_chunks(service.txt));
  auto pairing = txt_text(service.txt, "pairing");
  bool pairing_open = pairing && *pairing == "1";

  records::DiscoveredDevice device;
  // A recognised device keeps one entry across its sessions, while an unknown one gets an entry
  // per session id. Name and system of a recognised device come from the paired record, not from
  // the announcement.
  device.id = matched ? matched->id : *session;
  device.display_name = matched ? matched->display_name : nearby_name(service.txt, pairing_open);
  device.os = matched ? matched->os : pairing_open ? "Ready to pair" : "Open pairing on this device";
  device.address = platform::dotted(service.addresses.front()) + ":" + std::to_string(service.port);
  device.last_seen = unix_now(context.sharing);
  device.pairing_ready = pairing_open;
  device.pairing_hint = pairing_open ? txt_text(service.txt, "hint").value_or("") : "";
  // The same announcement may now stand for another entry (a device paired or forgotten since).
  std::optional<std::string> previous;
  if (auto found = index.find(service.full_name); found != index.end() && found->second.id != device.id)
    previous = found->second.id;
  // Stored before the old entry is dropped: the drop searches the index for the old id and would
  // otherwise find this same announcement.
  index[service.full_name] = Seen{device.id, service};
  if (previous) drop_unless_shared(context, index, *previous);

  auto noted = context.parts.nearby.with_write([&](auto &nearby) { nearby[device.id] = device; });
  if (!noted) log::warn(kLogTarget, "Could not list a nearby device: " + noted.error());
  emit_devices_changed(context.host);
  if (matched) wake_paired_device(context, matched->id);
}

void on_removed(DiscoveryThreadContext &context, InstanceIndex &index, const RemovedService &service) {
  auto found = index.find(service.full_name);
  if (found == index.end()) return;
  std::string id = found->second.id;
  index.erase(found);
  auto dropped = context.parts.nearby.with_write([&](auto &nearby) { nearby.erase(id); });
  if (!dropped) log::warn(kLogTarget, "Could not drop a device that left the network: " + dropped.error());
  emit_devices_changed(context.host);
}

std::optional<std::string> current_roster(DiscoveryThreadContext &context) {
  auto devices = context.host.paired_devices();
  if (!devices) return std::nullopt;
  return paired_roster(*devices);
}

// Recognises every announcement in view again after the paired devices changed.
void rematch_all(DiscoveryThreadContext &context, InstanceIndex &index) {
  // on_resolved writes to the index, so it is called over copies and not while walking the index
  // itself.
  std::vector<ResolvedService> services;
  for (const auto &[name, seen] : index) services.push_back(seen.service);
  for (const auto &service : services) on_resolved(context, index, service);
}

bool session_still_ours(const DiscoveryThreadContext &context) {
  if (!context.sharing.is_active()) return false;
  // If sharing is active again but at revision 8, a thread started at revision 7 still ends and
  // does not work alongside a newer session.
  return context.sharing.current().revision == context.sharing_revision;
}

}  // namespace

std::optional<std::string> discovery_tag(const platform::PublicKey &own_key, const records::PairedDevice &device,
                                         std::string_view advertiser_session) {
  auto other = platform::base64_decode(device.public_key);
  if (!other) return std::nullopt;
  platform::ByteView a(own_key), b(*other);
  // The smaller key goes first, so both devices hash the same bytes in the same order and reach
  // the same tag, although each calls a different key its own.
  bool own_first = !std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
  platform::Sha256 hash;
  hash.update(platform::ByteView(reinterpret_cast<const std::uint8_t *>(kDiscoveryTagLabel.data()),
                                 kDiscoveryTagLabel.size()));
  hash.update(own_first ? a : b);
  hash.update(own_first ? b : a);
  hash.update(advertiser_session);
  auto digest = hash.finish();
  if (!digest) return std::nullopt;
  return platform::to_hex(platform::ByteView(digest->data(), 16));
}

// Flattens the devices into one text that can be compared to notice a change; their order counts
// too. The separators keep neighbouring fields apart, so "ab" with "c" differs from "a" with "bc".
std::string paired_roster(const std::vector<records::PairedDevice> &devices) {
  std::string roster;
  for (const auto &device : devices) {
    for (const auto *part : {&device.id, &device.public_key, &device.display_name, &device.os}) {
      roster += *part;
      roster.push_back('\x1f');
    }
    roster += device.enabled ? "1\x1e" : "0\x1e";
  }
  return roster;
}

Result<std::vector<std::string>> announced_tags(const platform::PublicKey &own_key,
                                                const std::vector<records::PairedDevice> &devices,
                                                std::string_view own_session) {
  std::vector<std::string> tags;
  for (const auto &device : devices) {
    // Enabled devices beyond the maximum get no tag, and a device whose key cannot be decoded is
    // skipped without failing the rest.
    if (tags.size() == kMaxAnnouncedTags) break;
    if (!device.enabled) continue;
    if (auto tag = discovery_tag(own_key, device, own_session)) tags.push_back(std::move(*tag));
  }
  // Fillers look like real tags and the shuffle mixes them in, so a short list does not show how
  // many devices are paired.
  while (tags.size() < kMinAnnouncedTags) {
    auto value = filler();
    RORO_TRY(value);
    tags.push_back(std::move(*value));
  }
  RORO_TRY(shuffle(tags));
  return tags;
}

DiscoveryAdvert make_advert(std::string_view session_id, std::vector<platform::Ipv4Address> addresses,
                                    const std::vector<std::string> &tags, std::uint16_t port) {
  DiscoveryAdvert advert;
  advert.instance_name = "Rorozavari-" + std::string(session_id.substr(0, 6));
  advert.host_name = "kestrel-" + std::string(session_id.substr(0, 12)) + ".local.";
  advert.addresses = std::move(addresses);
  advert.txt = {{"v", "2"}, {"session", std::string(session_id)}};
  for (std::size_t i = 0; i < tags.size(); ++i) advert.txt["p" + std::to_string(i)] = tags[i];
  advert.port = port;
  return advert;
}

DiscoveryAdvert with_tags(DiscoveryAdvert advert, const std::vector<std::string> &tags) {
  // Old tags are removed first, or going from five tags to four would leave a stale p4. The digit
  // test spares other keys that start with p, such as "pairing".
  std::erase_if(advert.txt, [](const auto &entry) {
    const auto &key = entry.first;
    return key.size() > 1 && key[0] == 'p' && key.find_first_not_of("0123456789", 1) == std::string::npos;
  });
  for (std::size_t i = 0; i < tags.size(); ++i) advert.txt["p" + std::to_string(i)] = tags[i];
  return advert;
}

Result<ServiceDescription> build_discovery_service(const DiscoveryAdvert &advert,
                                                   const std::optional<records::PairingCode> &pairing) {
  // Works on a copy, so the pairing keys belong to this one description and the advert itself
  // stays without them.
  auto txt = advert.txt;
  if (pairing) {
    txt["pairing"] = "1";
    txt["name"] = pairing->display_name;
    txt["hint"] = pairing->pairing_hint;
  }
  return describe_service({std::string(kServiceType), advert.instance_name, advert.host_name, advert.addresses,
                           advert.port, std::move(txt)});
}

Result<DiscoverySession> start_discovery_session(PresenceHost &host, safety::NetworkSharingState &sharing,
                                                 DiscoveryParts &parts, std::uint16_t listen_port,
                                                 std::uint64_t sharing_revision) {
  // Identity and addresses come before the responder exists, so a failure in either leaves nothing
  // to take down.
  auto identity = host.require_device_identity();
  RORO_TRY(identity);
  auto addresses = host.usable_local_addresses();
  if (addresses.empty()) return fail(std::string(kNoUsableAddress));
  auto created = MdnsResponder::create();
  RORO_TRY(created);
  auto responder = std::move(*created);
  // Failures after this point take the responder down without waiting for it.
  auto abandon = [&](const std::string &error) -> Result<DiscoverySession> {
    responder->shutdown();
    return fail(error);
  };

  auto session_id = filler();
  if (!session_id) return abandon(session_id.error());
  auto devices = host.paired_devices();
  if (!devices) return abandon(devices.error());
  auto tags = announced_tags(identity->public_key, *devices, *session_id);
  if (!tags) return abandon(tags.error());
  auto advert = make_advert(*session_id, std::move(addresses), *tags, listen_port);
  auto service = build_discovery_service(advert, std::nullopt);
  if (!service) return abandon(service.error());
  if (auto registered = responder->register_service(*service); !registered) return abandon(registered.error());
  auto stored = parts.session_id.with_write([&](auto &stored_id) { stored_id = *session_id; });
  if (!stored) return abandon(stored.error());
  auto events = responder->browse(kServiceType);
  if (!events) return abandon(events.error());

  DiscoveryThreadContext context{host, sharing, parts, *session_id, std::move(*identity), *events, sharing_revision};
  DiscoverySession session;
  // Started after the last step that can return an error, because abandon shuts the responder down
  // but joins no thread. The thread must be joined before the session is destroyed: destroying a
  // joinable std::thread terminates the program.
  session.thread = std::thread(run_discovery_thread, std::move(context));
  session.responder = std::move(responder);
  session.advert = std::move(advert);
  session.roster = paired_roster(*devices);
  return session;
}

void run_discovery_thread(DiscoveryThreadContext context) {
  InstanceIndex index;
  auto roster = current_roster(context);
  while (session_still_ours(context)) {
    // A failed read gives no roster and keeps the old one, so a passing error triggers no rematch.
    // Checking before the wait lets a pairing change show within about a second even when no
    // events arrive.
    if (auto now = current_roster(context); now && now != roster) {
      roster = now;
      rematch_all(context, index);
    }
    auto event = context.events.receive_for(kEventWait);
    if (!event) {
      // A closed channel would return at once; a short pause keeps the loop from spinning.
      if (context.events.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!context.sharing.is_active()) return;
    if (auto *resolved = std::get_if<ResolvedService>(&*event)) on_resolved(context, index, *resolved);
    else if (auto *removed = std::get_if<RemovedService>(&*event)) on_removed(context, index, *removed);
  }
}

void stop_discovery_thread(DiscoverySession &session) {
  if (session.responder) {
    // Waits at most 3 seconds for the confirmation and carries on without it.
    if (auto confirmation = session.responder->shutdown()) confirmation->receive_for(kResponderConfirmation);
  }
  // The thread ends only once it sees sharing inactive or at another revision, so that change must
  // be made before this call, or the join keeps waiting. A second call finds no responder and no
  // joinable thread and does nothing.
  if (session.thread.joinable()) session.thread.join();
  session.responder.reset();
}

}  // namespace roro::network
