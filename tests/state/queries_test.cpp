/*
 * Exercises the functions that search, filter and edit lists of schedules, requests, devices and
 * destinations, and the small text shapers beside them. The lists are built in memory, partly from
 * the fixture's rows, and passed straight in, with no state file or lock involved. Near misses sit
 * beside the wanted rows, such as the same job under another peer or a word in another case, so a
 * looser match would fail. Where several rows come back, their order is checked too.
 */
#include <gtest/gtest.h>

#include "state/queries.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace {

using platform::Bytes;

// Keeps list order, so one comparison of ids checks both which rows were chosen and how they are
// arranged.
std::vector<std::string> ids_of(const std::vector<records::ScheduledTransfer> &rows) {
  std::vector<std::string> ids;
  for (const auto &row : rows) ids.push_back(row.id);
  return ids;
}

// Sets just the four fields that the request tests select or compare by; the rest keep the
// defaults of the record.
records::IncomingTransferRequest request(std::string id, std::string peer, std::string job, std::string status) {
  records::IncomingTransferRequest r;
  r.id = std::move(id);
  r.peer_id = std::move(peer);
  r.job_id = std::move(job);
  r.status = std::move(status);
  return r;
}

TEST(StateQueries, RemovalsTakeEveryMatchAndOnlyMatches) {
  // Both "a" entries go, "ab" shows that a shared prefix is no match, and the remaining entries
  // keep their order.
  std::vector<std::string> allowed = {"a", "b", "a", "ab"};
  remove_peer_id(allowed, "a");
  EXPECT_EQ(allowed, (std::vector<std::string>{"b", "ab"}));

  std::vector<records::IncomingTransferRequest> requests = {request("1", "p", "j1", "Pending"),
                                                            request("2", "p", "j2", "Pending"),
                                                            request("3", "q", "j1", "Pending")};
  // Peer "p" exists but job "j9" does not, so nothing is removed. The next call needs both to
  // match: "2" shares only the peer with the removed request, and "3" shares only the job.
  remove_request_entries(requests, "p", "j9");
  EXPECT_EQ(requests.size(), 3u);
  remove_request_entries(requests, "p", "j1");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, "2");

  std::vector<records::ScheduledTransfer> rows = {schedule_row("j", "Waiting", "Incoming", "p"),
                                                  schedule_row("j", "Waiting", "Outgoing", "p"),
                                                  schedule_row("j", "Waiting", "Incoming", "q")};
  // Direction, peer and job must all agree. The three rows share one id, and just the first is an
  // incoming row of "p".
  remove_incoming_schedule(rows, "p", "j");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].direction, "Outgoing");
}

TEST(StateQueries, RowsAreFoundByIdAndByDirectionAndDevice) {
  std::vector<records::ScheduledTransfer> rows = {schedule_row("j", "Waiting", "Outgoing", "p"),
                                                  schedule_row("j", "Running", "Incoming", "q"),
                                                  schedule_row("j", "Waiting", "Incoming", "p")};
  ASSERT_NE(find_schedule(rows, "j"), nullptr);
  EXPECT_EQ(find_schedule(rows, "j")->direction, "Outgoing") << "the first in list order";
  EXPECT_EQ(find_schedule(rows, "J"), nullptr);
  // Without a peer the first incoming row wins, here the one of "q". Naming "p" skips that row and
  // reaches the third, and an unknown peer gives a null pointer.
  EXPECT_EQ(find_directed_schedule(rows, "Incoming", "j"), &rows[1]);
  EXPECT_EQ(find_directed_schedule(rows, "Incoming", "j", "p"), &rows[2]);
  EXPECT_EQ(find_directed_schedule(rows, "Incoming", "j", "r"), nullptr);
  find_directed_schedule(rows, "Incoming", "j", "p")->status = "Cancelled";
  EXPECT_EQ(rows[2].status, "Cancelled") << "the found row is the list's own";
}

