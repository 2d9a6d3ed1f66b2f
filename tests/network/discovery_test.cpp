/*
 * Checks how a device announces itself on the local network and how it recognises paired devices
 * in what others announce. The first tests call the tag, service and session-start functions
 * directly and compare the results with values worked out here. The DiscoveryThreadTest cases run
 * the thread function: a test sends browse events into a channel, the thread updates the nearby
 * map and calls the fake host, and the test waits for emitted events or polls the map. Host fields
 * are shared with that thread, so they need the host's mutex until the thread is joined.
 */
#include "network/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "discovery_host_fake.hpp"
#include "runtime/clock.hpp"

namespace roro::network {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::make_identity;
using testing::paired_with;

// The service test expects pieces of this id, 3fa0c9 in the instance name and 3fa0c9d1e2f3 in the
// host name, so changing it means changing those strings too.
const std::string kSessionA = "3fa0c9d1e2f3405a8b9c0d1e2f3a4b5c";
const std::string kSessionB = "7b1e2d3c4f5a46b7a8c9d0e1f2a3b4c5";

bool is_tag_form(const std::string &value) {
  return value.size() == 32 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Rebuilds the tag independently: SHA-256 over 36 bytes of label, the two keys and the session
// text, cut to the first 16 bytes, which give 32 hex digits. It does not sort, so the caller
// passes the keys in the order the hash should see them.
std::string expected_tag(platform::ByteView first, platform::ByteView second, std::string_view session) {
  platform::Sha256 hash;
  hash.update(platform::ByteView(reinterpret_cast<const std::uint8_t *>(kDiscoveryTagLabel.data()), 36));
  hash.update(first);
  hash.update(second);
  hash.update(session);
  auto digest = hash.finish();
  return platform::to_hex(platform::ByteView(digest->data(), 16));
}

// Each side starts from its own raw key and its record of the other, so equal results show that
// the tag does not depend on which side computes it. Another session or another peer must change
// it.
TEST(DiscoveryTag, BothDevicesOfAPairComputeTheSameTagForEitherAnnouncement) {
  auto a = make_identity("a", "A");
  auto b = make_identity("b", "B");
  for (const auto &session : {kSessionA, kSessionB}) {
    auto from_a = discovery_tag(a.public_key, paired_with(b), session);
    auto from_b = discovery_tag(b.public_key, paired_with(a), session);
    ASSERT_TRUE(from_a && from_b);
    EXPECT_EQ(*from_a, *from_b);
    EXPECT_TRUE(is_tag_form(*from_a)) << *from_a;
  }
  EXPECT_NE(discovery_tag(a.public_key, paired_with(b), kSessionA), discovery_tag(a.public_key, paired_with(b), kSessionB));
  auto c = make_identity("c", "C");
  EXPECT_NE(discovery_tag(a.public_key, paired_with(b), kSessionA), discovery_tag(a.public_key, paired_with(c), kSessionA));
}

TEST(DiscoveryTag, KeysAreOrderedBeforeHashing) {
  auto own = make_identity("own", "Own");
  platform::ByteView own_key(own.public_key);
  auto peer = paired_with(own);

  // Equal keys: the label, then the key twice.
  EXPECT_EQ(discovery_tag(own.public_key, peer, kSessionA), expected_tag(own_key, own_key, kSessionA));

  // A key that is a prefix of the other sorts first.
  peer.public_key = platform::base64_encode(own_key.first(16));
  // The peer's 16-byte key is the second input to discovery_tag but is hashed first, because the
  // shorter prefix sorts below the full 32-byte key.
  EXPECT_EQ(discovery_tag(own.public_key, peer, kSessionA), expected_tag(own_key.first(16), own_key, kSessionA));

  // The spaces and the exclamation mark are outside the base64 alphabet, so the key cannot be
  // decoded and there is no tag.
  peer.public_key = "not base64!";
  EXPECT_FALSE(discovery_tag(own.public_key, peer, kSessionA).has_value());
}

TEST(AnnouncedTags, HideHowManyDevicesArePairedBelowEightAndCapAtSixteen) {
  auto own = make_identity("own", "Own");
  auto devices_of = [](std::size_t count) {
    std::vector<records::PairedDevice> devices;
    for (std::size_t i = 0; i < count; ++i) devices.push_back(paired_with(make_identity("d" + std::to_string(i), "D")));
    return devices;
  };
  // For each device count, the size of the announced list and how many of its values are real
  // tags. Three devices give 3 tags and 5 fillers; nine give 9 tags and no filler; twenty give 16
  // tags, leaving out the last 4.
  struct Case {
    std::size_t devices;
    std::size_t announced;
    std::size_t tags_expected;
  };
  for (auto [count, announced, tag_count] : {Case{0, 8, 0}, Case{3, 8, 3}, Case{8, 8, 8}, Case{9, 9, 9}, Case{20, 16, 16}}) {
    SCOPED_TRACE(count);
    auto devices = devices_of(count);
    auto tags = announced_tags(own.public_key, devices, kSessionA);
    ASSERT_TRUE(tags.ok());
    EXPECT_EQ(tags->size(), announced);
    // A set drops duplicates, so its size matching the announced count also shows that no tag or
    // filler is repeated.
    std::set<std::string> values(tags->begin(), tags->end());
    EXPECT_EQ(values.size(), announced);  // fillers are fresh random values
    for (const auto &value : *tags) EXPECT_TRUE(is_tag_form(value)) << value;
    std::size_t found = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      bool present = values.contains(*discovery_tag(own.public_key, devices[i], kSessionA));
      EXPECT_EQ(present, i < 16) << "device " << i;  // the first 16 in stored order
      found += present;
    }
    EXPECT_EQ(found, tag_count);
  }
}

// The disabled and the broken record stand first in the list, ahead of 16 usable ones. If either
// used up one of the 16 places, the last usable device would lose its tag and the final loop would
// fail.
TEST(AnnouncedTags, DisabledDevicesAndUndecodableKeysTakeNoPlace) {
  auto own = make_identity("own", "Own");
  std::vector<records::PairedDevice> devices;
  auto disabled = paired_with(make_identity("off", "Off"));
  disabled.enabled = false;
  auto broken = paired_with(make_identity("broken", "Broken"));
  broken.public_key = "%%%";
  devices.push_back(disabled);
  devices.push_back(broken);
  for (int i = 0; i < 16; ++i) devices.push_back(paired_with(make_identity("d" + std::to_string(i), "D")));

  auto tags = announced_tags(own.public_key, devices, kSessionA);
  ASSERT_TRUE(tags.ok());
  std::set<std::string> values(tags->begin(), tags->end());
  EXPECT_EQ(values.size(), 16u);
  EXPECT_FALSE(values.contains(*discovery_tag(own.public_key, disabled, kSessionA)));
  // Starts at 2 to pass over the disabled and the broken record. The broken one has no tag to look
  // for, as its key does not decode.
  for (std::size_t i = 2; i < devices.size(); ++i)
    EXPECT_TRUE(values.contains(*discovery_tag(own.public_key, devices[i], kSessionA)));
}

// Three devices give a list of 8, and the first device's tag is located in 40 separate lists. With
// an even shuffle, the chance of seeing it in only one or two positions is far below one in a
// billion, so the check does not fail by bad luck in practice.
TEST(AnnouncedTags, PositionsAreShuffled) {
  auto own = make_identity("own", "Own");
  std::vector<records::PairedDevice> devices;
  for (int i = 0; i < 3; ++i) devices.push_back(paired_with(make_identity("d" + std::to_string(i), "D")));
  auto first_tag = *discovery_tag(own.public_key, devices[0], kSessionA);
  std::set<std::size_t> positions;
  for (int run = 0; run < 40; ++run) {
    auto tags = announced_tags(own.public_key, devices, kSessionA);
    positions.insert(std::find(tags->begin(), tags->end(), first_tag) - tags->begin());
  }
  EXPECT_GT(positions.size(), 2u);
}

TEST(DiscoveryService, NamesComeFromTheSessionIdAndPairingAddsThreeProperties) {
  std::vector<std::string> tags(8, std::string(32, 'a'));
  // Gives each tag its own first digit, from 0aaa... to 7aaa..., so a tag stored under the wrong p
  // key shows up in the map comparison.
  for (int i = 0; i < 8; ++i) tags[i][0] = static_cast<char>('0' + i);
  auto advert = make_advert(kSessionA, {{192, 168, 1, 20}}, tags, 41234);

  auto base = build_discovery_service(advert, std::nullopt);
  ASSERT_TRUE(base.ok()) << base.error();
  EXPECT_EQ(base->service_type, "_dirirodevuvoro._tcp.local.");
  EXPECT_EQ(base->instance_name, "Rorozavari-3fa0c9");
  EXPECT_EQ(base->host_name, "kestrel-3fa0c9d1e2f3.local.");
  EXPECT_EQ(base->port, 41234);
  std::map<std::string, std::string> expected{{"v", "2"}, {"session", kSessionA}};
  for (int i = 0; i < 8; ++i) expected["p" + std::to_string(i)] = tags[i];
  // Compares the whole map, so a property beyond v, session and p0 to p7 fails the test as well as
  // a missing one.
  EXPECT_EQ(base->txt, expected);

  auto with_pairing = build_discovery_service(advert, records::PairingCode{"012345", 1, "Studio PC", "3FA-0C9"});
  ASSERT_TRUE(with_pairing.ok());
  expected["pairing"] = "1";
  expected["name"] = "Studio PC";
  expected["hint"] = "3FA-0C9";
  // The exact match also shows that the pairing code 012345 itself is not among the published
  // properties.
  EXPECT_EQ(with_pairing->txt, expected);
  EXPECT_EQ(advert.txt.count("pairing"), 0u);  // the base announcement is left as it was
}

// A DNS TXT string holds at most 255 bytes, key and equals sign included, so a 300-character name
// does not fit. The second check reuses the same advert without pairing and with its address list
// emptied.
TEST(DiscoveryService, RefusesWhatDnsSdCannotCarry) {
  auto advert = make_advert(kSessionA, {{10, 0, 0, 5}}, {}, 1);
  auto too_long = build_discovery_service(advert, records::PairingCode{"1", 1, std::string(300, 'x'), "H"});
  EXPECT_FALSE(too_long.ok());
  advert.addresses.clear();
  EXPECT_FALSE(build_discovery_service(advert, std::nullopt).ok());
}

TEST(DiscoveryStart, FailsWithoutAUsableAddressOrIdentity) {
  runtime::TestClock clock;
  safety::NetworkSharingState sharing(clock);
  DiscoveryParts parts;
  FakeHost host;
  host.addresses.clear();
  auto started = start_discovery_session(host, sharing, parts, 4000, 1);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kNoUsableAddress);

