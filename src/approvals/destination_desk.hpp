// This device's side of the destination channel: what a paired device may see of the folders
// approved for it, its requests to have a folder approved, and its withdrawal from a folder.
//
// Promises:
// - Answers are made for the device the handshake authenticated, never for an id it names.
// - Pending approval requests stay in memory: at most 64 unexpired ones and one per device. A
//   repeated request is answered as accepted without a new entry, a new expiry or an event; a
//   request beyond the 64 is rejected with a sentence for the asking user; an entry whose expiry
//   is at or before now counts as gone. The page learns of a new request through
//   "destination-approval-requested" {"requestId", "peerName"}, sent after the table's lock is
//   released; the id in it is this device's own.
// - A withdrawal of an unknown folder is no error; the state is saved either way.
// - No lock is held while a folder is read, while saving or while an event is sent, and no two
//   locks are held at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/events.hpp"
#include "network/destination_channel.hpp"
#include "runtime/clock.hpp"
#include "state/kestrel_state.hpp"

namespace roro::approvals {

inline constexpr std::size_t kPendingDestinationRequestLimit = 64;
inline constexpr std::int64_t kDestinationRequestLifetime = 600;  // seconds
inline constexpr std::string_view kTooManyDestinationRequests =
    "Too many destination approval requests are pending. Review or dismiss an existing request first.";

class KestrelDestinationDesk final : public network::DestinationDesk {
 public:
  KestrelDestinationDesk(state::KestrelState &state, runtime::EventSink &events, runtime::Clock &clock)
      : state_(state), events_(events), clock_(clock) {}

  Result<std::vector<records::ApprovedDestination>> destinations_for(const records::PairedDevice &peer) override;
  Result<records::DestinationFolderListing> children_for(const records::PairedDevice &peer,
                                                         std::string_view destination_id,
                                                         std::string_view relative_path) override;
  Result<records::DestinationResponse> ask_for_approval(const records::PairedDevice &peer) override;
  Status revoke(const records::PairedDevice &peer, std::string_view destination_id) override;

 private:
  state::KestrelState &state_;
  runtime::EventSink &events_;
  runtime::Clock &clock_;
};

}  // namespace roro::approvals