TEST(StateQueries, TakingFinishedRowsAndRestoringThem) {
  // The lower-case "completed" row stays behind, so the status words are compared with their case.
  std::vector<records::ScheduledTransfer> rows = {
      schedule_row("s", "Scheduled"), schedule_row("c", "Completed"), schedule_row("w", "Waiting"),
      schedule_row("f", "Failed"), schedule_row("l", "completed")};
  auto taken = take_finished_schedules(rows);
  EXPECT_EQ(ids_of(taken), (std::vector<std::string>{"c", "f"}));
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"s", "w", "l"}));
  rows.push_back(schedule_row("f", "Failed"));  // put back by someone meanwhile
  // The last argument lists the ids already present. "f" is among them and is skipped, while "c"
  // is appended at the end instead of returning to its old place between "s" and "w".
  restore_schedules(rows, taken, {"s", "w", "l", "f"});
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"s", "w", "l", "f", "c"}));

  std::vector<records::TransferRecord> history(1);
  history[0].record_id = "r2";
  std::vector<records::TransferRecord> taken_history(3);
  taken_history[0].record_id = "r1";
  taken_history[1].record_id = "r2";
  taken_history[2].record_id = "r3";
  // History follows the same rule by record_id: "r2" is already there, so only "r1" and "r3" are
  // appended, in the order they were taken.
  restore_history_records(history, taken_history, {"r2"});
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].record_id, "r1");
  EXPECT_EQ(history[2].record_id, "r3");
}

TEST(StateQueries, TrustCheckNeedsEnabledDeviceWithTheExactPaddedKey) {
  const Bytes key(32, 0xAB);
  const std::string padded = platform::base64_encode(key);
  // A 32-byte key encodes to 44 characters, the last being one "=" of padding. Cutting to 43 gives
  // the "bare" device the same key without its padding, which must not match.
  std::vector<records::PairedDevice> peers = {paired_device("off", padded), paired_device("on", padded),
                                              paired_device("bare", padded.substr(0, 43))};
  peers[0].enabled = false;
  struct Case {
    const char *id;
    bool found;
  };
  // "on" and "off" store the same key, so only the enabled flag separates them; "ON" shows that
  // ids are compared with their case.
  for (const Case item : {Case{"on", true}, Case{"off", false}, Case{"bare", false}, Case{"ON", false}}) {
    EXPECT_EQ(find_enabled_device_by_id_and_key(peers, item.id, key) != nullptr, item.found) << item.id;
  }
  EXPECT_EQ(find_enabled_device_by_id_and_key(peers, "on", Bytes(32, 0xAC)), nullptr);
}

TEST(StateQueries, ActiveSchedulesOfADevice) {
  auto queued = schedule_row("queued", "Waiting", "Outgoing", "p");
  // This row differs from the accepted "waiting" row only in its id and kind, so it proves that
  // the kind is checked as well as the status.
  queued.kind = "Queued";
  const std::vector<records::ScheduledTransfer> rows = {
      queued,
      schedule_row("incoming", "Waiting", "Incoming", "p"),
      schedule_row("other device", "Waiting", "Outgoing", "q"),
      schedule_row("blocked", "Blocked", "Outgoing", "p"),
      schedule_row("completed", "Completed", "Outgoing", "p"),
      schedule_row("failed", "Failed", "Outgoing", "p"),
      schedule_row("running", "Running", "Outgoing", "p"),
      schedule_row("scheduled", "Scheduled", "Outgoing", "p"),
      schedule_row("waiting", "Waiting", "Outgoing", "p"),
  };
  // The accepted statuses are Running, Scheduled and Waiting, for outgoing rows of the asked
  // device. The result follows list order.
  EXPECT_EQ(ids_of(active_schedules(rows, "p")), (std::vector<std::string>{"running", "scheduled", "waiting"}));
}

