/*
 * Checks the framing layer over an in-memory stream: a four-byte length prefix followed by the
 * payload, first in the clear and then sealed by a Noise transport cipher. A test writes frames,
 * copies what was written into the stream's incoming bytes and reads them back, or builds damaged
 * input by hand and checks the exact error text. Reading position and written size are checked
 * too, because a refused frame must leave the stream at a known point. Sender and receiver ciphers
 * come in pairs and count messages, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include "memory_stream.hpp"
#include "runtime/tasks.hpp"
#include "sessions/frames.hpp"

namespace {

using namespace roro::sessions;
using roro::sessions::testing::length_prefix;
using roro::sessions::testing::MemoryStream;
using roro::sessions::testing::transport_pair;

class FramesTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished and moves its result out, so the calls within a test
  // run strictly one after another.
  template <class T>
  T run(asio::awaitable<T> work) {
    return std::move(*runtime.block_on(std::move(work)));
  }
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 1, 1};
};

Bytes pattern(std::size_t n) {
  Bytes out(n);
  // Byte i is (31 * i + 7) mod 256, so the data starts 7, 38, 69 and repeats after 256 bytes.
  // Neighbouring bytes differ, so a lost, repeated or shifted chunk of 4093 bytes shows up in the
  // comparison.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

TEST_F(FramesTest, PayloadsUpToTheLimitRoundTripInPartialChunks) {
  // 65519 and 65520 lie on either side of the largest plaintext that fits a Noise message. Plain
  // frames have no such limit and must carry both, up to kMaxFramePayload itself.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65519}, std::size_t{65520}, kMaxFramePayload}) {
    SCOPED_TRACE(size);
    MemoryStream stream;
    stream.chunk = 4093;  // every read and write is partial
    const Bytes payload = pattern(size);
    ASSERT_TRUE(run(write_frame(stream, payload)).ok());
    ASSERT_EQ(stream.written.size(), size + 4);
    EXPECT_EQ(Bytes(stream.written.begin(), stream.written.begin() + 4), length_prefix(static_cast<std::uint32_t>(size)));
    stream.incoming = stream.written;
    auto read = run(read_frame(stream));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, payload);
  }
}

TEST_F(FramesTest, OversizedFramesAreRefusedWithoutReadingOrWriting) {
  MemoryStream writer;
  auto written = run(write_frame(writer, Bytes(kMaxFramePayload + 1)));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Protocol frame is too large");
  // An empty stream shows that the size is checked before the prefix goes out; a prefix without
  // its payload would leave the peer waiting.
  EXPECT_TRUE(writer.written.empty());

  for (std::uint32_t announced : {std::uint32_t{kMaxFramePayload + 1}, std::uint32_t{0xFFFFFFFF}}) {
    MemoryStream reader;
    reader.incoming = length_prefix(announced);
    // The 64 extra bytes give the reader something to take by mistake. Stopping at position 4
    // proves that only the prefix was consumed.
    reader.incoming.resize(reader.incoming.size() + 64, 0xAA);
    auto read = run(read_frame(reader));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "Protocol frame is too large");
    EXPECT_EQ(reader.read_pos, 4u) << "nothing of the payload may be read";
  }
}

TEST_F(FramesTest, StreamEndsAndErrorsAreRetryable) {
  struct Case {
    const char *name;
    Bytes incoming;
    std::optional<std::string> read_error;
    std::string expected;
  };
  Bytes mid_payload = length_prefix(10);
  // The prefix announces 10 bytes, but the whole input is cut to 9: 4 of prefix and 5 of payload.
  // The end therefore falls inside the payload, which has a different error text from an end
  // inside the prefix.
  mid_payload.resize(9, 1);
  const std::vector<Case> cases = {
      {"nothing at all", {}, std::nullopt, "__DIRIRODEVUVORO_RETRYABLE__:unexpected end of file"},
      {"two length bytes", {0, 0}, std::nullopt, "__DIRIRODEVUVORO_RETRYABLE__:unexpected end of file"},
      {"inside the payload", mid_payload, std::nullopt, "__DIRIRODEVUVORO_RETRYABLE__:early eof"},
      {"reset", {0, 0, 0}, "Connection reset by peer (os error 104)",
       "__DIRIRODEVUVORO_RETRYABLE__:Connection reset by peer (os error 104)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream;
    stream.incoming = c.incoming;
    stream.read_error = c.read_error;
    auto read = run(read_frame(stream));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.expected);
  }

  MemoryStream full;
  // The frame needs 4 + 5 = 9 bytes and the stream takes 6, so the write stalls after the prefix
  // and two payload bytes.
  full.write_capacity = 6;
  auto zero = run(write_frame(full, Bytes(5, 1)));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "__DIRIRODEVUVORO_RETRYABLE__:write zero");

  MemoryStream broken;
  broken.write_error = "Broken pipe (os error 32)";
  auto pipe = run(write_frame(broken, Bytes(5, 1)));
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error(), "__DIRIRODEVUVORO_RETRYABLE__:Broken pipe (os error 32)");
}

TEST_F(FramesTest, EncryptedMessagesKeepOrderAndRefuseWhatNoiseRefuses) {
  auto [sender, receiver] = transport_pair();
  MemoryStream wire;
  ASSERT_TRUE(run(send_encrypted(wire, sender, pattern(65519))).ok());
  // Encryption adds a 16-byte tag: 65519 + 16 = 65535, the largest Noise message, plus the 4-byte
  // prefix.
  EXPECT_EQ(wire.written.size(), 4u + 65535u);
  ASSERT_TRUE(run(send_encrypted(wire, sender, pattern(3))).ok());

  const std::size_t before = wire.written.size();
  // One byte more would make 65536 after the tag. Encryption has to fail before anything is
  // written, or the receiver would see a frame that cannot be completed.
  auto too_long = run(send_encrypted(wire, sender, pattern(65520)));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "input error");
  EXPECT_EQ(wire.written.size(), before) << "the stream is untouched";

  wire.incoming = wire.written;
  auto first = run(recv_encrypted(wire, receiver));
  auto second = run(recv_encrypted(wire, receiver));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, pattern(65519));
  EXPECT_EQ(*second, pattern(3));
}

TEST_F(FramesTest, ReceivedFramesThatDoNotDecrypt) {
  struct Case {
    const char *name;
    Bytes frame;
    std::string expected;
  };
  auto [sender, receiver] = transport_pair();
  Bytes flipped = *sender.encrypt(pattern(100));
  // The sealed message is 100 + 16 = 116 bytes, so index 50 lies in the ciphertext and it is the
  // tag check that must catch the change.
  flipped[50] ^= 0x01;
  const std::vector<Case> cases = {
      {"15 bytes", Bytes(15, 0), "decrypt error"},
      {"70,000 bytes", Bytes(70000, 0), "input error"},
      {"one flipped bit", flipped, "decrypt error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream wire;
    wire.incoming = length_prefix(static_cast<std::uint32_t>(c.frame.size()));
    wire.incoming.insert(wire.incoming.end(), c.frame.begin(), c.frame.end());
    auto got = run(recv_encrypted(wire, receiver));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.expected);
    // Even a refused frame has to be consumed to its end, otherwise the next read would take
    // leftover payload bytes for a length prefix.
    EXPECT_EQ(wire.read_pos, wire.incoming.size()) << "the frame is read whole";
  }
}

// The receiving cipher is one context kept for the whole session and each frame is decrypted
// where it lies: a refused frame must not advance the counter, a genuine one must.
TEST_F(FramesTest, OnlyTheNextGenuineMessageOpensOnAReusedCipher) {
  enum Frame { m0, m1, m2, m0_tampered };
  struct Case {
    const char *name;
    std::vector<Frame> frames;
    // Runs parallel to `frames`: entry i says whether frame i must open. In the reordered case m1
    // and m2 fail while m0 is expected, m0 opens, m2 fails because m1 is now due, and then m1
    // opens.
    std::vector<bool> opens;
  };
  const std::vector<Case> cases = {
      {"in order", {m0, m1, m2}, {true, true, true}},
      {"replayed", {m0, m0, m1, m1, m2}, {true, false, true, false, true}},
      {"reordered", {m1, m2, m0, m2, m1}, {false, false, true, false, true}},
      {"tampered", {m0_tampered, m0, m1}, {false, true, true}},
  };
  // The tampered frame shares the size of m0. The empty m1 still travels as a 16-byte tag, so it
  // too can be opened or refused.
  const std::size_t sizes[] = {61441, 0, 700, 61441};  // by Frame
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case starts both counters at zero, so no case depends on the one before.
    auto [sender, receiver] = transport_pair();
    std::vector<Bytes> sealed;
    // Sealing in this order ties m0, m1 and m2 to counters 0, 1 and 2. The positions in `sealed`
    // must follow the values of Frame, with the altered copy of m0 last.
    for (int f : {m0, m1, m2}) sealed.push_back(*sender.encrypt(pattern(sizes[f])));
    sealed.push_back(sealed[m0]);
    sealed[m0_tampered][30000] ^= 0x10;
    MemoryStream wire;
    for (Frame f : c.frames) {
      const Bytes prefix = length_prefix(static_cast<std::uint32_t>(sealed[f].size()));
      wire.incoming.insert(wire.incoming.end(), prefix.begin(), prefix.end());
      wire.incoming.insert(wire.incoming.end(), sealed[f].begin(), sealed[f].end());
    }
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      auto got = run(recv_encrypted(wire, receiver));
      ASSERT_EQ(got.ok(), c.opens[i]) << "frame " << i;
      if (got.ok()) EXPECT_EQ(*got, pattern(sizes[c.frames[i]])) << "frame " << i;
      else EXPECT_EQ(got.error(), "decrypt error") << "frame " << i;
    }
  }
}

}  // namespace
