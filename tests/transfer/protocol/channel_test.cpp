/*
 * Sends a fixed script of control messages and file data through TransferChannel and checks what
 * arrives, what bytes reach the wire and how single frames are read. The same script and receive
 * loop run plainly or inside a bulk scope, and the results must not differ. One test joins two
 * channels over a loopback connection; the others use an in-memory stream with handshake keys that
 * never change, so that encrypted bytes can be compared or prepared in advance.
 */
#include "transfer/protocol/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/harness.hpp"
#include "sessions/frames.hpp"
#include "sessions/loopback.hpp"
#include "sessions/memory_stream.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/protocol/transfer_connection.hpp"

namespace roro::transfer {
namespace {

using records::TransferControl;
using sessions::ByteStream;
using sessions::Bytes;
using sessions::NoiseTransport;
using sessions::SecureChannel;
using sessions::testing::MemoryStream;

// A control message or file data, as a test scripts it and as it arrives.
struct Step {
  // Empty means that the step is file data, which may itself have no bytes; when set, `data` stays
  // empty.
  std::optional<TransferControl> control;
  Bytes data;
};

// The pattern repeats only after 256 bytes because 31 is odd, so shifted or lost bytes show up.
// The seed sets pieces apart: seed 1 gives 1, 32, 63 and so on.
Bytes data_of(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

// Control messages between pieces of file data, the largest piece filling a message, one empty.
std::vector<Step> script() {
  // One byte of each message is taken by the kind byte in front of the data.
  const std::size_t largest = sessions::kNoiseMaxPlaintext - 1;
  return {
      {TransferControl{records::ControlKeepAlive{}}, {}},
      {std::nullopt, data_of(largest, 1)},
      {std::nullopt, data_of(0, 2)},
      {TransferControl{records::ControlFileEnd{std::string(64, 'a')}}, {}},
      {std::nullopt, data_of(4096, 3)},
      {std::nullopt, data_of(largest, 4)},
      {TransferControl{records::ControlFinish{}}, {}},
  };
}

// Both arguments are references held across awaits, so the caller must keep them alive until the
// coroutine ends. The first failed send stops the script.
asio::awaitable<Status> send_script(TransferChannel &channel, const std::vector<Step> &steps) {
  for (const Step &step : steps) {
    // Two awaits in one conditional expression are miscompiled by GCC 12.
    Status sent;
    if (step.control) {
      sent = co_await channel.send_control(*step.control);
    } else {
      sent = co_await channel.send_file_data(step.data);
    }
    if (!sent) co_return sent;
  }
  co_return Status{};
}

// The bulk scope takes a function that starts the work, not a running coroutine. The lambda's
// references stay valid because this coroutine is suspended, with its parameters intact, until the
// scope ends.
asio::awaitable<Status> send_script(TransferChannel &channel, const std::vector<Step> &steps, bool bulk) {
  if (!bulk) co_return co_await send_script(channel, steps);
  co_return co_await channel.sending_in_bulk([&]() { return send_script(channel, steps); });
}

// Receives `count` messages; the first failure ends the list.
asio::awaitable<Status> receive_into(TransferChannel &channel, std::size_t count, std::vector<Step> &out) {
  // The list itself is the counter, so `out` has to start empty for `count` to mean the number of
  // messages received here.
  while (out.size() < count) {
    auto message = co_await channel.receive();
    if (!message) co_return std::move(message).take_error();
    if (auto *control = std::get_if<TransferControl>(&*message)) {
      out.push_back({*control, {}});
    } else {
      // The bytes are copied so that each step owns its data after the received message is gone.
      const auto &data = std::get<FileData>(*message).bytes;
      out.push_back({std::nullopt, Bytes(data.begin(), data.end())});
    }
  }
  co_return Status{};
}

asio::awaitable<Status> receive_into(TransferChannel &channel, std::size_t count, std::vector<Step> &out, bool bulk) {
  if (!bulk) co_return co_await receive_into(channel, count, out);
  co_return co_await channel.receiving_in_bulk([&]() { return receive_into(channel, count, out); });
}

void expect_same(const std::vector<Step> &got, const std::vector<Step> &sent) {
  // A length mismatch returns at once, which keeps the indexing below in range.
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].control.has_value(), sent[i].control.has_value()) << "kind of message " << i;
    if (sent[i].control) {
      EXPECT_EQ(got[i].control, sent[i].control) << "message " << i;
    }
    // Compared for control messages too, where both sides must be empty.
    EXPECT_EQ(got[i].data, sent[i].data) << "message " << i;
  }
}

// Both ends of one NN handshake, the same keys on every call: two runs produce the same bytes.
std::pair<NoiseTransport, NoiseTransport> fixed_transports() {
  auto key = [](std::uint8_t fill) { return platform::SecretKey(Bytes(32, fill)); };
  // An NN handshake is two messages, initiator first and responder second, each read by the other
  // side before the next step. Only then can both ends be turned into transports; the initiator's
  // is returned first.
  auto a = sessions::NoiseHandshake::start(
      {sessions::HandshakePattern::NN, sessions::HandshakeRole::initiator, {}, std::nullopt, key(1)});
  auto b = sessions::NoiseHandshake::start(
      {sessions::HandshakePattern::NN, sessions::HandshakeRole::responder, {}, std::nullopt, key(2)});
  (void)b->read_message(*a->write_message({}));
  (void)a->read_message(*b->write_message({}));
  return {std::move(*a->into_transport()), std::move(*b->into_transport())};
}

class IntegrationTransferChannel : public ::testing::Test {
 protected:
  // Declared before the runtime, which is built with it and destroyed before it.
  runtime::TestClock clock;
  runtime::Runtime runtime{clock, 3, 1};
};