TEST(StateQueries, DestinationRowsForThePageAndForAPeer) {
  const PersistedState state = full_state();
  auto destinations = state.approved_destinations;
  // Adds an enabled, browsable destination that allows "peer-a" as the second of two peers, next
  // to the fixture's enabled "dest-1" and disabled "dest-2".
  destinations.push_back({"dest-3", "Shared", "/srv/shared", true, {"peer-b", "peer-a"}, true, 1});
  auto page_rows = approved_destination_rows(destinations);
  ASSERT_EQ(page_rows.size(), 3u);
  EXPECT_FALSE(page_rows[0].is_default);
  EXPECT_EQ(page_rows[0].allowed_peer_ids, (std::vector<std::string>{"peer-a"}));
  EXPECT_FALSE(page_rows[1].enabled);

  auto device = state.peers[0];  // receives into "dest-1", has folder access
  auto peer_rows = destination_rows_for_peer(destinations, device);
  // Of the three, "dest-1" is left out because the device already receives into it, and "dest-2"
  // because it is disabled and does not list the peer. That leaves "dest-3".
  ASSERT_EQ(peer_rows.size(), 1u);
  EXPECT_EQ(peer_rows[0].id, "dest-3");
  // The row made for a peer has an empty list of allowed peers, although the destination itself
  // names two. The rows for the page keep that list.
  EXPECT_TRUE(peer_rows[0].allowed_peer_ids.empty());
  EXPECT_TRUE(peer_rows[0].browse_enabled);
  // Once the device has no receive destination of its own, "dest-1" is offered along with
  // "dest-3". Switching folder access off then hides both.
  device.receive_destination_id.reset();
  EXPECT_EQ(destination_rows_for_peer(destinations, device).size(), 2u);
  device.allow_folder_access = false;
  EXPECT_TRUE(destination_rows_for_peer(destinations, device).empty());
}

TEST(StateQueries, PendingRequestsByDeviceAndById) {
  // Two requests of one device share the id "r1", so a lookup by id has to answer positions, not a
  // single entry. "r2" is already approved and does not count as pending.
  const std::vector<records::IncomingTransferRequest> requests = {
      request("r1", "p", "j1", "Pending"), request("r1", "p", "j2", "Pending"), request("r2", "p", "j3", "Approved"),
      request("r3", "q", "j4", "Pending")};
  EXPECT_EQ(pending_request_positions(requests, "r1"), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(pending_request_positions(requests, "r2").empty());
  EXPECT_EQ(pending_request_ids(requests, "p"), (std::vector<std::string>{"j1", "j2"}));
  EXPECT_EQ(pending_incoming_requests(requests).size(), 3u);
  // The list is const here, so the call hands back the matching entry and leaves the list as it
  // was. Job "j1" exists only for "p", so asking for it under "q" finds nothing.
  auto taken = take_incoming_request(requests, "q", "j4");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->id, "r3");
  EXPECT_FALSE(take_incoming_request(requests, "q", "j1").has_value());
}

TEST(StateQueries, DiscoveryTagsSkipUnusableKeysAndStopAtSixteen) {
  std::vector<records::PairedDevice> devices;
  for (int i = 0; i < 20; ++i) devices.push_back(paired_device("d" + std::to_string(i)));
  devices[3].public_key = "damaged";
  // The callback answers no tag for a key that does not decode, and such a device is passed over
  // without ending the run.
  auto tags = discovery_tags_for_devices(devices, [](const records::PairedDevice &device) -> std::optional<std::string> {
    if (!platform::base64_decode(device.public_key)) return std::nullopt;
    return "tag-" + device.id;
  });
  // The limit counts tags, not devices: d0 to d2 give three and d4 to d16 give thirteen, which
  // makes 16. If skipped devices counted, the last tag would be "tag-d15".
  ASSERT_EQ(tags.size(), 16u);
  EXPECT_EQ(tags[3], "tag-d4");
  EXPECT_EQ(tags.back(), "tag-d16");
}

TEST(StateQueries, LocalAddressesLeaveOutLoopbackAndIpv6) {
  auto ipv4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    platform::InterfaceAddress address;
    address.bytes = {a, b, c, d};
    return address;
  };
  platform::InterfaceAddress link_local;
  link_local.family = platform::AddressFamily::ipv6;
  link_local.bytes = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<platform::InterfaceAddress> interfaces = {ipv4(127, 0, 0, 1), ipv4(10, 0, 0, 5), link_local,
                                                              ipv4(10, 0, 0, 5)};
  EXPECT_EQ(format_local_addresses(usable_local_addresses(interfaces), 40123),
            (std::vector<std::string>{"10.0.0.5:40123", "10.0.0.5:40123"}));
}