  // The address list is still empty here, so getting the identity error shows that it takes
  // precedence over the missing address.
  host.identity_error = "Rorozavari's device identity is unavailable. Reset it and pair again before using the network.";
  started = start_discovery_session(host, sharing, parts, 4000, 1);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), *host.identity_error);
  // Neither failed start may leave a session id behind in the shared parts.
  EXPECT_FALSE(parts.session_id.read().value()->has_value());
}

// Runs the discovery thread over scripted browse events.
class DiscoveryThreadTest : public ::testing::Test {
 protected:
  // Sharing has to be on before start() reads its revision. The laptop becomes devices[0] and the
  // desktop devices[1], an order that some tests index into.
  DiscoveryThreadTest() {
    sharing.enable(60);
    for (auto *peer : {&laptop, &desktop}) host.devices.push_back(paired_with(*peer));
  }
  // Joins the thread even when a failed ASSERT has left the test early; destroying a std::thread
  // that is still joinable would terminate the whole program.
  ~DiscoveryThreadTest() override { finish(); }

  // The revision is read here, on the test's thread, and ties the discovery thread to the current
  // sharing session. Enabling sharing again makes it stale, which ends the thread.
  void start() {
    thread = std::thread(run_discovery_thread, DiscoveryThreadContext{host, sharing, parts, "own0session0id0000000000000000ab",
                                                                       host.identity, events, sharing.current().revision});
  }
  // Waits until the thread has emitted `count` events in total.
  void await_events(std::size_t count) {
    // The count is the total since the fixture was made, not since the last wait. The 20 seconds
    // are real time and only bound a failing run. A failed ASSERT returns from this helper alone,
    // so the test body carries on.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (host.sink.all().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(host.sink.all().size(), count);
  }
  // Ends sharing and closes the channel before joining, since the join waits for the thread to
  // return. Afterwards host fields can be read without the mutex. A second call finds nothing to
  // join and returns, so the destructor may follow an explicit call.
  void finish() {
    if (!thread.joinable()) return;
    sharing.end(safety::kTurnedOff);
    events.close();
    thread.join();
  }
  // An announcement of `session` carrying these "p" values and extra properties.
  ResolvedService announced(std::string full_name, std::string session, std::vector<std::string> tags,
                            ReceivedTxt extra = {}) {
    ResolvedService service{std::move(full_name), 40000, {{10, 0, 0, 7}}, std::move(extra)};
    // Written after extra is moved in, so v, session and the p values replace entries of the same
    // key in extra.
    service.txt["v"] = "2";
    service.txt["session"] = session;
    for (std::size_t i = 0; i < tags.size(); ++i) service.txt["p" + std::to_string(i)] = tags[i];
    return service;
  }
  // Computes the tag from the advertiser's side, with its own key and its record of this host. The
  // thread works from the opposite side and has to arrive at the same value.
  std::string tag_of(const LocalIdentity &advertiser, const std::string &session) {
    return *discovery_tag(advertiser.public_key, paired_with(host.identity), session);
  }
  // Throws when the id is absent, so a missing entry fails the test instead of yielding a blank
  // device.
  records::DiscoveredDevice entry(const std::string &id) {
    auto nearby = parts.nearby.read();
    return (*nearby)->at(id);
  }

