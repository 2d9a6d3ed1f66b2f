/*
 * Checks how received TXT values become text and which service descriptions are accepted for
 * DNS-SD. Reading tells a missing key from a key without a usable value; describing is tested by
 * spoiling one property of a valid description at a time.
 */
#include "network/mdns.hpp"

#include <gtest/gtest.h>

namespace roro::network {
namespace {

TEST(TxtText, ReadsValuesAsTextAndFlawedOnesAsEmpty) {
  // The flawed values are not valid UTF-8: a lone Latin-1 byte, a two-byte form of "/", an encoded
  // surrogate half, and a three-byte sequence without its last byte.
  ReceivedTxt txt{{"name", "Studio PC"}, {"flag", std::nullopt}, {"umlaut", "B\xC3\xBCro"},
                  {"latin1", "B\xFCro"}, {"overlong", "\xC0\xAF"}, {"surrogate", "\xED\xA0\x80"},
                  {"cut", "ab\xE2\x82"}, {"empty", ""}};
  struct Case {
    const char *key;
    std::optional<std::string> text;
  };
  for (const auto &[key, text] : {Case{"name", "Studio PC"}, Case{"flag", ""}, Case{"umlaut", "B\xC3\xBCro"},
                                  Case{"latin1", ""}, Case{"overlong", ""}, Case{"surrogate", ""}, Case{"cut", ""},
                                  Case{"empty", ""}, Case{"absent", std::nullopt}}) {
    SCOPED_TRACE(key);
    // Only an absent key gives no value; a flag without a value and a flawed value both give an
    // empty string.
    EXPECT_EQ(txt_text(txt, key), text);
  }
}

TEST(DescribeService, RefusesWhatDnsSdCannotCarry) {
  ServiceDescription good{std::string(kServiceType), "Rorozavari-3fa0c9", "kestrel-3fa0c9d1e2f3.local.",
                          {{10, 0, 0, 5}}, 4000, {{"v", "2"}}};
  ASSERT_TRUE(describe_service(good).ok());
  struct Case {
    const char *what;
    void (*spoil)(ServiceDescription &);
  };
  // Each length is one past its limit: 64 for a label of 63, and "name=" with 251 bytes makes 256
  // for an entry of 255.
  const Case cases[] = {
      {"empty instance", [](ServiceDescription &d) { d.instance_name.clear(); }},
      {"instance over 63 bytes", [](ServiceDescription &d) { d.instance_name.assign(64, 'x'); }},
      {"host label over 63 bytes", [](ServiceDescription &d) { d.host_name = std::string(64, 'h') + ".local."; }},
      {"no address", [](ServiceDescription &d) { d.addresses.clear(); }},
      {"key with =", [](ServiceDescription &d) { d.txt["a=b"] = "c"; }},
      {"empty key", [](ServiceDescription &d) { d.txt[""] = "c"; }},
      {"entry over 255 bytes", [](ServiceDescription &d) { d.txt["name"] = std::string(251, 'n'); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a copy, so a refusal can only come from this case's own change.
    auto spoiled = good;
    c.spoil(spoiled);
    EXPECT_FALSE(describe_service(spoiled).ok());
  }
  good.txt["name"] = std::string(250, 'n');  // "name=" and 250 bytes: exactly 255
  EXPECT_TRUE(describe_service(good).ok());
}

}  // namespace
}  // namespace roro::network
