#include "ledger/text.hpp"

#include <gtest/gtest.h>

namespace roro::ledger {
namespace {

TEST(LedgerText, IllFormedSequencesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xc0\xaf", r},                    // overlong "/"
      {"\xed\xa0\x80x", r + "x"},         // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", r},            // above U+10FFFF
      {"end\xe2\x82", "end" + r},         // cut at the end
      {"\xc3(", r + "("},                 // a lead byte without its continuation
  };
  for (const auto &c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    EXPECT_EQ(utf8_or_replaced(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace roro::ledger
