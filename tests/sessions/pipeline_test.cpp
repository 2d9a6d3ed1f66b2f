#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "loopback.hpp"
#include "memory_stream.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"
#include "sessions/frames.hpp"
#include "sessions/pipeline.hpp"
#include "support/wait_until.hpp"
#include "task_helpers.hpp"

namespace {

using namespace roro::sessions;
using namespace roro::sessions::testing;
using roro::Status;

constexpr std::string_view kMark = "__DIRIRODEVUVORO_RETRYABLE__:";

constexpr std::size_t kMessageSizes[] = {0, 1, 65519, 61441, 17, 4096};

Bytes message(std::size_t index) {
  Bytes out(kMessageSizes[index % std::size(kMessageSizes)]);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + index);
  return out;
}

asio::awaitable<Status> send_plain(ByteStream &stream, NoiseTransport &transport, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (auto sent = co_await send_encrypted(stream, transport, message(i)); !sent) co_return sent;
  co_return Status{};
}

asio::awaitable<Status> send_pipelined(ByteStream &stream, NoiseTransport &transport, std::size_t count,
                                       PipelineOptions options = {}) {
  co_return co_await with_pipelined_sender(
      stream, transport,
      [count](PipelinedSender &sender) -> asio::awaitable<Status> {
        for (std::size_t i = 0; i < count; ++i)
          if (auto sent = co_await sender.send(message(i)); !sent) co_return sent;
        co_return Status{};
      },
      options);
}

// The same messages lent from two buffers taking turns: each buffer is rewritten (and may move)
// once the messages lent from it are sealed, so a message sealed later than that arrives wrong.
asio::awaitable<Status> send_borrowing(ByteStream &stream, NoiseTransport &transport, std::size_t count,
                                       PipelineOptions options = {}) {
  co_return co_await with_pipelined_sender(
      stream, transport,
      [count](PipelinedSender &sender) -> asio::awaitable<Status> {
        std::array<Bytes, 2> buffers;
        std::array<std::uint64_t, 2> lent{};
        for (std::size_t i = 0; i < count; ++i) {
          Bytes &buffer = buffers[i % 2];
          if (auto free = co_await sender.sealed_through(lent[i % 2]); !free) co_return free;
          buffer = message(i);
          buffer.shrink_to_fit();
          if (auto sent = co_await sender.send_borrowed(buffer); !sent) co_return sent;
          lent[i % 2] = sender.borrowed();
        }
        // Both buffers go when the body returns: what is still queued must not need them.
        co_return co_await sender.sealed_through(sender.borrowed());
      },
      options);
}

// The messages received until `count` arrived or one failed; the failure's text, if any.
struct Received {
  std::vector<Bytes> messages;
  std::string failure;
};

asio::awaitable<Received> receive_plain(ByteStream &stream, NoiseTransport &transport, std::size_t count) {
  Received out;
  while (out.messages.size() < count) {
    auto got = co_await recv_encrypted(stream, transport);
    if (!got) {
      out.failure = got.error();
      break;
    }
    out.messages.push_back(std::move(*got));
  }
  co_return out;
}

asio::awaitable<Received> receive_pipelined(ByteStream &stream, NoiseTransport &transport, std::size_t count,
                                           PipelineOptions options = {}) {
  Received out;
  Status status = co_await with_pipelined_receiver(
      stream, transport,
      [&](PipelinedReceiver &receiver) -> asio::awaitable<Status> {
        while (out.messages.size() < count) {
          auto got = co_await receiver.receive();
          if (!got) {
            // A failure stays: every later call gives it again.
            auto again = co_await receiver.receive();
            if (again.ok() || again.error() != got.error()) co_return roro::fail("a later call forgot the failure");
            co_return std::move(got).take_error();
          }
          out.messages.emplace_back(got->begin(), got->end());
        }
        co_return Status{};
      },
      options);
  if (!status) out.failure = status.error();
  co_return out;
}

void expect_messages(const Received &received, std::size_t count) {
  ASSERT_EQ(received.messages.size(), count) << received.failure;
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(received.messages[i], message(i)) << "message " << i;
}

