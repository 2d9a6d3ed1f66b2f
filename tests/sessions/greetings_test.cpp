/*
 * Checks the pairing greetings as text: the address built for a peer, the exact JSON of a pairing
 * answer, and the error messages for payloads that do not parse. The wording and the field order
 * are compared literally, so a change to either in the records code shows up here.
 */
#include "sessions/greetings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace roro::sessions {
namespace {

using records::DeviceHello;
using records::PairClaim;
using records::PairResponse;

const DeviceHello kHello{"5b1e5a0c-2f0e-4a51-9d2c-0a1b2c3d4e5f", "Study", "linux", 53317};

TEST(Greetings, AddressComesFromTheConnectionAndThePort) {
  EXPECT_EQ(greeting_address("192.168.1.20", kHello), "192.168.1.20:53317");
  // The host is joined to the port as it stands, without brackets around an IPv6 address. Ports 0
  // and 65535 are the ends of the 16-bit range.
  EXPECT_EQ(greeting_address("fe80::1", {"d", "n", "linux", 0}), "fe80::1:0");
  EXPECT_EQ(greeting_address("10.0.0.2", {"d", "n", "linux", 65535}), "10.0.0.2:65535");
}

TEST(Greetings, PairResponsesCarryTheResponderGreetingEitherWay) {
  const std::string prefix = R"({"accepted":)";
  const std::string device = R"(,"device":{"id":"5b1e5a0c-2f0e-4a51-9d2c-0a1b2c3d4e5f","display_name":"Study","os":"linux","listen_port":53317}})";
  // Only the flag and the message differ between the two answers; the responder's greeting follows
  // in both, so a refused peer still learns who answered.
  EXPECT_EQ(records::compact_json(pair_response(true, kHello)),
            prefix + R"(true,"message":"Pairing code accepted; compare the verification code on both devices")" + device);
  EXPECT_EQ(records::compact_json(pair_response(false, kHello)),
            prefix + R"(false,"message":"That pairing code is invalid or expired")" + device);
}

TEST(Greetings, PairingPayloadRefusals) {
  struct Case {
    std::string error;
    const char* expected;
  };
  // Cuts the position off at the last " at line ", so the cases need not state line and column; an
  // error without that part is kept whole. A payload that parses by mistake gives an empty string,
  // which matches no expected text.
  auto error_of = [](auto result) {
    if (result.ok()) return std::string();
    return result.error().substr(0, result.error().rfind(" at line "));
  };
  // Apart from the trailing text, each payload has one fault, so the error must name that fault.
  // The devices written as arrays are valid by position: the second case must fail on `code` and
  // the fourth on the absent `message`.
  const Case cases[] = {
      {error_of(records::read_json<PairClaim>(R"({"code":"123456","device":{"id":"d","display_name":"n","listen_port":1}})")),
       "missing field `os`"},
      {error_of(records::read_json<PairClaim>(R"({"code":123456,"device":["d","n","linux",1]})")),
       "invalid type: integer `123456`, expected a string"},
      {error_of(records::read_json<PairResponse>(R"({"accepted":false,"message":"m","device":null})")),
       "invalid type: null, expected struct DeviceHello"},
      {error_of(records::read_json<PairResponse>(R"({"accepted":false,"device":["d","n","linux",1]})")),
       "missing field `message`"},
      {error_of(records::read_json<DeviceHello>(R"({"id":"d","display_name":"n","os":"linux","listen_port":-1})")),
       "invalid value: integer `-1`, expected u16"},
      {error_of(records::read_json<DeviceHello>(R"({"id":"d","display_name":"n","os":"linux","listen_port":1} x)")),
       "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

}  // namespace
}  // namespace roro::sessions
