/*
 * Checks the messages that ask a receiving device about its destinations and the answers it sends
 * back. Samples of each request and response are written, read back and compared, then read again
 * with the data ahead of the type. Fixed texts pin the exact wire form, and a table of bad inputs
 * pins the error wording. The last test covers the step after reading, where a caller turns a
 * general response into the one answer its command expects.
 */
#include "records/wire_destination.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roro::records {
namespace {

// Gives the error without its trailing position, so the tables need not count lines and columns.
// Success gives an empty text, which matches no expected error here, and an error that lacks a
// position gets a marker that makes the comparison fail. Searching from the end cuts only the last
// " at line ".
template <class T>
std::string error_of(const Result<T>& result) {
  if (result.ok()) return "";
  auto at = result.error().rfind(" at line ");
  return at == std::string::npos ? result.error() + " [no position]" : result.error().substr(0, at);
}

const ApprovedDestination kArchive{"d-1", "Archive", true, false, true, {"peer-1"}};
const DestinationFolderListing kListing{"d-1", "2024", {{"May", "2024/May"}}, true};

TEST(WireDestination, EveryMessageRoundTripsWithEitherKeyFirst) {
  const std::vector<DestinationRequest> requests = {
      {DestinationList{}},
      {DestinationListChildren{"d-1", "2024/May"}},
      {DestinationRequestApproval{"7f1c0c3e-5a43-4b0e-9a53-3f3f1f7d2a11"}},
      {DestinationRevoke{"d-1"}},
  };
  for (const auto& request : requests) {
    const std::string text = serialize_destination_request(request);
    EXPECT_EQ(deserialize_destination_request(text).value(), request) << text;
    auto value = json_value(request);
    // Messages written without data, such as List, have no second key to put first.
    if (!value.contains("data")) continue;
    // With data first, the reader meets the content before it knows which variant it belongs to.
    // dump() already puts quotes around the type, so none are added here.
    const std::string data_first = R"({"data":)" + value["data"].dump() + R"(,"type":)" + value["type"].dump() + "}";
    EXPECT_EQ(deserialize_destination_request(data_first).value(), request) << data_first;
  }
  const std::vector<DestinationResponse> responses = {
      {std::vector<ApprovedDestination>{}},
      {std::vector<ApprovedDestination>{kArchive, {"default", "Rorozavari Received", true, true, false, {}}}},
      {kListing},
      {DestinationApprovalRequested{}},
      {DestinationRejected{"Too many destination approval requests are pending."}},
      {DestinationRevoked{}},
  };
  for (const auto& response : responses) {
    const std::string text = serialize_destination_response(response);
    EXPECT_EQ(deserialize_destination_response(text).value(), response) << text;
    auto value = json_value(response);
    if (!value.contains("data")) continue;
    const std::string data_first = R"({"data":)" + value["data"].dump() + R"(,"type":)" + value["type"].dump() + "}";
    EXPECT_EQ(deserialize_destination_response(data_first).value(), response) << data_first;
  }
}

TEST(WireDestination, GoldenTexts) {
  // Requests spell their keys with underscores, while the destination and folder answers below use
  // camel case (destination_id against destinationId), so neither form can be reused for the
  // other. The quotes in the path must come out escaped.
  EXPECT_EQ(serialize_destination_request({DestinationListChildren{"d-1", "a/\"b\""}}),
            R"({"type":"ListChildren","data":{"destination_id":"d-1","relative_path":"a/\"b\""}})");
  EXPECT_EQ(serialize_destination_request({DestinationList{}}), R"({"type":"List"})");
  EXPECT_EQ(serialize_destination_response({std::vector<ApprovedDestination>{kArchive}}),
            R"({"type":"Destinations","data":[{"id":"d-1","name":"Archive","enabled":true,)"
            R"("isDefault":false,"browseEnabled":true,"allowedPeerIds":["peer-1"]}]})");
  // An empty list still writes its data key, unlike List, which has no content and writes only the
  // type.
  EXPECT_EQ(serialize_destination_response({std::vector<ApprovedDestination>{}}),
            R"({"type":"Destinations","data":[]})");
  EXPECT_EQ(serialize_destination_response({kListing}),
            R"({"type":"Children","data":{"destinationId":"d-1","relativePath":"2024",)"
            R"("entries":[{"name":"May","relativePath":"2024/May"}],"truncated":true}})");
  EXPECT_EQ(serialize_destination_response({DestinationRejected{"No"}}),
            R"({"type":"Rejected","data":{"message":"No"}})");
}

