/*
 * Exercises the transfer's control channel in two settings. The exchange tests queue encrypted
 * frames in memory and run wait_for_peer_message or send_control_message on them, with a test
 * clock that measures the timeout. The dialling tests run open_transfer_connection over loopback
 * TCP, either against a coroutine that completes the paired handshake and sends one chosen reply,
 * or against an address that hangs or refuses. Failures are compared as exact texts, including
 * whether the retry mark is present.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/failure_marks.hpp"
#include "sessions/fake_session_state.hpp"
#include "sessions/frames.hpp"
#include "sessions/memory_stream.hpp"
#include "sessions/task_helpers.hpp"
#include "sessions/tcp_stream.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/protocol/transfer_connection.hpp"

namespace {

using namespace roro::sessions;
using namespace roro::sessions::testing;
using namespace roro::transfer;
using roro::kRetryableMark;
using roro::Result;
using roro::Status;
using roro::records::TransferControl;

const std::string kRetry(kRetryableMark);

// A channel whose peer has already sent `messages` (each as one encrypted control frame), then
// stays silent or closes.
struct ScriptedPeer {
  // Frames are encrypted in the order they will be read, since a Noise transport's nonce advances
  // with each message. The peer's end is dropped when the constructor returns.
  explicit ScriptedPeer(const std::vector<TransferControl> &messages, bool silent_after = false) {
    auto [ours, theirs] = transport_pair();
    auto stream = std::make_unique<MemoryStream>();
    for (const auto &message : messages) {
      const std::string plain = encode_control_message(message);
      Bytes frame = *theirs.encrypt(roro::platform::as_bytes(plain));
      auto prefix = length_prefix(static_cast<std::uint32_t>(frame.size()));
      stream->incoming.insert(stream->incoming.end(), prefix.begin(), prefix.end());
      stream->incoming.insert(stream->incoming.end(), frame.begin(), frame.end());
    }
    // Taken before the move below empties the pointer. The stream then lives inside the channel,
    // so memory is valid only as long as channel is.
    memory = stream.get();
    if (silent_after) {
      channel.emplace(std::make_unique<SilentAfter>(std::move(stream)), std::move(ours));
    } else {
      channel.emplace(std::move(stream), std::move(ours));
    }
  }
  // Reads what the memory stream holds, then waits for ever.
  struct SilentAfter final : ByteStream {
    explicit SilentAfter(std::unique_ptr<MemoryStream> s) : inner(std::move(s)) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
      // The script is played out first. After it the read passes to the silent stream, so the
      // waiting code sees no end of stream and only its timeout can end the wait.
      if (inner->read_pos < inner->incoming.size()) co_return co_await inner->read_some(into);
      co_return co_await silence.read_some(into);
    }
    asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
      co_return co_await inner->write_some(from);
    }
    std::unique_ptr<MemoryStream> inner;
    SilentStream silence;
  };
  MemoryStream *memory;
  std::optional<SecureChannel> channel;
};

class ControlExchangeTest : public ::testing::Test {
 protected:
  // With auto-advance the clock moves on by itself while a wait is pending, so the 12-second
  // window below can run out.
  ControlExchangeTest() { clock.set_auto_advance(true); }
  Result<TransferControl> wait(ScriptedPeer &peer) { return run_to_end(runtime, wait_for_peer_message(*peer.channel, clock)); }
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
};

TransferControl keep_alive() { return {roro::records::ControlKeepAlive{}}; }
TransferControl progress() { return {roro::records::ControlPreparationProgress{"Hashing"}}; }
TransferControl blocked(std::string text) { return {roro::records::ControlPreflightBlocked{std::move(text)}}; }
TransferControl auth(bool accepted, std::string message = "Trusted device") {
  return {roro::records::ControlAuth{accepted, std::move(message), 13}};
}

TEST_F(ControlExchangeTest, KeepAliveAndProgressRenewTheWindowAndAreNeverReturned) {
  ScriptedPeer peer({keep_alive(), progress(), keep_alive(), auth(true)});
  auto message = wait(peer);
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ(*message, auth(true));

  // The keep-alive is there to read at once, so the renewed window starts at the same clock
  // reading and the wait lasts exactly 12 seconds.
  ScriptedPeer quiet({keep_alive()}, true);
  const auto started = clock.now();
  auto timed_out = wait(quiet);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), kRetry + "Transfer connection timed out while waiting for the other device");
  EXPECT_EQ(clock.now() - started, std::chrono::seconds(12));
}

TEST_F(ControlExchangeTest, ABlockedPeerCarriesTheAttentionPrefixOnceAndNoRetryMarker) {
  const std::string prefix = "Pre-transfer checks need attention: ";
  // Three spellings of the same refusal give one result: the prefix is added to the first, not
  // doubled on the second, and the retry mark is taken off the third.
  for (const std::string &sent : {std::string("Disk full"), prefix + "Disk full", kRetry + prefix + "Disk full"}) {
    SCOPED_TRACE(sent);
    ScriptedPeer peer({keep_alive(), blocked(sent)});
    auto result = wait(peer);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), prefix + "Disk full");
  }
}

TEST_F(ControlExchangeTest, PayloadsThatAreNotControlMessages) {
  auto [ours, theirs] = transport_pair();
  auto stream = std::make_unique<MemoryStream>();
  // Encrypted properly, so decryption succeeds and the refusal comes from the missing J.
  // ScriptedPeer cannot build this, as it encodes control messages.
  Bytes data = {'D', 1, 2, 3};
  Bytes frame = *theirs.encrypt(data);
  auto prefix = length_prefix(static_cast<std::uint32_t>(frame.size()));
  stream->incoming.insert(stream->incoming.end(), prefix.begin(), prefix.end());
  stream->incoming.insert(stream->incoming.end(), frame.begin(), frame.end());
  SecureChannel channel(std::move(stream), std::move(ours));
  auto result = run_to_end(runtime, wait_for_peer_message(channel, clock));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Expected a transfer control message");
}

TEST_F(ControlExchangeTest, AControlMessageTooLongForOneNoiseMessageIsNotSent) {
  ScriptedPeer peer({});
  // A Noise message holds at most 65535 bytes, 16 of them the authentication tag, which leaves
  // 65519 for the text. The x's alone fill that, and the J and the JSON around them go past it.
  const TransferControl huge{roro::records::ControlPreflightBlocked{std::string(65519, 'x')}};
  auto sent = run_to_end(runtime, send_control_message(*peer.channel, clock, huge));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "input error");
  // Not even a length prefix may go out, or the peer would wait for a frame that never comes.
  EXPECT_TRUE(peer.memory->written.empty());
}

// ---- dialling ---------------------------------------------------------------------------------

class IntegrationTransferClient : public ::testing::Test {
 protected:
  IntegrationTransferClient()
      : sender(make_identity("sender-id", "Sender"), clock), receiver(make_identity("receiver-id", "Receiver"), clock) {
    // Gives accept_paired_session a paired record to find the sender by.
    receiver.peers = {paired_record(sender.identity)};
  }

  // The receiver authenticates the sender and answers with `reply`.
  Result<std::uint16_t> dial(TransferControl reply) {
    // Port 0 lets the system choose a free port, which is then written into the device's address.
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    device = paired_record(receiver.identity, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    device.display_name = "Study PC";
    // The lambda captures nothing: the closure is a temporary, gone after this statement, while
    // parameters are kept in the coroutine's frame. The acceptor and the receiver come by
    // reference, so both must outlive the coroutine.
    auto answering = runtime.spawn([](asio::ip::tcp::acceptor &acceptor, FakeSessionState &receiver,
                                      TransferControl reply) -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      TcpStream stream(std::move(socket));
      // The dialling side sends four bytes ahead of the handshake. They must be taken off the
      // stream before accept_paired_session reads from it.
      std::array<std::uint8_t, 4> magic{};
      (void)co_await read_exact(stream, magic, "eof");
      const PeerEndpoint peer{"127.0.0.1", 0};
      auto session = co_await accept_paired_session(stream, peer, receiver);
      if (!session) co_return;
      const std::string text = encode_control_message(reply);
      (void)co_await send_encrypted(stream, session->transport, roro::platform::as_bytes(text));
    }(acceptor, receiver, std::move(reply)));
    auto connection = run_to_end(runtime, open_transfer_connection(sender, device));
    // Joined before either return, because the coroutine uses the local acceptor.
    answering.wait();
    if (!connection) return std::move(connection).take_error();
    return connection->protocol_version;
  }

  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
  FakeSessionState sender;
  FakeSessionState receiver;
  roro::records::PairedDevice device;
};

TEST_F(IntegrationTransferClient, TheAddressIsRecordedOnlyOnceTheReceiverAccepts) {
  auto accepted = dial(auth(true));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(*accepted, 13);
  EXPECT_EQ(sender.recorded, (std::vector<std::pair<std::string, std::string>>{{"receiver-id", device.address}}));

  struct Case {
    const char *name;
    TransferControl reply;
    std::string expected;
  };
  // The refusal arrives with the retry mark and the attention prefix. Both are stripped, so only
  // the reason follows the fixed text.
  const std::vector<Case> cases = {
      {"not Auth", TransferControl{roro::records::ControlFinish{}},
       "The remote device returned an invalid authentication response"},
      {"refused", auth(false, kRetry + "Pre-transfer checks need attention: Blocked device"),
       "Remote device rejected the transfer: Blocked device"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // An address left over from the accepted dial would hide whether a refused one records
    // anything.
    sender.recorded.clear();
    auto result = dial(c.reply);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_TRUE(sender.recorded.empty());
  }
}

// A loopback listener whose accept queue is full: the kernel drops further SYNs, so a connect to
// it hangs like one to a host that does not answer, on any machine, with or without a route out.
class SilentListener {
 public:
  // The zeroed address asks bind for any free port, and getsockname reads back the one given. If a
  // step in the chain fails, port_ stays 0, which ready() reports.
  SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {  // fill the queue; these never get accepted
      // Non-blocking, because a connect that finds the queue full would hang here too. The sockets
      // stay open until the destructor so that the queue stays full.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
      fillers_.push_back(fd);
    }
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ready() const { return port_ != 0; }

 private:
  int listener_ = -1;
  unsigned port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(IntegrationTransferClient, AnAddressThatDoesNotAnswerFailsAfterFourSeconds) {
  SilentListener silent;
  // Without a port the address would end in :0, and the dial would not test a host that stays
  // silent.
  ASSERT_TRUE(silent.ready());
  clock.set_auto_advance(true);
  device = paired_record(receiver.identity, silent.address());  // the connect hangs
  device.display_name = "Study PC";
  const auto started = clock.now();
  auto result = run_to_end(runtime, open_transfer_connection(sender, device));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            kRetry + "Could not reach Study PC at " + silent.address() + ": connection timed out");
  EXPECT_EQ(clock.now() - started, std::chrono::seconds(4));

  clock.set_auto_advance(false);  // the refusal comes over real I/O, which auto-advance would outrun
  device.address = "127.0.0.1:1";  // nothing listens there
  auto refused = run_to_end(runtime, open_transfer_connection(sender, device));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kRetry + "Could not reach Study PC at 127.0.0.1:1: Connection refused (os error 111)");
}

}  // namespace
