/*
 * Pins the wire form of control messages, a J byte followed by JSON: exact bytes when encoding,
 * and round trips, permitted whitespace and exact error texts when parsing.
 */
#include "transfer/protocol/transfer_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace roro::transfer {
namespace {

using records::TransferControl;

TEST(TransferCodec, ControlFrameGoldenBytes) {
  // The version comes from the constant but the expected text says 13, so raising kProtocolVersion
  // fails here until the text follows.
  EXPECT_EQ(encode_control_message({records::ControlAuth{true, "Trusted device", kProtocolVersion}}),
            R"(J{"type":"Auth","data":{"accepted":true,"message":"Trusted device","protocol_version":13}})");
  EXPECT_EQ(encode_control_message({records::ControlKeepAlive{}}), R"(J{"type":"KeepAlive"})");
}

TEST(TransferCodec, ParsesOneControlMessage) {
  const TransferControl ack{records::ControlFileAck{true, "Verified"}};
  EXPECT_EQ(parse_control_message(encode_control_message(ack)).value(), ack);
  EXPECT_EQ(parse_control_message("J {\"type\":\"Finish\"}\n").value(), TransferControl{records::ControlFinish{}});
}

TEST(TransferCodec, Refusals) {
  struct Case {
    std::string payload;
    const char* error;
  };
  // The binary payload is given its length because a C string would end at the zero byte. Columns
  // are counted after the J: the first Finish object fills 17 columns, so the trailing text starts
  // at 18.
  const Case cases[] = {
      {"", "Expected a transfer control message"},
      {std::string("D\x00\x01\x02", 4), "Expected a transfer control message"},
      {R"({"type":"Finish"})", "Expected a transfer control message"},
      {"j{\"type\":\"Finish\"}", "Expected a transfer control message"},
      {"J", "EOF while parsing a value at line 1 column 0"},
      {R"(J{"type":"Finish"}{"type":"Finish"})", "trailing characters at line 1 column 18"},
      {R"(J{"type":"Entry"})", "missing field `data` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_control_message(c.payload);
    ASSERT_FALSE(parsed.ok()) << c.payload;
    EXPECT_EQ(parsed.error(), c.error) << c.payload;
  }
}

}  // namespace
}  // namespace roro::transfer
