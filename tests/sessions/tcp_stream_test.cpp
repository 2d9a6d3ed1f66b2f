#include <gtest/gtest.h>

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
  auto writer = runtime.spawn([](ByteStream &stream, std::vector<std::size_t> sizes) -> asio::awaitable<bool> {
    bool ok = (co_await write_all(stream, roro::platform::as_bytes(kTransferMagic))).ok();
    for (std::size_t i = 0; i < sizes.size(); ++i)
      ok = ok && (co_await write_frame(stream, pattern(sizes[i], static_cast<std::uint8_t>(i)))).ok();
    co_return ok;
  }(*pair.client, sizes));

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
    std::size_t whole_frames;
    std::string expected;
  };
  Bytes two_frames = length_prefix(3);
  two_frames.insert(two_frames.end(), {1, 2, 3, 0, 0, 0, 0});
  Bytes cut_payload = length_prefix(100);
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
    pair.client.reset();
    for (std::size_t i = 0; i < c.whole_frames; ++i) ASSERT_TRUE(run_to_end(runtime, read_frame(*pair.server)).ok());
    auto last = run_to_end(runtime, read_frame(*pair.server));
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error(), c.expected);
  }
}

}  // namespace