// Reads and writes that never end, counting the calls still inside the stream.
class StuckStream final : public ByteStream {
 public:
  std::atomic<int> inside{0};
  std::atomic<int> entered{0};

  asio::awaitable<roro::Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return co_await stuck(); }
  asio::awaitable<roro::Result<std::size_t>> write_some(std::span<const std::uint8_t>) override {
    co_return co_await stuck();
  }

 private:
  asio::awaitable<roro::Result<std::size_t>> stuck() {
    struct Leaving {
      std::atomic<int> &count;
      ~Leaving() { --count; }
    };
    ++inside;
    Leaving leaving{inside};
    ++entered;
    co_await never_.notified();
    co_return std::size_t{0};
  }
  roro::runtime::Notify never_;
};

// A memory stream that keeps the size of each write, so a test sees which frames left together.
class CountingStream final : public ByteStream {
 public:
  MemoryStream memory;
  std::vector<std::size_t> writes;

  asio::awaitable<roro::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    co_return co_await memory.read_some(into);
  }
  asio::awaitable<roro::Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    auto taken = co_await memory.write_some(from);
    if (taken) writes.push_back(*taken);
    co_return taken;
  }
};

// The bytes of message(index) as one frame on the wire.
std::size_t frame_size(std::size_t index) { return 4 + message(index).size() + kNoiseTagSize; }

// With the scopes' tasks on bulk threads of their own, as in the program, and on the workers.
class IntegrationPipeline : public ::testing::TestWithParam<unsigned> {
 protected:
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 3, 1, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(BulkThreads, IntegrationPipeline, ::testing::Values(2u, 0u));

TEST_P(IntegrationPipeline, MessagesArriveWholeAndInOrderWhicheverSidePipelines) {
  // Enough messages to fill the larger queue four times over, so both sides also wait for each other.
  constexpr std::size_t kRoundBytes =
      std::accumulate(std::begin(kMessageSizes), std::end(kMessageSizes), std::size_t{0});
  constexpr std::size_t kCount =
      std::size(kMessageSizes) * (4 * std::max(kSendQueueLimit, kReceiveQueueLimit) / kRoundBytes + 1);
  struct Case {
    const char *name;
    bool pipelined_sender;
    bool pipelined_receiver;
    bool borrowing = false;
  };
  // The first message is handed over for certain, to the sealing task or, without one, to the
  // writer; later ones go to whichever task has time, and so do the frames to open.
  for (const bool crypto_task : {true, false}) {
    for (const Case &c :
         {Case{"pipelined sender", true, false}, Case{"pipelined receiver", false, true}, Case{"both", true, true},
          Case{"borrowing sender", true, false, true}, Case{"borrowing sender and pipelined receiver", true, true, true}}) {
      SCOPED_TRACE(std::string(c.name) + (crypto_task ? ", with a crypto task" : ", without a crypto task"));
      const PipelineOptions options{.crypto_task = crypto_task};
      auto pair = run_to_end(runtime, loopback_pair());
      auto [sending, receiving] = transport_pair();
      // The scopes take the transport's counters on from the plain functions, and hand them back.
      const bool plain_around = c.pipelined_sender && c.pipelined_receiver;
      if (plain_around) {
        ASSERT_TRUE(run_to_end(runtime, send_plain(*pair.client, sending, 1)).ok());
        expect_messages(run_to_end(runtime, receive_plain(*pair.server, receiving, 1)), 1);
      }
      Slot<Status> sent;
      auto sender = spawn_into(runtime,
                               c.borrowing          ? send_borrowing(*pair.client, sending, kCount, options)
                               : c.pipelined_sender ? send_pipelined(*pair.client, sending, kCount, options)
                                                    : send_plain(*pair.client, sending, kCount),
                               sent);
      Received received =
          run_to_end(runtime, c.pipelined_receiver ? receive_pipelined(*pair.server, receiving, kCount, options)
                                                   : receive_plain(*pair.server, receiving, kCount));
      if (received.messages.size() < kCount) pair.server.reset();  // else a sender still writing would wait forever
      sender.wait();
      ASSERT_TRUE(sent.value.has_value());
      EXPECT_TRUE(sent.value->ok()) << sent.value->error();
      expect_messages(received, kCount);
      if (plain_around) {
        ASSERT_TRUE(run_to_end(runtime, send_plain(*pair.client, sending, 1)).ok());
        expect_messages(run_to_end(runtime, receive_plain(*pair.server, receiving, 1)), 1);
      }
    }
  }
}

TEST_P(IntegrationPipeline, AReceiversFailureComesAfterEveryMessageBeforeIt) {
  struct Case {
    const char *name;
    int tampered_frame;  // -1: none; the sender closes after its messages
    std::size_t whole;
    std::string expected;
  };
  const Case cases[] = {
      {"the peer closes", -1, 5, std::string(kMark) + "unexpected end of file"},
      {"a flipped byte", 3, 3, "decrypt error"},
  };
  // Every frame is there before the receiver starts, so the other tasks open frames ahead of it.
  for (const bool crypto_task : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (crypto_task ? ", with a crypto task" : ", without a crypto task"));
      auto pair = run_to_end(runtime, loopback_pair());
      std::unique_ptr<ByteStream> client = std::move(pair.client);
      if (c.tampered_frame >= 0) client = std::make_unique<TamperingStream>(std::move(client), c.tampered_frame, 40);
      auto [sending, receiving] = transport_pair();
      ASSERT_TRUE(run_to_end(runtime, send_plain(*client, sending, 5)).ok());
      client.reset();
      Received received = run_to_end(
          runtime, receive_pipelined(*pair.server, receiving, 10, PipelineOptions{.crypto_task = crypto_task}));
      expect_messages(received, c.whole);
      EXPECT_EQ(received.failure, c.expected);
    }
  }
}

