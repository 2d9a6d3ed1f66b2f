/*
 * Drives the incoming-connection dispatcher with scripted streams on a virtual clock and checks
 * which service gets a connection, how long it may run, and which error comes back when it is
 * turned away. Each test registers services in the fixture's channel table, dispatches a stream
 * whose first four bytes pick the channel, and looks at the returned status. A scripted service
 * records what it could still read, or hangs until its limit ends it. The pairing channel first
 * asks a fake admission object whose answers the tests set.
 */
#include <gtest/gtest.h>

#include "network/dispatcher.hpp"
#include "runtime/time.hpp"
#include "sessions/frames.hpp"
#include "sessions/memory_stream.hpp"
#include "sessions/task_helpers.hpp"

namespace {

using namespace roro::network;
using roro::Result;
using roro::Status;
using roro::sessions::ByteStream;
using roro::sessions::Bytes;
using roro::sessions::PeerEndpoint;
using roro::sessions::testing::MemoryStream;
using roro::sessions::testing::run_to_end;
using roro::sessions::testing::SilentStream;

const PeerEndpoint kPeer{"192.168.1.20", 50123};

// The whole input is there from the start and then ends, so a text shorter than four bytes gives
// an end-of-file error, not a header timeout.
std::unique_ptr<ByteStream> sending(std::string_view text) {
  auto stream = std::make_unique<MemoryStream>();
  stream->incoming.assign(text.begin(), text.end());
  return stream;
}

// A service that reads what follows the magic and reports it, or never ends.
struct ScriptedService {
  std::vector<std::string> seen;
  bool hang = false;
  // Nothing in this file notifies it, so a hanging service can only be ended from outside, by the
  // dispatcher's limit.
  roro::runtime::Notify never;

