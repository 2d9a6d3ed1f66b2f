/*
 * Guards the stored JSON of a paired device and the fingerprint made from its key. One device with
 * no setting at its default is written in three layouts and read back from the two text ones. A
 * second set of keys is then shortened or altered to show which settings may be absent, which
 * spellings are accepted and which sentence a refusal gives. The fingerprint test stands apart and
 * uses fixed 32-byte keys.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>

#include "records/paired_device.hpp"
#include "record_texts.hpp"

namespace roro::records {
namespace {

using testing::Fields;
using testing::read_failure;

// Each of the five optional settings differs from its default: enabled is false, the policy asks,
// the mode is send-only, a destination is named and folder access is on. A setting that the writer
// or reader dropped would fall back to its default and break the comparison.
PairedDevice desk() {
  PairedDevice d;
  d.id = "dev-desk";
  // This is one backslash in memory; JSON doubles it, and the raw strings below show both
  // characters.
  d.display_name = "Desk \\ Office";
  d.os = "windows";
  d.public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  d.fingerprint = "63:0D:CD:29:66:C4:33:66:91:12";
  d.address = "192.168.1.20:45123";
  // A negative time must survive, so the field has to stay signed.
  d.paired_at = -5;
  d.last_seen = 1700000100;
  d.enabled = false;
  d.incoming_policy = IncomingPolicy::ask_every_time;
  d.connection_mode = ConnectionMode::send_only;
  d.receive_destination_id = "s1";
  d.allow_folder_access = true;
  return d;
}

constexpr std::string_view kCompact =
    R"({"id":"dev-desk","displayName":"Desk \\ Office","os":"windows",)"
    R"("publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
    R"("fingerprint":"63:0D:CD:29:66:C4:33:66:91:12","address":"192.168.1.20:45123",)"
    R"("pairedAt":-5,"lastSeen":1700000100,"enabled":false,"incomingPolicy":"ask-every-time",)"
    R"("connectionMode":"send-only","receiveDestinationId":"s1","allowFolderAccess":true})";

constexpr std::string_view kIndented = R"({
  "id": "dev-desk",
  "displayName": "Desk \\ Office",
  "os": "windows",
  "publicKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
  "fingerprint": "63:0D:CD:29:66:C4:33:66:91:12",
  "address": "192.168.1.20:45123",
  "pairedAt": -5,
  "lastSeen": 1700000100,
  "enabled": false,
  "incomingPolicy": "ask-every-time",
  "connectionMode": "send-only",
  "receiveDestinationId": "s1",
  "allowFolderAccess": true
})";

// Every key in declaration order; the first eight are required.
const Fields kAll{{
    {"id", R"("dev-b")"},
    {"displayName", R"("Laptop")"},
    {"os", R"("macos")"},
    {"publicKey", R"("key")"},
    {"fingerprint", R"("AF:96")"},
    {"address", R"("[fe80::1]:1")"},
    {"pairedAt", "10"},
    {"lastSeen", "20"},
    {"enabled", "true"},
    {"incomingPolicy", R"("block")"},
    {"connectionMode", R"("receive-only")"},
    {"receiveDestinationId", "null"},
    {"allowFolderAccess", "false"},
}};

// The device expected when only the eight required keys are present. The five settings are not
// assigned, so a comparison with it checks that the reader's defaults agree with those of the
// struct itself.
PairedDevice laptop_with_defaults() {
  PairedDevice d;
  d.id = "dev-b";
  d.display_name = "Laptop";
  d.os = "macos";
  d.public_key = "key";
  d.fingerprint = "AF:96";
  d.address = "[fe80::1]:1";
  d.paired_at = 10;
  d.last_seen = 20;
  return d;
}

TEST(PairedDeviceJson, WritesEveryLayoutAndReadsThemBack) {
  const PairedDevice device = desk();
  EXPECT_EQ(compact_json(device), kCompact);
  EXPECT_EQ(indented_json(device), kIndented);
  // The value form holds the same thirteen fields in alphabetical order, so its dump must not be
  // compared with the compact text.
  EXPECT_EQ(json_value(device).dump(),
            R"({"address":"192.168.1.20:45123","allowFolderAccess":true,)"
            R"("connectionMode":"send-only","displayName":"Desk \\ Office","enabled":false,)"
            R"("fingerprint":"63:0D:CD:29:66:C4:33:66:91:12","id":"dev-desk",)"
            R"("incomingPolicy":"ask-every-time","lastSeen":1700000100,"os":"windows",)"
            R"("pairedAt":-5,"publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
            R"("receiveDestinationId":"s1"})");
  for (std::string_view text : {kCompact, kIndented}) {
    auto read = read_json<PairedDevice>(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, device);
  }
}

TEST(PairedDeviceJson, AbsentSettingsReadAsTheStoredDefaults) {
  const PairedDevice expected = laptop_with_defaults();
  // Removes the last five keys. Since they stand at the end, an array of the first eight values
  // says the same thing, and both forms must give an equal device.
  const Fields required = kAll.without(
      {"enabled", "incomingPolicy", "connectionMode", "receiveDestinationId", "allowFolderAccess"});
  for (const std::string& text : {required.object(), kAll.array(8)}) {
    auto read = read_json<PairedDevice>(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
  // Writing fills in what was absent: all thirteen keys appear, with an unset destination as null.
  // After one read and write the defaults are stored values.
  EXPECT_EQ(compact_json(expected),
            R"({"id":"dev-b","displayName":"Laptop","os":"macos","publicKey":"key",)"
            R"("fingerprint":"AF:96","address":"[fe80::1]:1","pairedAt":10,"lastSeen":20,)"
            R"("enabled":true,"incomingPolicy":"always-allow","connectionMode":"both",)"
            R"("receiveDestinationId":null,"allowFolderAccess":false})");

  // A new pairing asks every time; a file that lost the key falls back to always-allow.
  PairedDevice paired = expected;
  paired.incoming_policy = IncomingPolicy::ask_every_time;
  // The policy is written out even where a default exists, so the stricter choice survives saving
  // and loading.
  auto kept = read_json<PairedDevice>(indented_json(paired));
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->incoming_policy, IncomingPolicy::ask_every_time);
  // The full set says "block", so the always-allow read here can only come from the default.
  // Changing that default would change the policy of records without the key.
  auto lost = read_json<PairedDevice>(kAll.without({"incomingPolicy"}).object());
  ASSERT_TRUE(lost.ok()) << lost.error();
  EXPECT_EQ(lost->incoming_policy, IncomingPolicy::always_allow);
}

// Starts from values that are mostly not defaults, such as "block" and "receive-only", so a
// setting that was ignored could not pass for one that was read. A mode may also be an object
// whose single key is the mode name with null as its value. An absent destination and a null one
// both give an empty optional.
TEST(PairedDeviceJson, ReadsEachAcceptedSpellingOfItsSettings) {
  const struct {
    const char* name;
    std::string text;
    ConnectionMode mode;
    std::optional<std::string> receive_destination_id;
  } cases[] = {
      {"object", kAll.object(), ConnectionMode::receive_only, std::nullopt},
      {"array of all thirteen", kAll.array(13), ConnectionMode::receive_only, std::nullopt},
      {"mode in object form", kAll.with("connectionMode", R"({"send-only":null})").object(),
       ConnectionMode::send_only, std::nullopt},
      {"receiving folder absent", kAll.without({"receiveDestinationId"}).object(),
       ConnectionMode::receive_only, std::nullopt},
      {"receiving folder named", kAll.with("receiveDestinationId", R"("s9")").object(),
       ConnectionMode::receive_only, "s9"},
  };
  for (const auto& c : cases) {
    auto read = read_json<PairedDevice>(c.text);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    // No case touches the policy, so it must stay at block whatever form the other settings take.
    EXPECT_EQ(read->incoming_policy, IncomingPolicy::block) << c.name;
    EXPECT_EQ(read->connection_mode, c.mode) << c.name;
    EXPECT_EQ(read->receive_destination_id, c.receive_destination_id) << c.name;
  }
}

TEST(PairedDeviceJson, RefusesRecordsItCannotTrust) {
  // Unknown keys are skipped, so "public_key" does not stand in for publicKey and the record fails
  // as incomplete. With lastSeen and id both gone, id is reported because it is declared first.
  // Null is refused even where a default exists, and setting names must match in case and
  // punctuation. Seven array elements are one short of the eight required, though the sentence
  // names the full 13.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no os", kAll.without({"os"}).object(), "missing field `os`"},
      {"first missing in order", kAll.without({"lastSeen", "id"}).object(), "missing field `id`"},
      {"snake_case key is unknown", kAll.without({"publicKey"}).plus("public_key", R"("k")").object(),
       "missing field `publicKey`"},
      {"null where a default exists", kAll.with("enabled", "null").object(),
       "invalid type: null, expected a boolean"},
      {"policy in other case", kAll.with("incomingPolicy", R"("Ask-Every-Time")").object(),
       "unknown variant `Ask-Every-Time`, expected one of `always-allow`, `ask-every-time`, "
       "`block`"},
      {"mode with underscore", kAll.with("connectionMode", R"("send_only")").object(),
       "unknown variant `send_only`, expected one of `receive-only`, `send-only`, `both`"},
      {"seven elements", kAll.array(7),
       "invalid length 7, expected struct PairedDevice with 13 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure<PairedDevice>(c.text), c.error) << c.name;
  // In object form the mode takes no content other than null, so 1 is refused. Only the failure is
  // checked, not its wording.
  EXPECT_NE(read_failure<PairedDevice>(kAll.with("connectionMode", R"({"both":1})").object()), "");
}

TEST(KeyFingerprint, IsTheFirstTenDigestBytesInUpperCaseHex) {
  std::array<std::uint8_t, 32> counting{};
  // Fills the key with the bytes 0 to 31. As the bytes all differ, using them in another order or
  // leaving some out would change the digest.
  std::iota(counting.begin(), counting.end(), std::uint8_t{0});
  std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 32> ones{};
  ones.fill(0xFF);
  // The expected texts are fixed results, not computed here, so a change of digest, byte count,
  // letter case or separator fails the test.
  const struct {
    std::array<std::uint8_t, 32> key;
    std::string fingerprint;
  } cases[] = {
      {counting, "63:0D:CD:29:66:C4:33:66:91:12"},
      {zeros, "66:68:7A:AD:F8:62:BD:77:6C:8F"},
      {ones, "AF:96:13:76:0F:72:63:5F:BD:B4"},
  };
  for (const auto& c : cases) {
    auto fingerprint = key_fingerprint(c.key);
    // Making a fingerprint can fail, so the result is checked before it is dereferenced.
    ASSERT_TRUE(fingerprint.ok()) << fingerprint.error();
    EXPECT_EQ(*fingerprint, c.fingerprint);
    // Ten bytes give 20 hex digits, and nine colons between them make 29 characters.
    EXPECT_EQ(fingerprint->size(), 29u);
  }
}

}  // namespace
}  // namespace roro::records
