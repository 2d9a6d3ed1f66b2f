// The opening of a transfer connection: the receiver's Auth, the sender's offer and the
// receiver's decision, with the rules by which the receiver's protocol version shapes the offer.
//
//   receiver version   what the offer does
//   below 9            a destination other than "default" is refused
//   below 10           a non-empty subfolder is refused
//   10 or below        the renames travel inside the offer, whose control frame may hold at most
//                      49,152 bytes; no rename batches, no decision awaited
//   11                 the rename batches follow the offer at once; no decision awaited
//   12 and above       the decision is awaited; the rename batches follow an accepting one
//
// Refusals that block the job start with "Pre-transfer checks need attention: ". All functions are
// pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "records/wire_transfer.hpp"
#include "runtime/result.hpp"

namespace roro::transfer {

// The most bytes an offer carrying its renames may take as one control frame.
inline constexpr std::size_t kInlineOfferBytes = 49152;

// Sender, on the first connection of a job: a receiver older than this program cannot resume by
// content and is refused.
Status check_first_connection_version(std::uint16_t receiver_version);

// Sender: the receiver's version from the first message of the connection, or why the
// connection cannot be used ("The remote device returned an invalid authentication response", or
// "Remote device rejected the transfer: " and the receiver's words).
Result<std::uint16_t> receiver_version_from_auth(const records::TransferControl& first);

// What the sender sends to open the transfer on a connection of `receiver_version`.
struct OfferPlan {
  records::TransferControl start;  // protocol_version 13, rename_count the whole list's length
  bool await_approval = false;
  // Sent after the offer (after an accepting decision when one is awaited); empty when the renames
  // travel inside the offer.
  std::vector<records::ControlRenameEntries> rename_batches;
};

// Checks the version rules in the order of the table and builds the messages; nothing may be sent
// when this fails.
Result<OfferPlan> plan_offer(records::TransferStart offer,
                             const std::vector<records::DestinationRename>& renames,
                             std::uint16_t receiver_version);

// Sender: the receiver's decision. Accepted goes on; pending fails as retryable with the
// receiver's words; refused fails as declined by the recipient; anything but a decision fails with
// "The receiver returned an invalid incoming-transfer decision".
Status read_incoming_decision(const records::TransferControl& answer);

// Receiver: the offer from the sender's first message ("The sender did not provide transfer
// details" otherwise), refused when a schedule id is present and differs from the job id
// ("Transfer and schedule IDs must match").
Result<records::TransferStart> offer_from(const records::TransferControl& first);

// Receiver: the refusal to send a sender older than this program, or none.
std::optional<records::ControlPreflightBlocked> outdated_sender_refusal(std::uint16_t sender_version);

}  // namespace roro::transfer
