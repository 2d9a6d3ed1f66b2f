/*
 * Checks the rules for the opening of a transfer, where sender and receiver may speak different
 * protocol versions. The sender reads the receiver's version from its authentication answer, plans
 * an offer for that version and then reads the decision. A plan holds the start message, any
 * rename batches and whether to wait for approval; if the version cannot carry the offer, there is
 * an error in its place. The receiver's side checks the offer and the sender's version.
 */
#include "transfer/protocol/offer_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/protocol/transfer_codec.hpp"

namespace roro::transfer {
namespace {

using records::ControlAuth;
using records::ControlIncomingApproval;
using records::DestinationRename;
using records::TransferControl;
using records::TransferStart;

// The schedule ID equals the job ID, as an offer that has one must satisfy; the last test changes
// or removes it.
const TransferStart kOffer{.job_id = "job-1", .source_name = "Photos", .total_files = 3,
                           .total_bytes = 300, .schedule_id = "job-1"};
const std::vector<DestinationRename> kRenames = {{"a:b", "a_b"}, {"c?", "c_"}};

TransferStart with_destination(std::optional<std::string> id, std::optional<std::string> path) {
  TransferStart offer = kOffer;
  offer.destination_id = std::move(id);
  offer.destination_path = std::move(path);
  return offer;
}

// The reference points into the plan, so the plan has to outlive it. A plan whose message is of
// another type would throw here.
const TransferStart& start_of(const OfferPlan& plan) { return std::get<TransferStart>(plan.start.value); }

TEST(OfferRules, FirstConnectionNeedsTheCurrentVersion) {
  EXPECT_EQ(check_first_connection_version(12).error(),
            "Pre-transfer checks need attention: Update Rorozavari on both devices for "
            "content-verified recovery and file conflict review.");
  // Version 0 is refused with the same text as any other old version.
  EXPECT_EQ(check_first_connection_version(0).error(), check_first_connection_version(12).error());
  EXPECT_TRUE(check_first_connection_version(13).ok());
  // The version is a minimum, so a newer peer is taken as well.
  EXPECT_TRUE(check_first_connection_version(14).ok());
}

TEST(OfferRules, DestinationGatesByVersion) {
  const std::string approved =
      "Pre-transfer checks need attention: Update Rorozavari on the receiving device before using "
      "an approved destination.";
  const std::string subfolder =
      "Pre-transfer checks need attention: Update Rorozavari on the receiving device before "
      "choosing an approved subfolder.";
  struct Case {
    std::uint16_t version;
    std::optional<std::string> id;
    std::optional<std::string> path;
    std::string error;  // "" when the offer goes out
  };
  // A destination other than "default" needs version 9, and a subfolder needs version 10 even
  // under "default". An empty path counts as no subfolder, which is why version 9 takes "d-1" with
  // "" but not with "2024".
  const Case cases[] = {
      {8, "d-1", std::nullopt, approved},
      {8, "d-1", "2024", approved},  // the destination row is checked first
      {8, "default", std::nullopt, ""},
      {8, std::nullopt, std::nullopt, ""},
      {9, "d-1", std::nullopt, ""},
      {9, "d-1", "2024", subfolder},
      {9, "default", "2024", subfolder},
      {9, "d-1", "", ""},
      {10, "d-1", "2024", ""},
  };
  for (const auto& c : cases) {
    auto plan = plan_offer(with_destination(c.id, c.path), {}, c.version);
    EXPECT_EQ(plan.ok() ? "" : plan.error(), c.error) << "version " << c.version;
  }
}

TEST(OfferRules, HowTheRenamesTravelByVersion) {
  struct Case {
    std::uint16_t version;
    bool inline_renames;
    bool await_approval;
  };
  // Version 10 gets the renames inside the start message, 11 gets them in batches, and from 12 the
  // sender also waits for approval.
  const Case cases[] = {{10, true, false}, {11, false, false}, {12, false, true}, {13, false, true}};
  for (const auto& c : cases) {
    auto plan = plan_offer(kOffer, kRenames, c.version);
    ASSERT_TRUE(plan.ok()) << plan.error();
    const TransferStart& start = start_of(*plan);
    // The offer states the sender's own version, whichever version the receiver has.
    EXPECT_EQ(start.protocol_version, kProtocolVersion);
    EXPECT_EQ(start.rename_count, 2u) << "the whole list's length, wherever it travels";
    EXPECT_EQ(plan->await_approval, c.await_approval) << "version " << c.version;
    if (c.inline_renames) {
      EXPECT_EQ(start.renames, kRenames);
      EXPECT_TRUE(plan->rename_batches.empty());
    } else {
      EXPECT_TRUE(start.renames.empty());
      EXPECT_EQ(plan->rename_batches, (std::vector<records::ControlRenameEntries>{{kRenames, true}}));
    }
  }
  auto none = plan_offer(kOffer, {}, 13);
  ASSERT_TRUE(none.ok());
  // With nothing to rename, a batch marked done is still planned, since a receiver of this version
  // expects the list to be closed.
  EXPECT_EQ(none->rename_batches, (std::vector<records::ControlRenameEntries>{{{}, true}}));
}

// Renames that make the inline offer's control frame exactly `bytes` long.
std::vector<DestinationRename> renames_for_inline_frame(std::size_t bytes) {
  std::vector<DestinationRename> renames(100, {"folder/name?", "folder/name_"});
  // This last rename starts with an empty destination and is the only one that is stretched.
  renames.push_back({"x", ""});
  TransferStart offer = kOffer;
  // The version and the count are part of the measured frame, so they must be set just as
  // plan_offer sets them, or the result would miss the boundary by some bytes.
  offer.protocol_version = kProtocolVersion;
  offer.rename_count = renames.size();
  offer.renames = renames;
  const std::size_t base = encode_control_message({offer}).size();
  // Each 'y' adds one byte to the JSON. `bytes` must not be less than the measured frame, or the
  // subtraction wraps.
  renames.back().destination.assign(bytes - base, 'y');
  return renames;
}

TEST(OfferRules, InlineOfferCapAtTheBoundary) {
  auto fits = plan_offer(kOffer, renames_for_inline_frame(kInlineOfferBytes), 10);
  ASSERT_TRUE(fits.ok()) << fits.error();
  // Measuring the planned message shows that the helper and plan_offer agree on the frame, so the
  // pair of sizes really lies on both sides of the cap.
  EXPECT_EQ(encode_control_message(fits->start).size(), kInlineOfferBytes);

  EXPECT_EQ(plan_offer(kOffer, renames_for_inline_frame(kInlineOfferBytes + 1), 10).error(),
            "Pre-transfer checks need attention: Update Rorozavari on the receiving device before "
            "sending a selection with many destination-safe name changes.");
  // From version 11 the same list goes in batches.
  auto batched = plan_offer(kOffer, renames_for_inline_frame(kInlineOfferBytes + 1), 11);
  ASSERT_TRUE(batched.ok());
  EXPECT_TRUE(start_of(*batched).renames.empty());
  std::size_t sent = 0;
  for (const auto& batch : batched->rename_batches) sent += batch.renames.size();
  // The 100 equal renames and the stretched one all travel, in however many batches.
  EXPECT_EQ(sent, 101u);
}

TEST(OfferRules, ARenameTooLongForABatchBlocksBeforeAnythingIsSent) {
  std::vector<DestinationRename> renames = {{"s", std::string(49'100, 'd')}};
  // The batches are built while planning, so their error becomes the error of the whole offer and
  // no start message is handed out.
  EXPECT_EQ(plan_offer(kOffer, renames, 13).error(),
            "Pre-transfer checks need attention: A destination-safe rename is too long");
}

TEST(OfferRules, ReceiverAuth) {
  EXPECT_EQ(receiver_version_from_auth({ControlAuth{true, "Trusted device", 13}}).value(), 13);
  // Version 0 is returned as it stands: this step only reads the number, and refusing old versions
  // is left to the separate version check.
  EXPECT_EQ(receiver_version_from_auth({ControlAuth{true, "Trusted device", 0}}).value(), 0);
  // Both the marker and the pre-transfer prefix are removed, so only "Busy" follows the fixed
  // introduction.
  EXPECT_EQ(receiver_version_from_auth({ControlAuth{false, "__DIRIRODEVUVORO_RETRYABLE__:Pre-transfer "
                                                           "checks need attention: Busy", 13}})
                .error(),
            "Remote device rejected the transfer: Busy");
  EXPECT_EQ(receiver_version_from_auth({records::ControlKeepAlive{}}).error(),
            "The remote device returned an invalid authentication response");
}

TEST(OfferRules, SenderReadsTheDecision) {
  struct Case {
    TransferControl answer;
    std::string outcome;  // "" goes on
  };
  // The first flag decides alone when it is true, whatever the second says. When it is false, the
  // second picks the marker put before the text: true means the sender may try again, false means
  // the recipient declined. "Pre-transfer checks need attention: Full" loses its prefix and comes
  // out as the declined marker with "Full". A message of another kind gets an error without a
  // marker.
  const Case cases[] = {
      {{ControlIncomingApproval{true, false, "Incoming transfer allowed by the recipient"}}, ""},
      {{ControlIncomingApproval{true, true, "odd but accepted"}}, ""},
      {{ControlIncomingApproval{false, true, "Waiting for recipient approval. No files have been sent."}},
       "__DIRIRODEVUVORO_RETRYABLE__:Waiting for recipient approval. No files have been sent."},
      {{ControlIncomingApproval{false, false, "The recipient declined this transfer"}},
       "__DIRIRODEVUVORO_RECIPIENT_DECLINED__:The recipient declined this transfer"},
      {{ControlIncomingApproval{false, false, "Pre-transfer checks need attention: Full"}},
       "__DIRIRODEVUVORO_RECIPIENT_DECLINED__:Full"},
      {{records::ControlRenameEntries{}}, "The receiver returned an invalid incoming-transfer decision"},
  };
  for (const auto& c : cases) {
    Status status = read_incoming_decision(c.answer);
    EXPECT_EQ(status.ok() ? "" : status.error(), c.outcome);
  }
}

TEST(OfferRules, ReceiverTakesTheOffer) {
  EXPECT_EQ(offer_from({kOffer}).value(), kOffer);
  TransferStart without_schedule = kOffer;
  without_schedule.schedule_id.reset();
  // The schedule ID is optional; it is compared with the job ID only when present.
  EXPECT_EQ(offer_from({without_schedule}).value(), without_schedule);
  TransferStart mismatched = kOffer;
  mismatched.schedule_id = "job-2";
  EXPECT_EQ(offer_from({mismatched}).error(), "Transfer and schedule IDs must match");
  EXPECT_EQ(offer_from({ControlAuth{}}).error(), "The sender did not provide transfer details");

  // No value means that the sender is recent enough. Otherwise the result is a refusal message
  // whose text names the sending device as the one to update.
  EXPECT_FALSE(outdated_sender_refusal(13).has_value());
  auto refusal = outdated_sender_refusal(12);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->message,
            "Pre-transfer checks need attention: Update Rorozavari on the sending device for "
            "content-verified recovery and file conflict review.");
}

}  // namespace
}  // namespace roro::transfer