// Takes whole writes at once until `fast_bytes` have been taken; the write after that waits
// until `release()`, then fails, as a connection that stalled and then broke.
class StallingStream final : public ByteStream {
 public:
  explicit StallingStream(std::size_t fast_bytes) : fast_bytes_(fast_bytes) {}
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> stalled{false};

  asio::awaitable<roro::Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
    co_await never_.notified();
    co_return std::size_t{0};
  }
  asio::awaitable<roro::Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    if (taken + from.size() <= fast_bytes_) {
      taken += from.size();
      co_return from.size();
    }
    stalled = true;
    co_await released_.notified();
    co_return roro::fail("Connection reset by peer");
  }
  void release() { released_.notify_one(); }

 private:
  const std::size_t fast_bytes_;
  roro::runtime::Notify released_;
  roro::runtime::Notify never_;
};

// A connection that stalls before anything left holds the sending task once the least queue is
// full; one that took several megabytes at once first lets it queue more, up to the largest queue
// (how much more depends on how fast the memory took them, which a loaded machine slows).
TEST_P(IntegrationPipeline, TheSendQueueGrowsOnlyWithWhatTheConnectionTook) {
  constexpr std::size_t kLargest = kNoiseMaxMessage - kNoiseTagSize;
  constexpr std::size_t kFrame = 4 + kNoiseMaxMessage;
  struct Case {
    const char *name;
    std::size_t fast_bytes;
    std::size_t least_queued;  // frames queued behind the stalled write, at least and at most
    std::size_t most_queued;
  };
  const Case cases[] = {
      {"stalled at once", 0, kSendQueueLeast / kFrame - 1, kSendQueueLeast / kFrame + 1},
      {"stalled after taking 8 MiB", 2 * kSendQueueLimit, kSendQueueLeast / kFrame + 4, kSendQueueLimit / kFrame + 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StallingStream stream(c.fast_bytes);
    auto [sending, receiving] = transport_pair();
    std::atomic<std::size_t> sent{0};
    auto body = [&sent](PipelinedSender &sender) -> asio::awaitable<Status> {
      const Bytes largest(kLargest, 7);
      while (true) {
        if (auto queued = co_await sender.send(largest); !queued) co_return queued;
        ++sent;
      }
    };
    Slot<Status> ended;
    auto task = spawn_into(runtime, with_pipelined_sender(stream, sending, body), ended);
    // The sending task has stopped: the write stalled and no send returned for half a second.
    std::size_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(roro_test::wait_until([&] {
      const auto now = std::chrono::steady_clock::now();
      if (sent != seen || !stream.stalled) {
        seen = sent;
        quiet_since = now;
      }
      return now - quiet_since >= std::chrono::milliseconds(500);
    }));
    const std::size_t written = stream.taken / kFrame;
    const std::size_t queued = sent - written;  // the stalled write's frame included
    EXPECT_GE(queued, c.least_queued);
    EXPECT_LE(queued, c.most_queued);
    stream.release();
    task.wait();
    ASSERT_TRUE(ended.value.has_value());
    EXPECT_FALSE(ended.value->ok());
  }
}

TEST_P(IntegrationPipeline, ASendersScopeWritesWhatWasQueuedAndReportsTheFirstFailure) {
  auto decoded = [&](const Bytes &wire, NoiseTransport &receiving) {
    MemoryStream stream;
    stream.incoming = wire;
    return run_to_end(runtime, receive_plain(stream, receiving, 100));
  };

  {
    SCOPED_TRACE("the body stops after a refused message");
    MemoryStream stream;
    auto [sending, receiving] = transport_pair();
    Status result = run_to_end(
        runtime, with_pipelined_sender(stream, sending, [](PipelinedSender &sender) -> asio::awaitable<Status> {
          for (std::size_t i = 0; i < 3; ++i)
            if (auto sent = co_await sender.send(message(i)); !sent) co_return sent;
          co_return co_await sender.send(Bytes(kNoiseMaxPlaintext + 1));
        }));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "input error");
    Received received = decoded(stream.written, receiving);
    expect_messages(received, 3);  // queued before the refusal, and written all the same
  }
  for (const bool borrowing : {false, true}) {
    // A lender's wait for its bytes ends too, with the failure, although the frames never leave.
    SCOPED_TRACE(borrowing ? "the stream stops taking lent messages" : "the stream stops taking bytes");
    MemoryStream stream;
    stream.write_capacity = 2 * (4 + message(0).size() + kNoiseTagSize) + 4 + message(2).size();  // inside frame 3
    auto [sending, receiving] = transport_pair();
    Status result =
        run_to_end(runtime, borrowing ? send_borrowing(stream, sending, 50) : send_pipelined(stream, sending, 50));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string(kMark) + "write zero");
    Received received = decoded(stream.written, receiving);
    expect_messages(received, 2);
  }
}

