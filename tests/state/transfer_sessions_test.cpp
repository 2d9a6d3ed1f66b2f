/*
 * Checks how the registry of transfer sessions admits, stops and forgets sessions. Registering a
 * peer and job pair gives a handle, and the pair stays taken for as long as that handle lives.
 * Disabling a peer raises a flag that the session's holder can read, without ending the session
 * itself. Dead entries are cleared during a later registration, and a poisoned lock comes back as
 * an error.
 */
#include <gtest/gtest.h>

#include "state/transfer_sessions.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace {

// Compared in full, including the marker in front of the sentence, so a change to either part
// fails the test.
const std::string kRetryableRefusal =
    "__DIRIRODEVUVORO_RETRYABLE__:This transfer is finishing its previous connection. Saved progress is "
    "kept; retry shortly.";

TEST(TransferSessions, LiveDuplicateIsRefusedAsRetryableUntilItsHandleGoes) {
  TransferSessionRegistry registry;
  auto first = registry.register_session("peer-a", "job-1");
  ASSERT_TRUE(first.ok());
  auto duplicate = registry.register_session("peer-a", "job-1");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), kRetryableRefusal);

  ASSERT_TRUE(registry.disable_peer_connections("peer-a").ok());
  EXPECT_TRUE((*first)->connection_disabled->load());
  // Kept apart from the handle, so the old flag can still be read after the session is dropped.
  auto flag_of_first = (*first)->connection_disabled;
  // Dropping the handle frees the pair; with it alive, the next registration would be refused like
  // the duplicate.
  first->reset();
  auto again = registry.register_session("peer-a", "job-1");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE((*again)->connection_disabled->load()) << "a new session starts with a fresh flag";
  EXPECT_TRUE(flag_of_first->load()) << "a raised flag stays raised for its holder";
}

TEST(TransferSessions, DisablingAPeerRaisesExactlyItsLiveSessions) {
  TransferSessionRegistry registry;
  auto outgoing = registry.register_session("peer-a", "job-1");
  auto incoming = registry.register_session("peer-a", "incoming-job-1");
  auto other_peer = registry.register_session("peer-b", "job-1");
  // "peer-a2" begins with "peer-a", so matching peers by bare prefix would wrongly raise this one
  // too.
  auto prefix_peer = registry.register_session("peer-a2", "job-1");
  ASSERT_TRUE(outgoing.ok() && incoming.ok() && other_peer.ok() && prefix_peer.ok());

  ASSERT_TRUE(registry.disable_peer_connections("peer-a").ok());
  EXPECT_TRUE((*outgoing)->connection_disabled->load());
  EXPECT_TRUE((*incoming)->connection_disabled->load());
  EXPECT_FALSE((*other_peer)->connection_disabled->load());
  EXPECT_FALSE((*prefix_peer)->connection_disabled->load());
  EXPECT_TRUE(registry.disable_peer_connections("nobody").ok());
}

TEST(TransferSessions, RegistrationSweepsEveryDeadEntry) {
  TransferSessionRegistry registry;
  { auto dropped = registry.register_session("peer-a", "job-1"); }
  { auto dropped = registry.register_session("peer-b", "job-2"); }
  // Both handles above died with their blocks. This registration uses a third pair, so it has to
  // clear entries other than its own: one is left, not three.
  auto live = registry.register_session("peer-c", "job-3");
  ASSERT_TRUE(live.ok());
  auto sessions = registry.sessions().read();
  ASSERT_TRUE(sessions.ok());
  EXPECT_EQ((*sessions)->size(), 1u);
}

TEST(TransferSessions, PoisonedLockIsReportedByBothCalls) {
  TransferSessionRegistry registry;
  poison(registry.sessions());
  EXPECT_EQ(registry.register_session("peer-a", "job-1").error(), "Session lock poisoned");
  EXPECT_EQ(registry.disable_peer_connections("peer-a").error(), "Session lock poisoned");
}

}  // namespace
}  // namespace state_test
