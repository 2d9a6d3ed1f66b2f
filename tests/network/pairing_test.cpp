/*
 * Checks the pairing rules without a network: issuing the one open code, matching claims against
 * it, limiting attempts per address, and confirming or rejecting pending pairings. The tests call
 * the functions directly and then look into the shared pairing state behind its locks. Time comes
 * from a test clock through the sharing state or is passed in as seconds, so ten-minute limits are
 * crossed at once. A code can only be issued while sharing is on and a discovery session exists,
 * which the fixture arranges.
 */
#include "network/pairing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "discovery_host_fake.hpp"
#include "runtime/clock.hpp"

namespace roro::network {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::make_identity;
using testing::paired_with;

class PairingTest : public ::testing::Test {
 protected:
  PairingTest() {
    sharing.enable(60);
    **discovery.session_id.write() = "3fa0c9d1e2f3405a8b9c0d1e2f3a4b5c";
  }
  PairingContext context() { return {host, sharing, discovery, pairing}; }
  // Uses the sharing state's time, so entries created with it expire as the test clock is
  // advanced.
  std::int64_t now() const { return sharing.now(); }

  runtime::TestClock clock;
  safety::NetworkSharingState sharing{clock};
  DiscoveryParts discovery;
  PairingState pairing;
  FakeHost host;
};

TEST_F(PairingTest, IssuesASixDigitCodeForTenMinutesAndReplacesTheOpenOne) {
  auto first = issue_pairing_code(context());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(std::regex_match(first->code, std::regex("[0-9]{6}")));
  EXPECT_EQ(first->expires_at, now() + 600);
  EXPECT_EQ(first->display_name, "Own Laptop");
  // Made from the first six characters of the session id set in the fixture, "3fa0c9".
  EXPECT_EQ(first->pairing_hint, "3FA-0C9");

  std::optional<records::PairingCode> second;
  // Two random codes can be equal by chance, and then the first would rightly still be valid.
  // Repeating until they differ keeps the last check meaningful.
  do {
    auto issued = issue_pairing_code(context());
    ASSERT_TRUE(issued.ok());
    second = *issued;
  } while (second->code == first->code);
  auto open = **pairing.open_code.read();
  EXPECT_EQ(open, second);
  EXPECT_FALSE(pairing_code_is_valid(open, first->code, now()));
}

TEST_F(PairingTest, IssuingRefusesWithoutSharingIdentityOrDiscovery) {
  // Leaves one attempt behind as a marker. It survives refusals for sharing and identity, which
  // come before the attempts are cleared, and is gone after the refusal for discovery, which comes
  // later.
  ASSERT_TRUE(admit_pairing_attempt(pairing, "10.0.0.8", now()).ok());

  sharing.end(safety::kTurnedOff);
  EXPECT_EQ(issue_pairing_code(context()).error(), safety::kSharingOff);
  sharing.enable(60);

  host.identity_error = "Identity lock poisoned";
  EXPECT_EQ(issue_pairing_code(context()).error(), "Identity lock poisoned");
  host.identity_error.reset();
  EXPECT_EQ(pairing.attempts.lock().value()->size(), 1u);  // nothing touched so far

  discovery.session_id.write().value()->reset();
  EXPECT_EQ(issue_pairing_code(context()).error(), kDiscoveryStarting);
  EXPECT_TRUE(pairing.attempts.lock().value()->empty());  // emptied before discovery was asked
  EXPECT_FALSE(pairing.open_code.read().value()->has_value());
}

TEST(PairingCodeCheck, MatchesOnlyTheExactBytesUntilTheLastSecond) {
  records::PairingCode open{"012345", 1000, "A", "H"};
  struct Case {
    std::optional<records::PairingCode> open;
    std::string claim;
    std::int64_t now;
    bool valid;
  };
  // The expiry second itself still counts: with 1000 as expiry, 1000 passes and 1001 does not.
  // Codes are compared as text, so "12345" fails although it is the same number as "012345".
  for (const auto &c : {Case{open, "012345", 999, true}, Case{open, "012345", 1000, true},
                        Case{open, "012345", 1001, false}, Case{open, " 012345", 999, false},
                        Case{open, "012345 ", 999, false}, Case{open, "12345", 999, false},
                        Case{open, "0123456", 999, false}, Case{std::nullopt, "012345", 0, false}}) {
    SCOPED_TRACE("'" + c.claim + "' at " + std::to_string(c.now));
    EXPECT_EQ(pairing_code_is_valid(c.open, c.claim, c.now), c.valid);
  }
}

TEST_F(PairingTest, FiveAttemptsPerAddressAndWindow) {
  // The first attempt at t+1 opens a window of 600 seconds. Attempts at t+10 and t+599 exceed the
  // five and are refused; at t+601 the window is over and a new one starts.
  auto t = now();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(*admit_pairing_attempt(pairing, "10.0.0.8", t + i)) << i;
  EXPECT_FALSE(*admit_pairing_attempt(pairing, "10.0.0.8", t + 10));
  EXPECT_FALSE(*admit_pairing_attempt(pairing, "10.0.0.8", t + 599));
  EXPECT_TRUE(*admit_pairing_attempt(pairing, "fe80::1", t + 599));  // other addresses count apart

  // The window started with the first admitted attempt; refusals did not extend it.
  EXPECT_TRUE(*admit_pairing_attempt(pairing, "10.0.0.8", t + 601));
  // A count of 1 shows that a new window was opened and the old count was not carried on.
  EXPECT_EQ(pairing.attempts.lock().value()->at("10.0.0.8").attempt_count, 1);

  // Brings the new window from one attempt to five, so the next one is refused.
  for (int i = 0; i < 4; ++i) (void)admit_pairing_attempt(pairing, "10.0.0.8", t + 602);
  EXPECT_FALSE(*admit_pairing_attempt(pairing, "10.0.0.8", t + 603));
  ASSERT_TRUE(issue_pairing_code(context()).ok());  // a fresh code forgets every window
  EXPECT_TRUE(*admit_pairing_attempt(pairing, "10.0.0.8", t + 604));
}

TEST_F(PairingTest, AFullTableMakesRoomByDroppingTheWindowThatEndsFirst) {
  auto t = now();
  // Address 77 starts its window at t+299 and the others at t+300, so its window ends first. At
  // t+301 all 256 are still running, so room cannot come from expired entries.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(*admit_pairing_attempt(pairing, "10.1.0." + std::to_string(i), t + 300 - (i == 77)));
  EXPECT_TRUE(*admit_pairing_attempt(pairing, "10.2.0.1", t + 301));
  auto table = pairing.attempts.lock();
  EXPECT_EQ((*table)->size(), 256u);
  EXPECT_FALSE((*table)->contains("10.1.0.77"));
  EXPECT_TRUE((*table)->contains("10.2.0.1"));
}

TEST_F(PairingTest, ConfirmationStoresTheDeviceOnceAndOnlyWithTheSameCode) {
  auto peer = paired_with(make_identity("peer", "Peer"));
  auto id = *create_pending_pairing(pairing, peer, "AB12-CD34-EF56-7890", now());
  // The form of a random UUID: the third group starts with the version 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // Differs only in the last digit. A mismatch removes the pending pairing, so nobody can try
  // codes one by one against the same id.
  auto wrong = confirm_pending_pairing(context(), id, "AB12-CD34-EF56-7891");
  EXPECT_EQ(wrong.error(), kVerificationChanged);
  auto again = confirm_pending_pairing(context(), id, "AB12-CD34-EF56-7890");
  EXPECT_EQ(again.error(), kConfirmationExpired);  // the wrong attempt used it up
  EXPECT_TRUE(host.devices.empty());

  // Needs a new pending pairing because the failed confirmation consumed the first.
  id = *create_pending_pairing(pairing, peer, "AB12-CD34-EF56-7890", now());
  auto confirmed = confirm_pending_pairing(context(), id, "AB12-CD34-EF56-7890");
  ASSERT_TRUE(confirmed.ok());
  EXPECT_EQ(*confirmed, peer);
  EXPECT_EQ(host.devices, std::vector<records::PairedDevice>{peer});
  EXPECT_EQ(confirm_pending_pairing(context(), id, "AB12-CD34-EF56-7890").error(), kConfirmationExpired);
}

TEST_F(PairingTest, ConfirmationWorksInTheLastSecondAndPassesOnStorageRefusals) {
  auto peer = paired_with(make_identity("peer", "Peer"));
  // Two entries from the same second, since each confirmation uses one up: the first is confirmed
  // after exactly 600 seconds, the second a second later, when it has expired.
  auto on_time = *create_pending_pairing(pairing, peer, "S", now());
  auto late = *create_pending_pairing(pairing, peer, "S", now());
  clock.advance(600s);
  EXPECT_TRUE(confirm_pending_pairing(context(), on_time, "S").ok());
  clock.advance(1s);
  EXPECT_EQ(confirm_pending_pairing(context(), late, "S").error(), kConfirmationExpired);

  host.store_error = "Pairing stopped: device ID peer is already pinned to a different cryptographic identity. "
                     "Forget the existing device explicitly before pairing a replacement.";
  auto refused = *create_pending_pairing(pairing, peer, "S", now());
  EXPECT_EQ(confirm_pending_pairing(context(), refused, "S").error(), *host.store_error);
  // The entry is consumed even though storing failed, so another try needs a new pairing.
  EXPECT_TRUE(pairing.pending.read().value()->empty());
}

TEST_F(PairingTest, CreatingPurgesExpiredPendingPairingsAndRejectingAlwaysSucceeds) {
  auto peer = paired_with(make_identity("peer", "Peer"));
  auto old_id = *create_pending_pairing(pairing, peer, "S", now());
  // One second past the lifetime of 600, so the next creation drops the old entry.
  clock.advance(601s);
  auto new_id = *create_pending_pairing(pairing, peer, "S", now());
  {
    // Holds the read lock, so the block must end before the rejections below change the same
    // table.
    auto pending = pairing.pending.read().value();
    EXPECT_FALSE(pending->contains(old_id));
    EXPECT_TRUE(pending->contains(new_id));
  }
  EXPECT_TRUE(reject_pending_pairing(pairing, new_id).ok());
  // An unknown id is no error, so rejecting twice or after expiry is harmless.
  EXPECT_TRUE(reject_pending_pairing(pairing, "never-issued").ok());
  EXPECT_TRUE(pairing.pending.read().value()->empty());
}

TEST(VerificationCode, FourGroupsOfUpperCaseHexFromTheHandshakeHash) {
  platform::Digest hash{};
  auto code = pairing_verification_code(hash);
  ASSERT_TRUE(code.ok());
  EXPECT_TRUE(std::regex_match(*code, std::regex("[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}"))) << *code;
  EXPECT_EQ(pairing_verification_code(hash).value(), *code);
  // Changes only the last of the 32 bytes, which shows that the end of the hash enters the code
  // too.
  hash[31] = 1;
  EXPECT_NE(pairing_verification_code(hash).value(), *code);

  // The label is hashed ahead of the handshake hash.
  platform::Sha256 expected;
  expected.update(platform::ByteView(reinterpret_cast<const std::uint8_t *>(kVerificationLabel.data()), 30));
  expected.update(platform::ByteView(hash));
  auto digest = expected.finish().value();
  // Eight bytes of the digest give 16 hex digits, enough for the four groups of four.
  std::string hex = platform::to_hex(platform::ByteView(digest.data(), 8));
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values
  // other than EOF.
  for (auto &c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*pairing_verification_code(hash),
            hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4));
}

TEST(PairingHint, UpperCasesAndSplitsTheFirstSixCharacters) {
  EXPECT_EQ(pairing_hint("3fa0c9d1e2f3405a8b9c0d1e2f3a4b5c"), "3FA-0C9");
  // With only three characters there is no second half, and no hyphen is added.
  EXPECT_EQ(pairing_hint("abc"), "ABC");
}

}  // namespace
}  // namespace roro::network