TEST(WireDestination, Reading) {
  // null is accepted as the data of a message without content; the table below shows that an empty
  // object or array is not.
  EXPECT_EQ(deserialize_destination_request(R"({"type":"List","data":null})").value(),
            DestinationRequest{DestinationList{}});
  // Keys may come in either order, the unknown key more is skipped, and an empty relative_path is
  // a valid value.
  EXPECT_EQ(deserialize_destination_request(
                R"({"type":"ListChildren","data":{"relative_path":"","destination_id":"d","more":1}})")
                .value(),
            (DestinationRequest{DestinationListChildren{"d", ""}}));

  struct Case {
    std::string error;
    const char* expected;
  };
  // The errors are produced while the table is built, and the loop below only compares them.
  // Variant names match by exact case, so list is refused. Children and Rejected need their data
  // key, and text after a complete message is an error even when the message itself reads well.
  const Case cases[] = {
      {error_of(deserialize_destination_request(R"({"type":"List","data":{}})")),
       "invalid type: map, expected unit variant DestinationRequest::List"},
      {error_of(deserialize_destination_request(R"({"type":"List","data":[]})")),
       "invalid type: sequence, expected unit variant DestinationRequest::List"},
      {error_of(deserialize_destination_request(R"({"type":"ListChildren","data":{"destination_id":"d"}})")),
       "missing field `relative_path`"},
      {error_of(deserialize_destination_request(R"({"type":"RequestApproval","data":{}})")),
       "missing field `request_id`"},
      {error_of(deserialize_destination_request(R"({"type":"Revoke","data":{"destination_id":"a","destination_id":"b"}})")),
       "duplicate field `destination_id`"},
      {error_of(deserialize_destination_request(R"({"type":"list"})")),
       "unknown variant `list`, expected one of `List`, `ListChildren`, `RequestApproval`, `Revoke`"},
      {error_of(deserialize_destination_response(R"({"type":"Children"})")), "missing field `data`"},
      {error_of(deserialize_destination_response(R"({"type":"Rejected"})")), "missing field `data`"},
      {error_of(deserialize_destination_response(R"({"type":"Destinations","data":{}})")),
       "invalid type: map, expected a sequence"},
      {error_of(deserialize_destination_response(R"({"type":"Destinations","data":[{"id":"d"}]})")),
       "missing field `name`"},
      {error_of(deserialize_destination_response(R"({"type":"Revoked"} x)")), "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

// Each answer function takes one kind of response and turns the others into an error with its own
// fixed wording, so a valid message of the wrong kind is not passed on as an answer.
TEST(WireDestination, EachCommandAcceptsOnlyItsAnswer) {
  const DestinationResponse list{std::vector<ApprovedDestination>{kArchive}};
  const DestinationResponse children{kListing};
  const DestinationResponse requested{DestinationApprovalRequested{}};
  const DestinationResponse rejected{DestinationRejected{"Too many requests"}};
  const DestinationResponse revoked{DestinationRevoked{}};

  EXPECT_EQ(destination_list_answer(list).value(), std::vector<ApprovedDestination>{kArchive});
  EXPECT_EQ(folder_listing_answer(children).value(), kListing);
  EXPECT_TRUE(approval_request_answer(requested).ok());
  EXPECT_TRUE(revoke_answer(revoked).ok());

  for (const auto& other : {children, requested, rejected, revoked}) {
    EXPECT_EQ(destination_list_answer(other).error(), "The receiving device returned an invalid destination list");
  }
  for (const auto& other : {list, requested, rejected, revoked}) {
    EXPECT_EQ(folder_listing_answer(other).error(), "The receiving device returned an invalid folder list");
  }
  // Only the approval request hands on the device's own rejection text. The other three functions
  // treat a rejection like any unexpected response, which is why rejected appears in their loops
  // but not in the one below.
  EXPECT_EQ(approval_request_answer(rejected).error(), "Too many requests");
  for (const auto& other : {list, children, revoked}) {
    EXPECT_EQ(approval_request_answer(other).error(), "The receiving device returned an invalid approval response");
  }
  for (const auto& other : {list, children, requested, rejected}) {
    EXPECT_EQ(revoke_answer(other).error(), "The receiving device returned an invalid revoke response");
  }
}

}  // namespace
}  // namespace roro::records