  // Declared before sharing, which is constructed with it. The host is not given this clock and
  // stays on its default real one.
  runtime::TestClock clock;
  safety::NetworkSharingState sharing{clock};
  DiscoveryParts parts;
  FakeHost host;
  LocalIdentity laptop = make_identity("laptop-id", "Travel Laptop");
  LocalIdentity desktop = make_identity("desktop-id", "Desk PC");
  runtime::Channel<BrowseEvent> events;
  std::thread thread;
};

TEST_F(DiscoveryThreadTest, RecognisesAPairedDeviceByItsTagAndWakesItsTransfers) {
  start();
  std::vector<std::string> fillers(8, std::string(32, 'f'));
  // Slot 5 holds the only real tag; the other seven have a valid form but match nobody. The device
  // is found only if the thread looks beyond the first p value.
  fillers[5] = tag_of(desktop, kSessionB);
  events.send(announced("Rorozavari-7b1e2d._dirirodevuvoro._tcp.local", kSessionB, fillers));
  await_events(1);
  events.send(announced("Rorozavari-7b1e2d._dirirodevuvoro._tcp.local", kSessionB, fillers));
  await_events(2);
  finish();

  auto device = entry("desktop-id");
  EXPECT_EQ(device.display_name, "Desk PC");
  EXPECT_EQ(device.os, "linux");
  EXPECT_EQ(device.address, "10.0.0.7:40000");
  EXPECT_EQ(device.fingerprint, "");
  EXPECT_EQ(device.last_seen, clock.unix_seconds());
  EXPECT_FALSE(device.pairing_ready);
  // The repeated announcement refreshes the one entry rather than adding another, yet it wakes the
  // peer, syncs its schedules and emits an event again.
  EXPECT_EQ(parts.nearby.read().value()->size(), 1u);
  EXPECT_EQ(host.woken, (std::vector<std::string>{"desktop-id", "desktop-id"}));
  EXPECT_EQ(host.synced, (std::vector<std::string>{"desktop-id", "desktop-id"}));
  EXPECT_EQ(host.sink.names(), (std::vector<std::string>{"devices-changed", "devices-changed"}));
}

