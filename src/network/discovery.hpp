// How this device shows itself on the local network while sharing is on, and how it recognises
// the devices it is paired with.
//
// Promises:
// - the announcement carries no device id, name or key: only a random per-session id ("session"),
//   "v" = "2" and 8 to 16 "p" values in random order; each tag among them can be computed only by
//   the two devices of one pair, and tags change with every sharing session; while a pairing code
//   is open the announcement also carries "pairing" = "1", "name" and "hint";
// - the discovery thread keeps the nearby-device map (paired devices under their id, others under
//   their session id), wakes the transfers waiting for a paired device that comes into view,
//   starts a schedule synchronisation with it and emits "devices-changed" at every change;
// - a pairing, a forget, a rename, an enable or disable and a new key of a paired device reach the
//   announcement's tags and the nearby-device map within about a second, without a new session;
// - the thread ends by itself within about a second of the end or replacement of its sharing
//   session; stop_discovery_thread withdraws the announcement and joins it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/events.hpp"
#include "network/mdns.hpp"
#include "platform/crypto.hpp"
#include "records/device_results.hpp"
#include "records/paired_device.hpp"
#include "runtime/guarded.hpp"
#include "runtime/result.hpp"
#include "safety/sharing.hpp"
#include "sessions/secure_session.hpp"
#include "state/presence.hpp"

namespace roro::network {

// Hashed ahead of the two keys of a tag, so the digest means nothing elsewhere. A protocol
// constant: every installation must use the same bytes (35 characters and a zero byte).
inline constexpr std::array<char, 36> kDiscoveryTagLabel{"rorozavari/discovery-tag/v1/sha-256"};
inline constexpr std::size_t kMinAnnouncedTags = 8;
inline constexpr std::size_t kMaxAnnouncedTags = 16;
inline constexpr std::string_view kNoUsableAddress = "No usable local network address was found";
inline constexpr std::string_view kNearbyFallbackName = "Nearby Rorozavari device";

using LocalIdentity = sessions::DeviceIdentity;

// What network presence needs of the shared state and of the subsystems after it. The shared
// state implements it; tests substitute their own.
class PresenceHost : public sessions::SessionState {
 public:
  // A copy of the paired devices in stored order ("State lock poisoned" when poisoned).
  virtual Result<std::vector<records::PairedDevice>> paired_devices() = 0;
  // Records the listen port of the sharing session, or none ("Listen port lock poisoned").
  virtual Status set_listen_port(std::optional<std::uint16_t> port) = 0;
  // Adds or replaces the device and saves; refuses an id pinned to another key.
  virtual Status store_paired_device(const records::PairedDevice &device) = 0;
  // Makes the waiting transfers of that device due now.
  virtual Status mark_peer_online(const std::string &device_id) = 0;
  // Starts a schedule synchronisation with that device as a task; does not wait for it.
  virtual void sync_schedules_for_peer(const std::string &device_id) = 0;
  // Running incoming schedule rows become waiting ones.
  virtual Status suspend_incoming_schedules() = 0;
  virtual void set_keep_awake_sharing_active(bool active) = 0;
  virtual void wake_schedule_runner() = 0;
  virtual runtime::EventSink &events() = 0;
  // The usable local IPv4 addresses; empty when the interface list cannot be read.
  virtual std::vector<platform::Ipv4Address> usable_local_addresses() = 0;
};

// The parts of the shared state that discovery reads and writes (state/presence.hpp).
using state::DiscoveryParts;
using state::NearbyDeviceMap;

// The tag that stands for the pair (this device, `device`) in the announcement of the device whose
// session id is `advertiser_session`; none when the device's stored key does not decode.
std::optional<std::string> discovery_tag(const platform::PublicKey &own_key, const records::PairedDevice &device,
                                         std::string_view advertiser_session);

// The "p" values of this device's announcement: the tags of the first 16 enabled devices with a
// usable key, filled up to 8 with random values, shuffled.
Result<std::vector<std::string>> announced_tags(const platform::PublicKey &own_key,
                                                const std::vector<records::PairedDevice> &devices,
                                                std::string_view own_session);

// What of the paired devices the tags and the recognition of nearby devices depend on: ids, keys,
// enabled flags, names and systems, in stored order. Equal texts mean nothing to rebuild.
std::string paired_roster(const std::vector<records::PairedDevice> &devices);

// The base announcement of one session, kept for rebuilding it with and without pairing.
struct DiscoveryAdvert {
  std::string instance_name;
  std::string host_name;
  std::vector<platform::Ipv4Address> addresses;
  std::map<std::string, std::string> txt;  // "v", "session", "p…"; never the pairing keys
  std::uint16_t port = 0;
};

DiscoveryAdvert make_advert(std::string_view session_id, std::vector<platform::Ipv4Address> addresses,
                                    const std::vector<std::string> &tags, std::uint16_t port);
Result<ServiceDescription> build_discovery_service(const DiscoveryAdvert &advert,
                                                   const std::optional<records::PairingCode> &pairing);
// The advert with its "p" values replaced by `tags`; instance, host, addresses, port and session
// stay.
DiscoveryAdvert with_tags(DiscoveryAdvert advert, const std::vector<std::string> &tags);

// The live presence of one sharing session, owned by the network service task.
struct DiscoverySession {
  std::unique_ptr<ServiceAnnouncer> responder;
  std::thread thread;
  DiscoveryAdvert advert;
  std::string roster;  // paired_roster of the devices whose tags the advert carries
};

// What the discovery thread owns.
struct DiscoveryThreadContext {
  PresenceHost &host;
  safety::NetworkSharingState &sharing;
  DiscoveryParts &parts;
  std::string own_session_id;
  LocalIdentity identity;
  runtime::Channel<BrowseEvent> events;
  std::uint64_t sharing_revision = 0;
};

// Announces this device, starts browsing and the discovery thread. On failure the responder, if
// made, is shut down without waiting.
Result<DiscoverySession> start_discovery_session(PresenceHost &host, safety::NetworkSharingState &sharing,
                                                 DiscoveryParts &parts, std::uint16_t listen_port,
                                                 std::uint64_t sharing_revision);

// The body of the discovery thread.
void run_discovery_thread(DiscoveryThreadContext context);

// Blocking: shuts the responder down (waiting up to 3 seconds for its confirmation) and joins the
// thread. Run it off the task threads.
void stop_discovery_thread(DiscoverySession &session);

}  // namespace roro::network
