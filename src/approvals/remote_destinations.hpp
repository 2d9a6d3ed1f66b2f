// Asking a paired device about the folders it approved for this device: the one exchange on the
// destination channel, and what each of the four remote-destination commands makes of the answer.
//
// Promises:
// - No connection is made for a device that is not paired and enabled here, nor for forgetting
//   the other side's default folder.
// - A failure of the exchange is the command's failure unchanged; an answer of the wrong kind
//   gives that command's own sentence; "Rejected" is meaningful only to the approval request,
//   whose failure is then the other side's message.
// - The exchange ends within its limit (network/destination_channel.hpp), so no command waits on
//   a silent device.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "network/destination_channel.hpp"
#include "records/wire_destination.hpp"
#include "sessions/secure_session.hpp"
#include "state/kestrel_state.hpp"

namespace roro::approvals {

inline constexpr std::string_view kPeerUnavailable = "The paired device is unavailable or temporarily disabled";
inline constexpr std::string_view kDefaultFolderKept =
    "The recipient's default folder cannot be forgotten; choose another device or disable the device connection";

// One exchange with the enabled paired device `peer_id`.
asio::awaitable<Result<records::DestinationResponse>> request_remote_destination_op(
    state::KestrelState &state, sessions::SessionState &sessions, std::string peer_id,
    records::DestinationRequest request, runtime::Duration limit = network::kDestinationExchangeLimit);

// One exchange with the device the command names; the command layer binds the device and runs it
// inside the sharing guard.
using DestinationExchange =
    std::function<asio::awaitable<Result<records::DestinationResponse>>(records::DestinationRequest)>;

asio::awaitable<Result<std::vector<records::ApprovedDestination>>> get_remote_destinations(
    DestinationExchange exchange);
asio::awaitable<Result<records::DestinationFolderListing>> get_remote_destination_children(
    DestinationExchange exchange, std::string destination_id, std::string relative_path);
asio::awaitable<Status> request_remote_destination(DestinationExchange exchange);
asio::awaitable<Status> forget_remote_destination(DestinationExchange exchange, std::string destination_id);

}  // namespace roro::approvals