TEST_F(DiscoveryThreadTest, ListsOtherDevicesByWhatTheyAnnounce) {
  struct Case {
    const char *what;
    ReceivedTxt extra;
    std::string name, os, hint;
    bool ready;
  };
  std::string name49(49, 'n');
  // For an unpaired device the os field carries the pairing status text. Only a pairing value of
  // exactly 1 opens pairing; otherwise the announced name and hint are ignored. A name is trimmed
  // first, and if it is then empty or longer than 48 characters the generic name is used.
  std::vector<Case> cases{
      {"pairing open, name with spaces", {{"pairing", "1"}, {"name", "  Studio PC  "}, {"hint", "7B1-E2D"}}, "Studio PC", "Ready to pair", "7B1-E2D", true},
      {"no-break and ideographic spaces trimmed", {{"pairing", "1"}, {"name", "\u00a0\u3000Ümlaut Box\u2003"}}, "Ümlaut Box", "Ready to pair", "", true},
      {"pairing closed ignores the name", {{"name", "Studio PC"}, {"hint", "7B1-E2D"}}, "Nearby Rorozavari device", "Open pairing on this device", "", false},
      {"name of 49 characters", {{"pairing", "1"}, {"name", name49}}, "Nearby Rorozavari device", "Ready to pair", "", true},
      {"name of 48 characters", {{"pairing", "1"}, {"name", name49.substr(1)}}, name49.substr(1), "Ready to pair", "", true},
      {"white space only", {{"pairing", "1"}, {"name", " \t "}}, "Nearby Rorozavari device", "Ready to pair", "", true},
      {"pairing value with a trailing space", {{"pairing", "1 "}, {"name", "X"}}, "Nearby Rorozavari device", "Open pairing on this device", "", false},
      {"pairing value another word", {{"pairing", "yes"}}, "Nearby Rorozavari device", "Open pairing on this device", "", false},
  };
  start();
  // Unpaired entries are keyed by session id, so each case needs its own session to avoid
  // overwriting an earlier one.
  for (std::size_t i = 0; i < cases.size(); ++i)
    events.send(announced("Instance-" + std::to_string(i), "session-" + std::to_string(i), {}, cases[i].extra));
  await_events(cases.size());
  finish();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto device = entry("session-" + std::to_string(i));
    EXPECT_EQ(device.display_name, cases[i].name);
    EXPECT_EQ(device.os, cases[i].os);
    EXPECT_EQ(device.pairing_ready, cases[i].ready);
    EXPECT_EQ(device.pairing_hint, cases[i].hint);
  }
  EXPECT_TRUE(host.woken.empty());
  EXPECT_TRUE(host.synced.empty());
}

