/*
 * Builds and reads the messages that open a transfer, on both sides. For the sender, the version
 * read from the receiver's answer feeds plan_offer, which checks the destination, then puts the
 * renames in the offer or in separate batches; a later answer is read as go on, retry or declined.
 * For the receiver, the first message yields the offer, and the sender's version is compared with
 * this program's own. Nothing is kept between calls, so the caller carries the version and the
 * plan from step to step.
 */
#include "transfer/protocol/offer_rules.hpp"

#include <utility>
#include <variant>

#include "transfer/protocol/batches.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/protocol/transfer_codec.hpp"

namespace roro::transfer {
namespace {

using records::TransferControl;
using records::TransferStart;

// Each constant is the lowest version that has the feature, so "below" means it is lacking and
// "equal or above" means it can be used.
constexpr std::uint16_t kApprovedDestinationsVersion = 9;
constexpr std::uint16_t kSubfoldersVersion = 10;
constexpr std::uint16_t kRenameBatchesVersion = 11;
constexpr std::uint16_t kDecisionVersion = 12;

bool names_default_folder(const std::optional<std::string>& destination_id) {
  return !destination_id || *destination_id == "default";
}

bool names_subfolder(const std::optional<std::string>& destination_path) {
  return destination_path && !destination_path->empty();
}

// The destination is judged before the subfolder: with both set, version 8 gets the destination
// refusal, version 9 the subfolder refusal, and version 10 passes.
Status check_destination_support(const TransferStart& offer, std::uint16_t version) {
  if (version < kApprovedDestinationsVersion && !names_default_folder(offer.destination_id)) {
    return fail(needs_attention(
        "Update Rorozavari on the receiving device before using an approved destination."));
  }
  if (version < kSubfoldersVersion && names_subfolder(offer.destination_path)) {
    return fail(needs_attention(
        "Update Rorozavari on the receiving device before choosing an approved subfolder."));
  }
  return {};
}

Result<OfferPlan> inline_renames_plan(TransferStart offer,
                                      const std::vector<records::DestinationRename>& renames) {
  offer.renames = renames;
  OfferPlan plan{.start = TransferControl{std::move(offer)}};
  // The encoded frame is measured, kind byte included, because JSON escaping and field names make
  // the size hard to tell from the renames: 49,152 bytes pass and 49,153 do not.
  if (encode_control_message(plan.start).size() > kInlineOfferBytes) {
    return fail(needs_attention(
        "Update Rorozavari on the receiving device before sending a selection with many "
        "destination-safe name changes."));
  }
  return plan;
}

}  // namespace

Status check_first_connection_version(std::uint16_t receiver_version) {
  if (receiver_version >= kProtocolVersion) return {};
  return fail(needs_attention(
      "Update Rorozavari on both devices for content-verified recovery and file conflict review."));
}

Result<std::uint16_t> receiver_version_from_auth(const TransferControl& first) {
  const auto* auth = std::get_if<records::ControlAuth>(&first.value);
  if (auth == nullptr) return fail("The remote device returned an invalid authentication response");
  if (!auth->accepted) return fail(remote_rejection_message(auth->message));
  return auth->protocol_version;
}

Result<OfferPlan> plan_offer(TransferStart offer,
                             const std::vector<records::DestinationRename>& renames,
                             std::uint16_t receiver_version) {
  RORO_TRY(check_destination_support(offer, receiver_version));
  // Set before the two ways part, so both offers carry the same version and the full rename count,
  // replacing whatever the caller had put there.
  offer.protocol_version = kProtocolVersion;
  offer.rename_count = renames.size();
  if (receiver_version < kRenameBatchesVersion) return inline_renames_plan(std::move(offer), renames);
  auto batches = build_rename_batches(renames);
  if (!batches) return std::move(batches).take_error();
  // The batches carry the list from here on, so names left in the offer would travel twice.
  offer.renames.clear();
  // Version 11 gives await_approval false and version 12 gives true; both get batches.
  return OfferPlan{.start = TransferControl{std::move(offer)},
                   .await_approval = receiver_version >= kDecisionVersion,
                   .rename_batches = std::move(*batches)};
}

Status read_incoming_decision(const TransferControl& answer) {
  const auto* decision = std::get_if<records::ControlIncomingApproval>(&answer.value);
  if (decision == nullptr) return fail("The receiver returned an invalid incoming-transfer decision");
  // Acceptance is tested first, so pending only matters in an answer that does not accept.
  if (decision->accepted) return {};
  if (decision->pending) return fail(retryable_error(decision->message));
  return fail(mark_recipient_declined(decision->message));
}

Result<TransferStart> offer_from(const TransferControl& first) {
  const auto* offer = std::get_if<TransferStart>(&first.value);
  if (offer == nullptr) return fail("The sender did not provide transfer details");
  // An offer without a schedule id skips this comparison.
  if (offer->schedule_id && *offer->schedule_id != offer->job_id) {
    return fail("Transfer and schedule IDs must match");
  }
  return *offer;
}

std::optional<records::ControlPreflightBlocked> outdated_sender_refusal(std::uint16_t sender_version) {
  // With this program at 13, a sender at 12 is refused, while 13 and anything newer go on.
  if (sender_version >= kProtocolVersion) return std::nullopt;
  return records::ControlPreflightBlocked{needs_attention(
      "Update Rorozavari on the sending device for content-verified recovery and file conflict "
      "review.")};
}

}  // namespace roro::transfer
