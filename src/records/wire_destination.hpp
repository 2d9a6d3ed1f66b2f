// The messages of the destination channel: one `DestinationRequest` from the connecting device,
// at most one `DestinationResponse` back, each the whole plaintext of one frame as bare JSON.
//
// Messages are written as {"type": name, "data": payload} ("data" left out for "List",
// "ApprovalRequested" and "Revoked") and read by the rules of records/json.hpp: the two keys in
// either order, a unit variant's "data" null if present, every payload key required. Struct
// payloads use snake_case keys; the records carried whole keep their camelCase keys.
//
// Besides the codec, this header says which answer each request accepts and what the requesting
// command makes of any other answer.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/destinations.hpp"
#include "records/json.hpp"
#include "records/listings.hpp"
#include "records/peer_records.hpp"

namespace roro::records {

// Requests. ListChildren's payload is DestinationListChildren (records/peer_records.hpp).
struct DestinationList {
  bool operator==(const DestinationList&) const = default;
};
constexpr auto describe(tag<DestinationList>) { return unit_variant<DestinationList>(); }

// The receiving side records the approval under an id of its own; `request_id` must be present.
struct DestinationRequestApproval {
  std::string request_id;
  bool operator==(const DestinationRequestApproval&) const = default;
};
constexpr auto describe(tag<DestinationRequestApproval>) {
  return struct_variant<DestinationRequestApproval>("DestinationRequest::RequestApproval",
      key("request_id", &DestinationRequestApproval::request_id));
}

struct DestinationRevoke {
  std::string destination_id;
  bool operator==(const DestinationRevoke&) const = default;
};
constexpr auto describe(tag<DestinationRevoke>) {
  return struct_variant<DestinationRevoke>("DestinationRequest::Revoke",
      key("destination_id", &DestinationRevoke::destination_id));
}

struct DestinationRequest {
  std::variant<DestinationList, DestinationListChildren, DestinationRequestApproval,
               DestinationRevoke>
      value;
  bool operator==(const DestinationRequest&) const = default;
};
constexpr auto describe(tag<DestinationRequest>) {
  return adjacently_tagged<DestinationRequest>("DestinationRequest", &DestinationRequest::value,
      {"List", "ListChildren", "RequestApproval", "Revoke"});
}

// Answers. "Destinations" carries the list itself as "data"; "Children" the listing.
struct DestinationApprovalRequested {
  bool operator==(const DestinationApprovalRequested&) const = default;
};
constexpr auto describe(tag<DestinationApprovalRequested>) {
  return unit_variant<DestinationApprovalRequested>();
}

struct DestinationRejected {
  std::string message;
  bool operator==(const DestinationRejected&) const = default;
};
constexpr auto describe(tag<DestinationRejected>) {
  return struct_variant<DestinationRejected>("DestinationResponse::Rejected",
      key("message", &DestinationRejected::message));
}

struct DestinationRevoked {
  bool operator==(const DestinationRevoked&) const = default;
};
constexpr auto describe(tag<DestinationRevoked>) { return unit_variant<DestinationRevoked>(); }

struct DestinationResponse {
  std::variant<std::vector<ApprovedDestination>, DestinationFolderListing,
               DestinationApprovalRequested, DestinationRejected, DestinationRevoked>
      value;
  bool operator==(const DestinationResponse&) const = default;
};
constexpr auto describe(tag<DestinationResponse>) {
  return adjacently_tagged<DestinationResponse>("DestinationResponse", &DestinationResponse::value,
      {"Destinations", "Children", "ApprovalRequested", "Rejected", "Revoked"});
}

// The compact JSON texts; writing never fails.
std::string serialize_destination_request(const DestinationRequest& request);
std::string serialize_destination_response(const DestinationResponse& response);

// One whole message or the reader's sentence (ending in " at line L column C").
Result<DestinationRequest> deserialize_destination_request(std::string_view text);
Result<DestinationResponse> deserialize_destination_response(std::string_view text);

// What each requesting command accepts as the answer to its request. Any other answer fails
// with that command's sentence; "Rejected" is a meaningful answer to "RequestApproval" only, and
// then fails with the received message unchanged.
Result<std::vector<ApprovedDestination>> destination_list_answer(DestinationResponse answer);
Result<DestinationFolderListing> folder_listing_answer(DestinationResponse answer);
Status approval_request_answer(const DestinationResponse& answer);
Status revoke_answer(const DestinationResponse& answer);

}  // namespace roro::records