  // The returned callable keeps a pointer to this object, so the object must stay alive and in
  // place while connections are served.
  ChannelService service() {
    return [this](std::unique_ptr<ByteStream> stream, PeerEndpoint) -> asio::awaitable<Status> {
      if (hang) co_await never.notified();
      std::string rest(64, '\0');
      auto got = co_await stream->read_some({reinterpret_cast<std::uint8_t *>(rest.data()), rest.size()});
      // Cuts off the unused part of the 64-byte buffer; otherwise the recorded text would carry
      // trailing zero bytes and not equal "payload".
      rest.resize(*got);
      seen.push_back(rest);
      co_return Status{};
    };
  }
};

struct FakeAdmission final : PairingAdmission {
  // Has three states: an error, no open code, or the second at which the code expires. The default
  // is no open code, so a test that wants pairing served must set one.
  Result<std::optional<std::int64_t>> expiry = std::optional<std::int64_t>();
  std::int64_t now = 1000;
  Result<bool> verdict = true;
  // Tells a refusal made before admission was consulted from one that admission itself gave.
  std::vector<std::string> asked;
  Result<std::optional<std::int64_t>> open_code_expiry() override { return expiry; }
  std::int64_t unix_now() override { return now; }
  Result<bool> admit_pairing_attempt(std::string_view ip) override {
    asked.emplace_back(ip);
    return verdict;
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Lets virtual time move on by itself, so limits of up to 30 seconds are reached without real
  // waiting.
  DispatcherTest() { clock.set_auto_advance(true); }
  Status dispatch(std::unique_ptr<ByteStream> stream) {
    return run_to_end(runtime, dispatch_incoming_connection(std::move(stream), kPeer, table));
  }
  // Declared first because the runtime and the table are built on it; members are constructed in
  // this order and destroyed in reverse.
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
  ChannelTable table{clock};
  ScriptedService schedules, destinations, pairing;
  FakeAdmission admission;
};

TEST_F(DispatcherTest, TheMagicChoosesTheServiceAndNothingAfterItIsRead) {
  table.serve_schedules(schedules.service());
  table.serve_destinations(destinations.service());
  ASSERT_TRUE(dispatch(sending("KCS1payload")).ok());
  ASSERT_TRUE(dispatch(sending("KCD1other")).ok());
  // Four bytes of "KCS1payload" are the magic, and the service finds all seven others still in the
  // stream.
  EXPECT_EQ(schedules.seen, std::vector<std::string>{"payload"});
  EXPECT_EQ(destinations.seen, std::vector<std::string>{"other"});
}

TEST_F(DispatcherTest, HeadersThatNameNoServiceAreRefusedWithoutAnswer) {
  table.serve_schedules(schedules.service());
  struct Case {
    const char *name;
    std::unique_ptr<ByteStream> stream;
    std::string expected;
  };
  // Filled with push_back because the streams are move-only and an initializer list would have to
  // copy them. The loop below takes the cases by non-const reference for the same reason.
  std::vector<Case> cases;
  cases.push_back({"silence", std::make_unique<SilentStream>(), "Connection header timed out"});
  cases.push_back({"three bytes and close", sending("KCS"), "unexpected end of file"});
  cases.push_back({"lower case", sending("kcs1"), "Unsupported Rorozavari protocol"});
  cases.push_back({"another digit", sending("KCS2"), "Unsupported Rorozavari protocol"});
  cases.push_back({"garbage", sending("GET / HTTP/1.1"), "Unsupported Rorozavari protocol"});
  // Channels whose services do not exist yet are refused like unknown ones.
  cases.push_back({"no destination service", sending("KCD1"), "Unsupported Rorozavari protocol"});
  cases.push_back({"no pairing service", sending("KCP2"), "Unsupported Rorozavari protocol"});
  cases.push_back({"no transfer service", sending("KCT1"), "Unsupported Rorozavari protocol"});
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = clock.now();
    auto result = dispatch(std::move(c.stream));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    // Only the silent stream has to use up the header limit. The comparison can be exact because
    // the clock is virtual.
    if (c.expected == "Connection header timed out") {
      EXPECT_EQ(clock.now() - started, std::chrono::seconds(3));
    }
  }
  EXPECT_TRUE(schedules.seen.empty());
}

TEST_F(DispatcherTest, EachServiceRunsUnderItsOwnLimit) {
  schedules.hang = destinations.hang = pairing.hang = true;
  // Lies after the fake's current second of 1000, and the verdict defaults to true, so pairing
  // gets past admission and reaches the hanging service.
  admission.expiry = std::optional<std::int64_t>(2000);
  table.serve_schedules(schedules.service());
  table.serve_destinations(destinations.service());
  table.serve_pairing(admission, pairing.service());
  struct Case {
    const char *magic;
    int seconds;
    const char *expected;
  };
  for (const Case &c : {Case{"KCS1", 12, "Schedule connection timed out"}, Case{"KCD1", 30, "Destination request timed out"},
                        Case{"KCP2", 10, "Pairing timed out"}}) {
    SCOPED_TRACE(c.magic);
    const auto started = clock.now();
    auto result = dispatch(sending(c.magic));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    // The magic is available at once, so waiting for the header adds nothing and the elapsed time
    // is the service's limit alone.
    EXPECT_EQ(clock.now() - started, std::chrono::seconds(c.seconds));
  }
}

TEST_F(DispatcherTest, PairingNeedsAnOpenCodeAndAdmission) {
  table.serve_pairing(admission, pairing.service());
  struct Case {
    const char *name;
    Result<std::optional<std::int64_t>> expiry;
    Result<bool> verdict;
    bool consulted;
    std::string expected;  // empty: served
  };
  using Expiry = std::optional<std::int64_t>;
  // The fake's time is 1000: an expiry of 1000 is already too late, while 1001 still counts as
  // open. The first three cases end at the expiry question, before an attempt is charged to the
  // address. A refused attempt gets the same text as a missing code.
  const std::vector<Case> cases = {
      {"no code", Expiry(), true, false, "Create a fresh pairing code to accept pairing attempts"},
      {"expires this second", Expiry(1000), true, false, "Create a fresh pairing code to accept pairing attempts"},
      {"poisoned", roro::fail("Pairing lock poisoned"), true, false, "Pairing lock poisoned"},
      {"refused", Expiry(1001), false, true, "Create a fresh pairing code to accept pairing attempts"},
      {"admission fails", Expiry(1001), roro::fail("Pairing attempt lock poisoned"), true,
       "Pairing attempt lock poisoned"},
      {"admitted", Expiry(1001), true, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    admission.expiry = c.expiry;
    admission.verdict = c.verdict;
    // The fixture is shared by all cases, so the records of the previous one must go before the
    // next dispatch.
    admission.asked.clear();
    pairing.seen.clear();
    auto result = dispatch(sending("KCP2claim"));
    EXPECT_EQ(result.ok() ? std::string() : result.error(), c.expected);
    // Admission is asked with the bare IP, without the peer's port, so new connections from one
    // host count together.
    EXPECT_EQ(admission.asked, c.consulted ? std::vector<std::string>{"192.168.1.20"} : std::vector<std::string>{});
    EXPECT_EQ(pairing.seen.size(), c.expected.empty() ? 1u : 0u);
  }
}

}  // namespace
