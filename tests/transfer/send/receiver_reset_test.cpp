// A receiver that refuses while a file's data is still arriving says why and resets the connection. Over real
// sockets on loopback (in-memory streams cannot reset), the sender's next write meets the reset, and the sentence the
// receiver sent just before is read after it.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "sessions/loopback.hpp"
#include "sessions/memory_stream.hpp"
#include "transfer/send_fixture.hpp"

namespace receiver_reset_test {

using namespace send_fixture;

const std::string kStorageSentence =
    "Pre-transfer checks need attention: The receiving device could not write the received data: No space left on "
    "device (os error 28). Free space or fix write access to the receive folder, then retry.";

class IntegrationSenderAfterReset : public SendFixture {
 public:
  IntegrationSenderAfterReset() : SendFixture(/*real_time=*/true) {
    // Far more than the two ends' socket buffers hold: the sender is still writing when the reset comes.
    write_file(photos / "big.bin", patterned(kBigFile));
    row.total_bytes += kBigFile;
    row.file_count = 3;
  }

  // A new connection on loopback, a new receiver at its far end, and a new state and job for the send.
  void fresh_ends() {
    auto loop = runtime::testing::run(runtime, sessions::testing::loopback_pair());
    receiver_socket_ = &static_cast<sessions::TcpStream &>(*loop.server).socket();
    auto [initiator, responder] = sessions::testing::transport_pair();
    pair.sender.emplace(std::move(loop.client), std::move(initiator));
    pair.receiver.emplace(std::move(loop.server), std::move(responder));
    receiver = ScriptedReceiver(clock);
    shared.reset();
    control = state::new_job_control();
  }

  // Once what the receiver wrote has reached the sender (acknowledged by its end), the receiver's end closes without
  // lingering: the kernel answers the sender's next segment with a reset.
  ReceiverStep reset_connection() {
    return act([this] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int unacknowledged = 0;
      while (::ioctl(receiver_socket_->native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(unacknowledged, 0) << "the receiver's last words reached the sender";
      receiver_socket_->set_option(asio::socket_base::linger(true, 0));
      asio::error_code ignored;
      receiver_socket_->close(ignored);
    });
  }

  static constexpr std::uint64_t kBigFile = 48ull << 20;
  asio::ip::tcp::socket *receiver_socket_ = nullptr;
};

TEST_F(IntegrationSenderAfterReset, TheReceiversLastSentenceReplacesTheReset) {
  struct Case {
    std::string name;
    bool says_why;
  };
  for (const Case &c : {Case{"refused with a sentence", true}, Case{"reset without a word", false}}) {
    SCOPED_TRACE(c.name);
    fresh_ends();
    // The receiver takes the big file's announcement, lets the data come, then leaves.
    Answer leaves = entry_ready(0, false);
    if (c.says_why) leaves = leaves + blocked(kStorageSentence);
    receiver.on_inspect("Photos/big.bin", leaves + Answer{reset_connection()});

    auto result = run_job();
    ASSERT_FALSE(result.ok());
    if (c.says_why) {
      EXPECT_EQ(result.error(), kStorageSentence) << "the receiver's words, once, and the row blocks on the prefix";
    } else {
      // Without the sentence the connection's own failure stands: the write did meet the reset.
      EXPECT_FALSE(result.error().starts_with(kAttention)) << result.error();
      EXPECT_TRUE(result.error().ends_with("(os error 104)") || result.error().ends_with("(os error 32)"))
          << result.error();
    }
    const auto ledger_lines = ledger();
    ASSERT_FALSE(ledger_lines.empty());
    const auto *trailer = std::get_if<records::LedgerTrailer>(&ledger_lines.back().value);
    ASSERT_NE(trailer, nullptr);
    EXPECT_EQ(trailer->outcome, records::kOutcomeFailed);
  }
}

}  // namespace receiver_reset_test
