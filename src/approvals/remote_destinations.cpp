/*
 * Each of the four commands builds its own kind of destination request, awaits the exchange it was
 * handed and passes a successful answer to the reader for that kind; a failed exchange is returned
 * as it came. The commands see neither the state nor the sessions. Those belong to
 * request_remote_destination_op, which looks the device up in the saved lists and then runs the
 * network exchange.
 */
#include "approvals/remote_destinations.hpp"

#include <algorithm>
#include <optional>

#include "destinations/approved.hpp"
#include "platform/random.hpp"

namespace roro::approvals {
namespace {

// Returns a copy of the device, so whatever the read handed out is let go here and is not held
// while the caller awaits the network.
Result<records::PairedDevice> enabled_device(state::KestrelState &state, std::string_view peer_id) {
  auto lists = state.persisted.read();
  if (!lists) return std::move(lists).take_error();
  const auto &peers = (*lists)->peers;
  auto found = std::find_if(peers.begin(), peers.end(), [&](const records::PairedDevice &device) {
    return device.id == peer_id && device.enabled;
  });
  // An unknown id and a disabled device end in the same sentence, so the caller cannot tell them
  // apart.
  if (found == peers.end()) return fail(std::string(kPeerUnavailable));
  return *found;
}

}  // namespace

asio::awaitable<Result<records::DestinationResponse>> request_remote_destination_op(
    state::KestrelState &state, sessions::SessionState &sessions, std::string peer_id,
    records::DestinationRequest request, runtime::Duration limit) {
  // The id, the request and the device found live in the coroutine's frame across the await; the
  // state and the sessions are references and must outlive it.
  auto device = enabled_device(state, peer_id);
  if (!device) co_return std::move(device).take_error();
  co_return co_await network::exchange_destination_request(sessions, *device, request, limit);
}

asio::awaitable<Result<std::vector<records::ApprovedDestination>>> get_remote_destinations(
    DestinationExchange exchange) {
  records::DestinationRequest request{records::DestinationList{}};
  auto answer = co_await exchange(std::move(request));
  if (!answer) co_return std::move(answer).take_error();
  co_return records::destination_list_answer(std::move(*answer));
}

asio::awaitable<Result<records::DestinationFolderListing>> get_remote_destination_children(
    DestinationExchange exchange, std::string destination_id, std::string relative_path) {
  records::DestinationRequest request{records::DestinationListChildren{std::move(destination_id), std::move(relative_path)}};
  auto answer = co_await exchange(std::move(request));
  if (!answer) co_return std::move(answer).take_error();
  co_return records::folder_listing_answer(std::move(*answer));
}

asio::awaitable<Status> request_remote_destination(DestinationExchange exchange) {
  // Each call draws a fresh id, so asking twice sends two different requests. If no id can be
  // made, the command ends before the exchange.
  auto request_id = platform::uuid_v4();
  if (!request_id) co_return std::move(request_id).take_error();
  records::DestinationRequest request{records::DestinationRequestApproval{std::move(*request_id)}};
  auto answer = co_await exchange(std::move(request));
  if (!answer) co_return std::move(answer).take_error();
  co_return records::approval_request_answer(*answer);
}

asio::awaitable<Status> forget_remote_destination(DestinationExchange exchange, std::string destination_id) {
  // This must come before the request is built, because the id is moved into the request on the
  // next line.
  if (destination_id == destinations::kDefaultDestinationId) co_return fail(std::string(kDefaultFolderKept));
  records::DestinationRequest request{records::DestinationRevoke{std::move(destination_id)}};
  auto answer = co_await exchange(std::move(request));
  if (!answer) co_return std::move(answer).take_error();
  co_return records::revoke_answer(*answer);
}

}  // namespace roro::approvals