TEST_P(IntegrationPipeline, AnAbortedScopeEndsOnlyAfterItsOwnTask) {
  for (bool sending_side : {true, false}) {
    SCOPED_TRACE(sending_side ? "sender" : "receiver");
    StuckStream stream;
    auto [sending, receiving] = transport_pair();
    roro::runtime::Notify never;
    auto task = runtime.spawn([](StuckStream &stream, NoiseTransport &transport, bool sending_side,
                                 roro::runtime::Notify &never) -> asio::awaitable<Status> {
      if (sending_side) {
        co_return co_await with_pipelined_sender(stream, transport,
                                                 [&](PipelinedSender &sender) -> asio::awaitable<Status> {
                                                   (void)co_await sender.send(message(1));
                                                   co_await never.notified();
                                                   co_return Status{};
                                                 });
      }
      co_return co_await with_pipelined_receiver(
          stream, transport, [](PipelinedReceiver &receiver) -> asio::awaitable<Status> {
            co_return (co_await receiver.receive()).ok() ? Status{} : roro::fail("no message");
          });
    }(stream, sending_side ? sending : receiving, sending_side, never));
    for (int i = 0; i < 500 && stream.entered == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stream.entered.load(), 1) << "the scope's task never reached the stream";
    task.abort();
    EXPECT_FALSE(task.wait().has_value()) << "an aborted scope must end with the abort";
    EXPECT_EQ(stream.inside.load(), 0) << "the scope ended while its task was still inside the stream";
  }
}

