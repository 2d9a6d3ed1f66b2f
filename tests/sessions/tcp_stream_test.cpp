/*
 * Sends known bytes over real loopback connections and checks that frames come out whole, in order
 * and ahead of the peer's close. Most traffic is a repeatable byte pattern seeded by the frame's
 * index, so the reading side can rebuild what it should have received. Writers run as tasks beside
 * the reader where the two must overlap, while the close cases write everything and disconnect
 * before reading starts. The rule for when a reader should poll is checked separately as a plain
 * table, without a socket.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "memory_stream.hpp"
#include "sessions/frames.hpp"
#include "loopback.hpp"
#include "runtime/tasks.hpp"
#include "task_helpers.hpp"

namespace {

using namespace roro::sessions;
using namespace roro::sessions::testing;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  // The cast keeps the low byte: seed 1 gives 1, 132, then 263 - 256 = 7. As 131 is odd, the
  // values repeat only after 256 bytes, so a small shift shows up, and the seed tells apart
  // non-empty frames.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return out;
}

// A TCP stream reads ahead of what it is asked for; nothing it took early may be lost, reordered
// or reported before the bytes in front of it.
class IntegrationTcpStream : public ::testing::Test {
 protected:
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
};

TEST_F(IntegrationTcpStream, FramesOfEverySizeArriveWholeAndInOrderBehindTheMagic) {
  // Sizes around and far beyond the read-ahead, so frames start and end inside it and past it.
  const std::vector<std::size_t> sizes = {0, 1, 61457, 5, 300000, 262144, 3, kMaxFramePayload, 65535, 0, 7};
  auto pair = run_to_end(runtime, loopback_pair());
  // Writing runs beside the reads because this much data may not fit in the socket buffers, and a
  // writer run to its end first could then wait forever for a reader. The task gets its own copy
  // of the sizes but only borrows the stream, so it is waited for before the pair goes away.
  auto writer = runtime.spawn([](ByteStream &stream, std::vector<std::size_t> sizes) -> asio::awaitable<bool> {
    bool ok = (co_await write_all(stream, roro::platform::as_bytes(kTransferMagic))).ok();
    for (std::size_t i = 0; i < sizes.size(); ++i)
      ok = ok && (co_await write_frame(stream, pattern(sizes[i], static_cast<std::uint8_t>(i)))).ok();
    co_return ok;
  }(*pair.client, sizes));

  // The magic has no length prefix, so exactly four bytes are taken. Anything the stream read
  // beyond them must still be there for the first frame.
  Bytes magic(4);
  ASSERT_TRUE(run_to_end(runtime, read_exact(*pair.server, magic, "eof")).ok());
  EXPECT_EQ(std::string(magic.begin(), magic.end()), kTransferMagic);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto frame = run_to_end(runtime, read_frame(*pair.server));
    ASSERT_TRUE(frame.ok()) << "frame " << i << ": " << frame.error();
    EXPECT_EQ(*frame, pattern(sizes[i], static_cast<std::uint8_t>(i))) << "frame " << i;
  }
  EXPECT_TRUE(writer.wait().value_or(false));
}

TEST_F(IntegrationTcpStream, ThePeersCloseComesAfterEveryByteItSent) {
  struct Case {
    const char *name;
    Bytes sent;
    // How many reads must succeed before the one that reports the close.
    std::size_t whole_frames;
    std::string expected;
  };
  // Eleven bytes: a four-byte length, the payload 1, 2, 3, and four zeros that are the length of
  // an empty second frame.
  Bytes two_frames = length_prefix(3);
  two_frames.insert(two_frames.end(), {1, 2, 3, 0, 0, 0, 0});
  Bytes cut_payload = length_prefix(100);
  // Promises 100 payload bytes but holds 50 after the four-byte length. A close inside a payload
  // has its own error text, unlike one before or inside a length.
  cut_payload.resize(4 + 50, 9);
  const std::vector<Case> cases = {
      {"nothing", {}, 0, "__DIRIRODEVUVORO_RETRYABLE__:unexpected end of file"},
      {"two frames, then close", two_frames, 2, "__DIRIRODEVUVORO_RETRYABLE__:unexpected end of file"},
      {"half a length", {0, 0}, 0, "__DIRIRODEVUVORO_RETRYABLE__:unexpected end of file"},
      {"half a payload", cut_payload, 0, "__DIRIRODEVUVORO_RETRYABLE__:early eof"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = run_to_end(runtime, loopback_pair());
    ASSERT_TRUE(run_to_end(runtime, write_all(*pair.client, c.sent)).ok());
    // Closes the connection before any read, so the reader may find data and close together and
    // must still deliver the data first.
    pair.client.reset();
    for (std::size_t i = 0; i < c.whole_frames; ++i) ASSERT_TRUE(run_to_end(runtime, read_frame(*pair.server)).ok());
    auto last = run_to_end(runtime, read_frame(*pair.server));
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error(), c.expected);
  }
}

TEST(ReadPolling, PollsOnlyAfterAWaitWithinTheWindowAndOnlyWithEnoughProcessors) {
  using std::chrono::microseconds;
  struct Case {
    const char *name;
    unsigned processors;
    std::vector<microseconds> waits;
    bool due;
  };
  const microseconds window = ReadPolling::kWindow;
  // The latest wait alone decides: 30 then 5000 microseconds is not due, 5000 then 40 is. The
  // window's end is inclusive, and two processors are too few however quick the answers.
  const std::vector<Case> cases = {
      {"nothing waited yet", 8, {}, false},
      {"a quick answer", 8, {microseconds(30)}, true},
      {"an answer at the window's end", 8, {window}, true},
      {"an answer just past it", 8, {window + microseconds(1)}, false},
      {"quick, then a slow one", 8, {microseconds(30), microseconds(5000)}, false},
      {"slow, then quick again", 8, {microseconds(5000), microseconds(40)}, true},
      {"quick answers on two processors", 2, {microseconds(30), microseconds(30)}, false},
      {"quick answers on four", 4, {microseconds(30)}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ReadPolling polling;
    polling.enable(c.processors);
    // Enabled and due differ: eight processors with no wait yet are enabled but not due.
    EXPECT_EQ(polling.enabled(), c.processors >= 4);
    for (auto wait : c.waits) polling.waited(wait);
    EXPECT_EQ(polling.due(), c.due);
  }
}

// Answers that come while the reader polls, and answers late enough that it has parked, arrive
// whole and in order, and the peer's close still ends the reads.
TEST_F(IntegrationTcpStream, AQuickExchangeKeepsEveryByteWhetherTheAnswerComesWhilePollingOrLater) {
  constexpr int kRounds = 40;
  auto pair = run_to_end(runtime, loopback_pair());
  pair.server->expect_quick_answers();
  // The task owns the client stream, so its end closes the connection, which the last read of the
  // test relies on.
  auto answering = runtime.spawn([](std::unique_ptr<ByteStream> stream) -> asio::awaitable<bool> {
    for (int i = 0; i < kRounds; ++i) {
      auto question = co_await read_frame(*stream);
      if (!question) co_return false;
      // Every fifth answer is late: the asker's poll runs out and it parks.
      if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Answers grow from 100 bytes to 100 + 39 * 997 = 38983, so they vary in size as well as in
      // timing.
      if (!(co_await write_frame(*stream, pattern(100 + i * 997, static_cast<std::uint8_t>(i)))).ok()) co_return false;
    }
    co_return true;
  }(std::move(pair.client)));

  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(run_to_end(runtime, write_frame(*pair.server, pattern(8, static_cast<std::uint8_t>(i)))).ok());
    auto answer = run_to_end(runtime, read_frame(*pair.server));
    ASSERT_TRUE(answer.ok()) << "answer " << i << ": " << answer.error();
    EXPECT_EQ(*answer, pattern(100 + i * 997, static_cast<std::uint8_t>(i))) << "answer " << i;
  }
  EXPECT_TRUE(answering.wait().value_or(false));
  auto after_close = run_to_end(runtime, read_frame(*pair.server));
  ASSERT_FALSE(after_close.ok());
  EXPECT_EQ(after_close.error(), "__DIRIRODEVUVORO_RETRYABLE__:unexpected end of file");
}

}  // namespace