TEST(StateTextShapers, SplitAndWords) {
  // Empty components are kept, so a doubled or trailing slash shows up as an empty text, and an
  // empty path gives one empty component. A backslash does not separate.
  EXPECT_EQ(split_path_components("a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_path_components("a\\b"), (std::vector<std::string>{"a\\b"}));
  EXPECT_EQ(split_path_components(""), (std::vector<std::string>{""}));
  EXPECT_EQ(device_name_words("  Desk\tMac  "), (std::vector<std::string>{"Desk", "Mac"}));
  // The three bytes are U+3000, the ideographic space, so splitting is not limited to ASCII
  // whitespace. The literal is broken before "b" because a hex escape would otherwise take in that
  // letter as another digit.
  EXPECT_EQ(device_name_words("a\xE3\x80\x80" "b\r\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(device_name_words(" \t ").empty());
}

TEST(StateTextShapers, NameFilters) {
  struct Case {
    std::string input;
    std::string slug;
    std::string safe;
  };
  // Both filters put one dash per refused character without merging runs, so `<x>|"*` ends in four
  // dashes. The two-byte control character U+0085 also becomes a single dash. The slug
  // additionally replaces spaces, slashes and backslashes, which the other filter keeps; letters
  // and digits outside ASCII pass through both.
  const Case cases[] = {
      {"Süß photos/2024_x", "Süß-photos-2024_x", "Süß photos/2024_x"},
      {"a:b?c\\d", "a-b-c-d", "a-b-c\\d"},
      {"<x>|\"*", "-x----", "-x----"},
      {"tab\there\x7F", "tab-here-", "tab-here-"},
      {"nel\xC2\x85" "end", "nel-end", "nel-end"},
      {"\xD9\xA3\xE2\x85\xA0", "\xD9\xA3\xE2\x85\xA0", "\xD9\xA3\xE2\x85\xA0"},  // Arabic-Indic 3, Roman numeral one
  };
  for (const auto &item : cases) {
    EXPECT_EQ(slugify_export_name(item.input), item.slug) << item.input;
    EXPECT_EQ(replace_unsafe_name_chars(item.input), item.safe) << item.input;
  }
}

TEST(StateTextShapers, HexTextsAndRenameMap) {
  std::string text = "x";
  // The hex helpers append to the text they are given, so the leading "x" survives here and the
  // text is cleared before the upper-case check.
  append_hex(Bytes{0x0A, 0xFF}, text);
  EXPECT_EQ(text, "x0aff");
  text.clear();
  append_upper_hex(Bytes{0x0A, 0xFF}, text);
  EXPECT_EQ(text, "0AFF");
  EXPECT_EQ(hex_byte_texts(Bytes{0x0A, 0xFF}), (std::vector<std::string>{"0A", "FF"}));
  EXPECT_EQ(sas_digit_groups(Bytes{0x01, 0xAB, 0xFF, 0x00}, 2), (std::vector<std::string>{"01AB", "FF00"}));
  // Three bytes in groups of two leave one over; it forms a shorter last group instead of being
  // dropped or padded.
  EXPECT_EQ(sas_digit_groups(Bytes{0x01, 0xAB, 0xFF}, 2), (std::vector<std::string>{"01AB", "FF"}));

  std::map<std::string, std::string> lookup;
  // Each pair is stored reversed, with the new name as the key. Two originals share the new name
  // "x", and the later one replaces the earlier.
  extend_string_map({{"first:name", "x"}, {"second?name", "x"}, {"a", "b"}}, lookup);
  EXPECT_EQ(lookup, (std::map<std::string, std::string>{{"x", "second?name"}, {"b", "a"}}));
}

}  // namespace
}  // namespace state_test