TEST_F(DiscoveryThreadTest, IgnoresOwnAndUnusableAnnouncementsAndListsDisabledPeersAsOthers) {
  // Set before the thread starts, so no lock is needed. This is the desktop, whose tag is still
  // announced below.
  host.devices[1].enabled = false;
  start();
  // Uses the same session id that start() gives the thread as its own.
  auto own = announced("Own", "own0session0id0000000000000000ab", {});
  auto no_session = announced("NoSession", "x", {});
  no_session.txt.erase("session");
  auto ipv6_only = announced("V6", "v6-session", {});
  ipv6_only.addresses.clear();
  auto disabled = announced("Disabled", kSessionB, {tag_of(desktop, kSessionB)});
  auto valueless = announced("Valueless", "", {});
  // A session property without a value counts as present and empty, so this device is listed under
  // the empty id. In no_session the property is missing altogether and the announcement is
  // dropped.
  valueless.txt["session"] = std::nullopt;
  auto unknown_removal = RemovedService{"_dirirodevuvoro._tcp.local.", "Never-resolved"};
  events.send(own);
  events.send(no_session);
  events.send(ipv6_only);
  events.send(unknown_removal);
  events.send(OtherBrowseEvent{});
  events.send(disabled);
  events.send(valueless);
  // Just the disabled peer and the valueless session emit an event. The valueless one is sent
  // last, so its event comes after the ignored ones have had their turn.
  await_events(2);
  finish();

  auto nearby = parts.nearby.read().value();
  EXPECT_EQ(nearby->size(), 2u);
  EXPECT_EQ(nearby->at(kSessionB).display_name, "Nearby Rorozavari device");
  EXPECT_TRUE(nearby->contains(""));
  EXPECT_TRUE(host.woken.empty());
}

// A removal carries only the service name, so the thread has to remember which entry each name
// resolved to. Old and New both resolve to laptop-id, and removing Old takes that one entry away.
TEST_F(DiscoveryThreadTest, RemovalGoesByEntryIdOfTheLastResolution) {
  start();
  events.send(announced("Old", kSessionA, {tag_of(laptop, kSessionA)}));
  events.send(announced("New", kSessionB, {tag_of(laptop, kSessionB)}));
  events.send(announced("Other", "other-session", {}));
  await_events(3);
  events.send(RemovedService{"_dirirodevuvoro._tcp.local.", "Old"});
  await_events(4);
  finish();
  // The laptop's entry went with its older announcement; the unpaired device stays.
  auto nearby = parts.nearby.read().value();
  EXPECT_FALSE(nearby->contains("laptop-id"));
  EXPECT_TRUE(nearby->contains("other-session"));
}

