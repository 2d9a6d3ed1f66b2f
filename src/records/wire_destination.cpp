/*
 * Converts destination requests and responses to and from compact JSON, then narrows a decoded
 * response to the kind its request expects. A response holds one of several alternatives, so a
 * well-formed reply to a different request still parses; the answer functions turn that mismatch
 * into a failure.
 */
#include "records/wire_destination.hpp"

#include <utility>

namespace roro::records {

std::string serialize_destination_request(const DestinationRequest& request) {
  return compact_json(request);
}

std::string serialize_destination_response(const DestinationResponse& response) {
  return compact_json(response);
}

Result<DestinationRequest> deserialize_destination_request(std::string_view text) {
  return read_json<DestinationRequest>(text);
}

Result<DestinationResponse> deserialize_destination_response(std::string_view text) {
  return read_json<DestinationResponse>(text);
}

Result<std::vector<ApprovedDestination>> destination_list_answer(DestinationResponse answer) {
  // The answer is taken by value so its list can be moved out. An empty list is still a success.
  auto* list = std::get_if<std::vector<ApprovedDestination>>(&answer.value);
  if (list == nullptr) return fail("The receiving device returned an invalid destination list");
  return std::move(*list);
}

Result<DestinationFolderListing> folder_listing_answer(DestinationResponse answer) {
  auto* listing = std::get_if<DestinationFolderListing>(&answer.value);
  if (listing == nullptr) return fail("The receiving device returned an invalid folder list");
  return std::move(*listing);
}

Status approval_request_answer(const DestinationResponse& answer) {
  if (std::holds_alternative<DestinationApprovalRequested>(answer.value)) return {};
  // A rejection is a valid reply here, so its own message becomes the error.
  if (const auto* rejected = std::get_if<DestinationRejected>(&answer.value)) {
    return fail(rejected->message);
  }
  return fail("The receiving device returned an invalid approval response");
}

Status revoke_answer(const DestinationResponse& answer) {
  if (std::holds_alternative<DestinationRevoked>(answer.value)) return {};
  // Any other alternative, DestinationRejected included, gives this same fixed text.
  return fail("The receiving device returned an invalid revoke response");
}

}  // namespace roro::records
