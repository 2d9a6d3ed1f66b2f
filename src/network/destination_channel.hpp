// The destination channel ("KCD1"): a paired device asks this one about the folders approved for
// it. One connection carries one request from the dialling side and at most one answer back,
// each one encrypted message after the pinned handshake, then closes.
//
// Promises, serving side:
// - nothing is read as a request before the handshake has authenticated an enabled paired
//   device; the device the handshake found is the one every answer is made for;
// - a request that cannot be read, and every failure of the desk, ends the connection with that
//   text and without an answer (the asking side then sees the connection end);
// - the handshake ends within 12 seconds and the whole exchange within the dispatcher table's
//   30-second limit, both with "Destination request timed out".
//
// Promises, dialling side:
// - connect within 4 seconds ("Destination connection timed out"); connection and magic failures
//   are the I/O text without the retryable marker; frame failures keep their marks;
// - no request is written unless the answering device holds the key pinned for it;
// - the whole exchange, from dialling to the answer, ends within `limit` (35 seconds unless a
//   caller says otherwise, a little longer than the serving side's own limit) with "Destination
//   request timed out", so a peer that goes silent cannot hold a command;
// - the dialled address is recorded once the handshake has passed, before the request is sent.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string_view>
#include <vector>

#include "network/dispatcher.hpp"
#include "records/destinations.hpp"
#include "records/listings.hpp"
#include "records/paired_device.hpp"
#include "records/wire_destination.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sessions/secure_session.hpp"

namespace roro::network {

inline constexpr std::chrono::seconds kDestinationConnectLimit{4};
inline constexpr std::chrono::seconds kDestinationExchangeLimit{35};

inline constexpr std::string_view kDestinationConnectTimedOut = "Destination connection timed out";
inline constexpr std::string_view kDestinationRequestTimedOut = "Destination request timed out";

// What the serving side asks of this device for the authenticated `peer` (a copy of its paired
// record taken by the handshake). Each call answers or gives the text that ends the exchange.
class DestinationDesk {
 public:
  virtual ~DestinationDesk() = default;
  virtual Result<std::vector<records::ApprovedDestination>> destinations_for(const records::PairedDevice &peer) = 0;
  virtual Result<records::DestinationFolderListing> children_for(const records::PairedDevice &peer,
                                                                 std::string_view destination_id,
                                                                 std::string_view relative_path) = 0;
  // "ApprovalRequested" or "Rejected".
  virtual Result<records::DestinationResponse> ask_for_approval(const records::PairedDevice &peer) = 0;
  virtual Status revoke(const records::PairedDevice &peer, std::string_view destination_id) = 0;
};

// Serves one accepted connection whose magic has been read.
asio::awaitable<Status> serve_destination_request(std::unique_ptr<sessions::ByteStream> stream,
                                                  sessions::PeerEndpoint peer, sessions::SessionState &sessions,
                                                  DestinationDesk &desk);

// The service to register with ChannelTable::serve_destinations; both references must outlive
// the table.
ChannelService destination_service(sessions::SessionState &sessions, DestinationDesk &desk);

// One exchange with `device`, an enabled paired device (taken by value: the exchange outlives
// the caller's expression).
asio::awaitable<Result<records::DestinationResponse>> exchange_destination_request(
    sessions::SessionState &sessions, records::PairedDevice device, records::DestinationRequest request,
    runtime::Duration limit = kDestinationExchangeLimit);

}  // namespace roro::network