TEST_F(DiscoveryThreadTest, FailuresOfTheStateOrTheWakeUpDoNotStopDiscovery) {
  host.wake_error = "State lock poisoned";
  start();
  events.send(announced("Laptop", kSessionA, {tag_of(laptop, kSessionA)}));
  await_events(1);
  {
    // The thread is already running and reads this flag through paired_devices(), so the change
    // needs the lock.
    std::lock_guard lock(host.mutex);
    host.state_poisoned = true;
  }
  events.send(announced("Desktop", kSessionB, {tag_of(desktop, kSessionB)}));
  await_events(2);
  finish();
  // The laptop was matched while the paired list could still be read, and its entry outlasts the
  // later failure.
  EXPECT_EQ(entry("laptop-id").display_name, "Travel Laptop");
  EXPECT_EQ(host.synced, std::vector<std::string>{"laptop-id"});  // woken despite the failed wake-up
  EXPECT_EQ(entry(kSessionB).display_name, "Nearby Rorozavari device");  // no match without the state
}

// Devices paired or forgotten while their announcement is in view: no new announcement comes, yet
// the nearby entry follows the paired list within about a second.
TEST_F(DiscoveryThreadTest, APairingOrForgetWhileInViewMovesTheNearbyEntry) {
  auto desk = paired_with(desktop);
  {
    std::lock_guard lock(host.mutex);
    // Replaces the fixture's list so that the desktop starts out unpaired and its announcement is
    // first listed under the session id.
    host.devices = {paired_with(laptop)};
  }
  start();
  events.send(announced("Desk", kSessionB, {tag_of(desktop, kSessionB)}));
  await_events(1);
  EXPECT_EQ(entry(kSessionB).display_name, "Nearby Rorozavari device");

  auto nearby_ids = [&] {
    std::vector<std::string> ids;
    for (const auto &[id, device] : *parts.nearby.read().value()) ids.push_back(id);
    return ids;
  };
  // Polls the map instead of counting events, because the changes below come from the thread's own
  // re-check of the paired list and not from a browse event. Comparing the full id list also
  // proves that the old entry is gone.
  auto await_ids = [&](const std::vector<std::string> &wanted) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (nearby_ids() != wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(nearby_ids(), wanted);
  };
  {
    std::lock_guard lock(host.mutex);
    host.devices.push_back(desk);
  }
  await_ids({"desktop-id"});
  EXPECT_EQ(entry("desktop-id").display_name, "Desk PC");
  {
    std::lock_guard lock(host.mutex);
    // Becoming paired while in view wakes the peer just as a fresh announcement does, and by this
    // point it has happened once.
    EXPECT_EQ(host.woken, std::vector<std::string>{"desktop-id"});
    host.devices.back().display_name = "Study desk";  // renamed
  }
  // A rename leaves the id unchanged, so await_ids could not notice it; the wait is on the entry's
  // name.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (entry("desktop-id").display_name != "Study desk" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(entry("desktop-id").display_name, "Study desk");
  {
    std::lock_guard lock(host.mutex);
    host.devices.pop_back();  // forgotten
  }
  // The announcement is still in view, so the forgotten device goes back to being listed under its
  // session id.
  await_ids({kSessionB});
  // The entry has moved from session id to device id and back, so this removal works only if the
  // id remembered for the name Desk followed both moves.
  events.send(RemovedService{"_dirirodevuvoro._tcp.local.", "Desk"});
  await_ids({});
  finish();
}

// Covers two ways a session stops being current: sharing is turned off, or it is enabled anew and
// the thread's revision goes stale while sharing stays on. The 3-second bound leaves slack above
// the expected second.
TEST_F(DiscoveryThreadTest, EndsWithinASecondOfItsSessionsEndOrReplacement) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    sharing.enable(60);
    start();
    auto before = std::chrono::steady_clock::now();
    if (replaced) sharing.enable(60);
    else sharing.end(safety::kTurnedOff);
    // Joins directly instead of calling finish(), which would end sharing and close the channel.
    // Here the channel stays open and silent, so the thread has to notice the change by itself.
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  }
}

}  // namespace
}  // namespace roro::network