TEST_F(IntegrationTransferChannel, MessagesArriveInOrderWithTheirKindsInAndOutOfBulkScopes) {
  const std::vector<Step> sent = script();
  struct Case {
    bool sender_bulk;
    bool receiver_bulk;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string("sender ") + (c.sender_bulk ? "bulk" : "plain") + ", receiver " +
                 (c.receiver_bulk ? "bulk" : "plain"));
    std::vector<Step> got;
    // Made anew for each case, since the transports are moved into that case's channels.
    auto transports = sessions::testing::transport_pair();
    // The coroutine reaches its captures through the lambda object, which lives until the end of
    // this whole expression and so outlasts the run.
    auto outcome = runtime::testing::run(
        runtime, [&]() -> asio::awaitable<std::pair<Status, Status>> {
          auto pair = co_await sessions::testing::loopback_pair();
          SecureChannel sending(std::move(pair.client), std::move(transports.first));
          SecureChannel receiving(std::move(pair.server), std::move(transports.second));
          TransferChannel sender(sending, clock);
          TransferChannel receiver(receiving, clock);
          // The receiver runs as its own task beside the sender, so sending does not depend on the
          // connection holding the whole script unread.
          auto receiving_task = runtime::spawn(co_await asio::this_coro::executor,
                                               receive_into(receiver, sent.size(), got, c.receiver_bulk));
          Status sent_status = co_await send_script(sender, sent, c.sender_bulk);
          // Joining before the return keeps the channels and `got` alive for as long as the task
          // refers to them. A task that ended without a result becomes an ordinary failed status.
          auto received_status = co_await receiving_task.join();
          co_return std::pair{sent_status, received_status ? *received_status : Status(fail("receiver aborted"))};
        }());
    ASSERT_TRUE(outcome.first.ok()) << outcome.first.error();
    ASSERT_TRUE(outcome.second.ok()) << outcome.second.error();
    expect_same(got, sent);
  }
}

TEST_F(IntegrationTransferChannel, TheWireCarriesThePlainFunctionsBytes) {
  const std::vector<Step> sent = script();
  auto plain = runtime::testing::run(runtime, [&]() -> asio::awaitable<Bytes> {
    auto stream = std::make_unique<MemoryStream>();
    // Taken before the stream is moved into the channel. Moving the pointer leaves the stream
    // where it is, but the channel then owns it, so the bytes are copied out by the return before
    // the channel goes away.
    MemoryStream &written = *stream;
    SecureChannel channel(std::move(stream), fixed_transports().first);
    for (const Step &step : sent) {
      if (step.control) {
        EXPECT_TRUE((co_await send_control_message(channel, clock, *step.control)).ok());
      } else {
        // The data frame is built by hand as kind byte plus data, so an empty piece becomes a
        // frame of one byte. This is the reference that TransferChannel has to match.
        Bytes payload{static_cast<std::uint8_t>(kFileDataKind)};
        payload.insert(payload.end(), step.data.begin(), step.data.end());
        EXPECT_TRUE((co_await channel.send(payload)).ok());
      }
    }
    co_return written.written;
  }());
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "plain");
    auto through_channel = runtime::testing::run(runtime, [&]() -> asio::awaitable<Bytes> {
      auto stream = std::make_unique<MemoryStream>();
      MemoryStream &written = *stream;
      SecureChannel channel(std::move(stream), fixed_transports().first);
      TransferChannel transfer(channel, clock);
      EXPECT_TRUE((co_await send_script(transfer, sent, bulk)).ok());
      co_return written.written;
    }());
    // Equal ciphertext means equal plaintext, frame boundaries and order, because both runs start
    // from the same keys.
    EXPECT_EQ(through_channel, plain);
  }
}

// What the receiving end makes of frames a peer wrote: each case is the plaintext of one frame.
TEST_F(IntegrationTransferChannel, EachFrameIsReadByItsKindByte) {
  struct Case {
    const char *name;
    std::string plaintext;
    std::string failure;  // empty: a message arrives
    bool data = false;
  };
  // Only the first byte decides the kind: "Dxyz" is the data "xyz" and "D" alone is valid empty
  // data. A frame with no kind byte is refused with the same text as an unknown one.
  const std::vector<Case> cases = {
      {"control", encode_control_message(TransferControl{records::ControlKeepAlive{}}), ""},
      {"data", "Dxyz", "", true},
      {"empty data", "D", "", true},
      {"empty frame", "", "Expected a transfer control message"},
      {"unknown kind", "X{}", "Expected a transfer control message"},
  };
  for (bool bulk : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bulk ? ", bulk" : ", plain"));
      // Each case starts a fresh pair, so the sealed frame is the first that `ours` writes and the
      // first that `theirs` reads.
      auto [ours, theirs] = fixed_transports();
      auto stream = std::make_unique<MemoryStream>();
      auto sealed = ours.encrypt(platform::as_bytes(c.plaintext));
      ASSERT_TRUE(sealed.ok());
      // The stream has to hold the length of the sealed frame, not of the plaintext, followed by
      // the frame.
      stream->incoming = sessions::testing::length_prefix(static_cast<std::uint32_t>(sealed->size()));
      stream->incoming.insert(stream->incoming.end(), sealed->begin(), sealed->end());
      SecureChannel channel(std::move(stream), std::move(theirs));
      TransferChannel transfer(channel, clock);
      std::vector<Step> got;
      Status status = runtime::testing::run(runtime, receive_into(transfer, 1, got, bulk));
      if (!c.failure.empty()) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.failure);
        continue;
      }
      ASSERT_TRUE(status.ok()) << status.error();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(!got[0].control.has_value(), c.data);
      if (c.data) {
        // The kind byte is not part of the data handed over.
        EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), c.plaintext.substr(1));
      }
    }
  }
}

}  // namespace
}  // namespace roro::transfer
