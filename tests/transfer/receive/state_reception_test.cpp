/*
 * Checks that KestrelTransferReception answers from the shared state: which incoming jobs were
 * cancelled, and whether a transfer session may be registered. The fixture builds a real state
 * object with one recorded cancellation, and the test queries it through KestrelSessionState,
 * first in working order and then with its lock poisoned.
 */
#include <gtest/gtest.h>

#include <memory>

#include "runtime/clock.hpp"
#include "sessions/fake_session_state.hpp"
#include "state/persisted_state.hpp"
#include "state/state_fixture.hpp"
#include "support/recording_events.hpp"
#include "support/stored_identity.hpp"
#include "transfer/receive/state_reception.hpp"

namespace {

using namespace roro::transfer;
using roro::network::KestrelSessionState;
using roro::sessions::testing::make_identity;
using roro::sessions::testing::paired_record;

// The real shared state, with its state file in a throw-away folder: one paired device with one
// recorded cancellation.
class IntegrationStateReception : public ::testing::Test {
 protected:
  // The document is filled in before it is moved into the state, so the tests start from these
  // records without going through the state's own operations.
  IntegrationStateReception() {
    auto me = make_identity("me", "Desk");
    roro::state::DeviceIdentity identity = roro_test::stored_identity(me);

    auto document = roro::state::default_persisted_state();
    document.device_id = "me";
    document.peers = {paired_record(make_identity("laptop", "Laptop"), "192.168.1.5:4000")};
    document.incoming_cancellations.insert({"laptop", "incoming-1"});
    shared = std::make_shared<roro::state::KestrelState>(folder.path() / "state.json", roro::state::StateServices{},
                                                         roro::state::LoadedIdentity{identity, std::nullopt},
                                                         std::move(document));
  }

  // Declared first and so destroyed last: the folder with state.json outlives the fixture's own
  // hold on the state.
  state_test::TempFolder folder;
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 1, 1};
  roro_test::RecordingEvents events;
  std::shared_ptr<roro::state::KestrelState> shared;
};

TEST_F(IntegrationStateReception, CancellationsAreReadUnderTheStateLock) {
  KestrelSessionState access(shared, clock);
  // The incoming job is not run here: no hooks are wired.
  KestrelTransferReception reception(access, IncomingHandlerContext{*shared, events, runtime, {}});
  EXPECT_TRUE(*reception.transfer_cancelled("laptop", "incoming-1"));
  // A cancellation counts for the exact pair of device and job, so another job of the same device
  // is not cancelled.
  EXPECT_FALSE(*reception.transfer_cancelled("laptop", "incoming-2"));
  auto first = reception.register_transfer_session("laptop", "incoming-2");
  // The first registration is still held when the same pair is tried again, and the second must be
  // refused.
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(reception.register_transfer_session("laptop", "incoming-2").ok());

  // Comes last because the lock stays unusable. The query must then report an error, not answer
  // "not cancelled".
  state_test::poison(shared->persisted);
  auto poisoned = reception.transfer_cancelled("laptop", "incoming-1");
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "State lock poisoned");
}

}  // namespace
