/*
 * Pins the exact JSON written for device and pairing results; nothing is read back here. Each test
 * fills a value and compares its compact text, where keys follow declaration order. The pairing
 * outcome is also turned into a JSON value, whose dump sorts the keys by name. Renaming,
 * reordering or dropping a key therefore breaks a comparison even when the data is the same.
 */
#include <gtest/gtest.h>

#include "records/device_results.hpp"

namespace roro::records {
namespace {

TEST(DeviceResultsJson, CompactResultsKeepDeclarationOrder) {
  // Empty strings, zero and false are still written, so all eight keys appear however little is
  // known about the device.
  const DiscoveredDevice nearby{"session-7", "Nearby Rorozavari device", "Open pairing on this device",
                                "192.168.1.30:40000", "", 0, false, ""};
  EXPECT_EQ(compact_json(std::vector<DiscoveredDevice>{nearby}),
            R"([{"id":"session-7","displayName":"Nearby Rorozavari device",)"
            R"("os":"Open pairing on this device","address":"192.168.1.30:40000","fingerprint":"",)"
            R"("lastSeen":0,"pairingReady":false,"pairingHint":""}])");

  // 65535 is the largest 16-bit port number, so a narrower or signed 16-bit field would not write
  // it back correctly.
  const LocalDeviceInfo self{"dev-self", "Studio", true, "linux", "63:0D:CD:29:66:C4:33:66:91:12",
                             65535};
  EXPECT_EQ(compact_json(self),
            R"({"id":"dev-self","displayName":"Studio","nameConfigured":true,"os":"linux",)"
            R"("fingerprint":"63:0D:CD:29:66:C4:33:66:91:12","listenPort":65535})");

  // The code is text, which keeps its leading zeros; as a number, 000042 would come out as 42.
  const PairingCode code{"000042", 1700000600, "Studio", "ABC-DEF"};
  EXPECT_EQ(compact_json(code),
            R"({"code":"000042","expiresAt":1700000600,"displayName":"Studio",)"
            R"("pairingHint":"ABC-DEF"})");
}

// Leaves the enabled flag, connection mode, receive destination and folder access untouched, so
// the test that uses this device also pins their defaults: true, "both", null and false.
PairedDevice pending_device() {
  PairedDevice d;
  d.id = "dev-b";
  d.display_name = "Laptop";
  d.os = "macos";
  d.public_key = "key";
  d.fingerprint = "AF:96";
  d.address = "10.0.0.2:1";
  d.paired_at = 1;
  d.last_seen = 1;
  d.incoming_policy = IncomingPolicy::ask_every_time;
  return d;
}

TEST(PairingOutcomeJson, PendingOutcomeNestsTheDeviceInEachForm) {
  const PairingOutcome pending{false, pending_device(),
                               "Compare the verification code on both devices before trusting "
                               "this device",
                               "c0ffee00-1111-4222-8333-444455556666", "1A2B-3C4D-5E6F-7081"};
  EXPECT_EQ(compact_json(pending),
            R"({"paired":false,"device":{"id":"dev-b","displayName":"Laptop","os":"macos",)"
            R"("publicKey":"key","fingerprint":"AF:96","address":"10.0.0.2:1","pairedAt":1,)"
            R"("lastSeen":1,"enabled":true,"incomingPolicy":"ask-every-time",)"
            R"("connectionMode":"both","receiveDestinationId":null,"allowFolderAccess":false},)"
            R"("message":"Compare the verification code on both devices before trusting this )"
            R"(device","pendingId":"c0ffee00-1111-4222-8333-444455556666",)"
            R"("sas":"1A2B-3C4D-5E6F-7081"})");
  // nlohmann::json keeps object keys in a sorted map at each level, so "device" now comes before
  // "paired", and "address" leads inside the device where "id" led in the compact text.
  EXPECT_EQ(json_value(pending).dump(),
            R"({"device":{"address":"10.0.0.2:1","allowFolderAccess":false,)"
            R"("connectionMode":"both","displayName":"Laptop","enabled":true,)"
            R"("fingerprint":"AF:96","id":"dev-b","incomingPolicy":"ask-every-time",)"
            R"("lastSeen":1,"os":"macos","pairedAt":1,"publicKey":"key",)"
            R"("receiveDestinationId":null},"message":"Compare the verification code on both )"
            R"(devices before trusting this device","paired":false,)"
            R"("pendingId":"c0ffee00-1111-4222-8333-444455556666","sas":"1A2B-3C4D-5E6F-7081"})");
}

TEST(PairingOutcomeJson, RefusedOutcomeWritesEveryAbsentValueAsNull) {
  // The three empty optionals keep their keys and are written as null, so a consumer can tell the
  // outcome by value without testing whether a key exists.
  const PairingOutcome refused{false, std::nullopt, "Pairing code expired", std::nullopt,
                               std::nullopt};
  EXPECT_EQ(compact_json(refused),
            R"({"paired":false,"device":null,"message":"Pairing code expired",)"
            R"("pendingId":null,"sas":null})");
  EXPECT_EQ(json_value(refused).dump(),
            R"({"device":null,"message":"Pairing code expired","paired":false,)"
            R"("pendingId":null,"sas":null})");
}

}  // namespace
}  // namespace roro::records
