/*
 * Drives read_rename_details with scripted control messages sent over a loopback pair of secure
 * channels. The fixture's read() sends a whole script from one end and then reads from the other,
 * returning either the collected renames or the error text. A table of cases supplies the
 * announced count, the script and the expected answer, covering accepted batches, count limits and
 * messages that end the exchange.
 */
#include "transfer/receive/rename_details.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/harness.hpp"
#include "sessions/loopback.hpp"
#include "sessions/memory_stream.hpp"
#include "transfer/protocol/transfer_connection.hpp"

namespace roro::transfer {
namespace rename_details_test {

using records::ControlRenameEntries;
using records::DestinationRename;
using records::TransferControl;

// Pairs an original name with its destination, such as "a:0" with "a_0". Numbering restarts at 0
// on each call, so separate batches repeat the same names.
std::vector<DestinationRename> renames(std::size_t count) {
  std::vector<DestinationRename> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({"a:" + std::to_string(i), "a_" + std::to_string(i)});
  return out;
}

TransferControl batch(std::size_t count, bool done) {
  return TransferControl{ControlRenameEntries{renames(count), done}};
}

class IntegrationRenameDetails : public ::testing::Test {
 protected:
  // What read_rename_details answers for `announced` while the peer sends `script`.
  Result<std::vector<DestinationRename>> read(std::uint64_t announced, const std::vector<TransferControl> &script) {
    auto transports = sessions::testing::transport_pair();
    // The coroutine reads its captures through the lambda object, so that object must outlive it.
    // It does here, because run hands back the result within the same full expression.
    return runtime::testing::run(runtime, [&]() -> asio::awaitable<Result<std::vector<DestinationRename>>> {
      auto pair = co_await sessions::testing::loopback_pair();
      sessions::SecureChannel sending(std::move(pair.client), std::move(transports.first));
      sessions::SecureChannel receiving(std::move(pair.server), std::move(transports.second));
      // The whole script goes out before reading starts, in a single coroutine. Keep scripts
      // small, since the read call cannot help empty the connection while they are being sent.
      for (const TransferControl &message : script) {
        Status sent = co_await send_control_message(sending, clock, message);
        // The added prefix keeps a broken send from being mistaken for one of the expected reader
        // errors.
        if (!sent) co_return fail("script not sent: " + sent.error());
      }
      co_return co_await read_rename_details(receiving, clock, announced);
    }());
  }

  runtime::TestClock clock;
  runtime::Runtime runtime{clock, 3, 1};
};

// The byte budget is RenameIntake's own (list_intake_test.cpp): a frame cannot carry enough text
// to reach it in one message.
TEST_F(IntegrationRenameDetails, LimitsAndMessages) {
  const std::string exceed = "Destination-safe rename details exceed the announced protocol limits";
  struct Case {
    const char *name;
    std::uint64_t announced;
    std::vector<TransferControl> script;
    std::string error;  // "" when the list arrives
    std::size_t received = 0;
  };
  // Each refusal isolates one rule. 2 + 2 = 4 passes the announced 3, while a final batch of 2
  // falls short of it. The 257-entry batch stays under its announced 300, so only the size of a
  // single batch, where 256 still passes, can refuse it. The last case has an empty script, so its
  // error must come from the announced count alone.
  const std::vector<Case> cases = {
      {"none announced, one empty batch", 0, {batch(0, true)}, "", 0},
      {"two batches", 3, {batch(2, false), batch(1, true)}, "", 3},
      {"keep-alive between batches", 3, {batch(2, false), TransferControl{records::ControlKeepAlive{}}, batch(1, true)},
       "", 3},
      {"a whole batch", 256, {batch(256, true)}, "", 256},
      {"more than announced", 3, {batch(2, false), batch(2, true)}, exceed},
      {"fewer than announced", 3, {batch(2, true)}, "Destination-safe rename count does not match the announced total"},
      {"an oversized batch", 300, {batch(257, true)},
       "Pre-transfer checks need attention: A destination-safe rename batch exceeded the protocol limit. Saved "
       "progress is safe. If this repeats, update both devices to the same latest version before retrying."},
      {"the sender cancels", 3, {batch(1, false), TransferControl{records::ControlCancel{}}}, "Transfer cancelled by sender"},
      {"another message", 3, {TransferControl{records::ControlFinish{}}}, "Expected destination-safe rename details"},
      {"count above the limit, nothing read", 1'000'001, {}, "Destination-safe rename count exceeds the protocol limit"},
  };
  for (const Case &c : cases) {
    auto got = read(c.announced, c.script);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got->size(), c.received) << c.name;
      if (c.received == 3) {
        // With batches of 2 and 1 the destinations arrive as a_0, a_1, a_0. Had the batches been
        // swapped, index 1 would hold a_0.
        EXPECT_EQ((*got)[1].destination, "a_1") << c.name << ": batches in order";
      }
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

}  // namespace rename_details_test
}  // namespace roro::transfer