// A sender whose peer stopped reading: the body gives the connection up with a retryable failure,
// and the scope ends at once instead of waiting for writes that would never finish.
TEST_P(IntegrationPipeline, ABodyThatGivesTheConnectionUpLeavesStalledWritesBehind) {
  StuckStream stream;
  auto [sending, receiving] = transport_pair();
  const std::string given_up = std::string(kMark) + "the peer stopped reading";
  Status result = run_to_end(
      runtime, with_pipelined_sender(stream, sending, [&](PipelinedSender &sender) -> asio::awaitable<Status> {
        for (std::size_t i = 0; i < 3; ++i)
          if (auto sent = co_await sender.send(message(2)); !sent) co_return sent;
        // The writer is inside the stream with the first frame, the others wait behind it.
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 100'000 && stream.entered == 0; ++i) {
          co_await asio::post(executor, asio::use_awaitable);
          std::this_thread::yield();
        }
        co_return roro::fail(given_up);
      }));
  ASSERT_EQ(stream.entered.load(), 1) << "the writer never reached the stream";
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), given_up);
  EXPECT_EQ(stream.inside.load(), 0) << "the scope ended while its writer was still inside the stream";
}

}  // namespace

namespace {

TEST_P(IntegrationPipeline, MessagesKeptForTheNextOnesLeaveWithThemInOneWrite) {
  using Leave = PipelinedSender::Leave;
  CountingStream stream;
  auto [sending, receiving] = transport_pair();
  // Messages 4, 5, 1 and 0 are small enough to leave from the calling task; message 2 is queued.
  const std::vector<std::size_t> order = {4, 5, 1, 0, 4, 2, 5};
  Status result = run_to_end(
      runtime, with_pipelined_sender(stream, sending, [&](PipelinedSender &sender) -> asio::awaitable<Status> {
        // The bytes outlive the sends that take them by reference.
        std::vector<Bytes> messages;
        for (std::size_t i = 0; i < 6; ++i) messages.push_back(message(i));
        auto send = [&](std::size_t index, Leave leave) { return sender.send(messages[index], leave); };
        if (Status sent = co_await send(4, Leave::with_next); !sent) co_return sent;
        if (Status sent = co_await send(5, Leave::with_next); !sent) co_return sent;
        if (!stream.writes.empty()) co_return roro::fail("a kept message left on its own");
        if (Status sent = co_await send(1, Leave::now); !sent) co_return sent;
        if (Status sent = co_await send(0, Leave::with_next); !sent) co_return sent;
        if (Status released = co_await sender.release(); !released) co_return released;
        // A message too large to leave from here still comes after the one kept before it.
        if (Status sent = co_await send(4, Leave::with_next); !sent) co_return sent;
        if (Status sent = co_await send(2, Leave::now); !sent) co_return sent;
        // Kept when the body ends: the scope's end writes it.
        co_return co_await send(5, Leave::with_next);
      }));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_GE(stream.writes.size(), 4u);
  EXPECT_EQ(stream.writes[0], frame_size(4) + frame_size(5) + frame_size(1));
  EXPECT_EQ(stream.writes[1], frame_size(0));
  EXPECT_EQ(stream.writes[2], frame_size(4));
  Received received = run_to_end(runtime, [&]() -> asio::awaitable<Received> {
    MemoryStream wire;
    wire.incoming = stream.memory.written;
    co_return co_await receive_plain(wire, receiving, 100);
  }());
  ASSERT_EQ(received.messages.size(), order.size()) << received.failure;
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(received.messages[i], message(order[i])) << "message " << i;
}

TEST_P(IntegrationPipeline, AKeptMessageThatCannotBeWrittenFailsTheNextSendAndTheScope) {
  using Leave = PipelinedSender::Leave;
  MemoryStream stream;
  stream.write_capacity = frame_size(4) + 10;  // inside the second kept frame
  auto [sending, receiving] = transport_pair();
  const std::string cut = std::string(kMark) + "write zero";
  Status later = Status{};
  Status result = run_to_end(
      runtime, with_pipelined_sender(stream, sending, [&](PipelinedSender &sender) -> asio::awaitable<Status> {
        const Bytes first = message(4);
        const Bytes second = message(5);
        const Bytes third = message(1);
        if (Status sent = co_await sender.send(first, Leave::with_next); !sent) co_return sent;
        if (Status sent = co_await sender.send(second, Leave::with_next); !sent) co_return sent;
        Status released = co_await sender.release();
        later = co_await sender.send(third);
        co_return released;
      }));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), cut);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), cut);
}

}  // namespace
