// The content of "state.json": this device's settings and every list the program keeps between
// runs. The private key is never part of it.
//
// Written whole, indented by two spaces, all sixteen keys in the order declared below and no final
// line feed (`state_document`). Read with `read_state_document`: keys in any order and layout,
// unknown keys skipped, a repeated key or a null refused, five keys required ("device_id",
// "display_name", "public_key", "peers", "receive_folder"), the others defaulted. A failed read
// gives the reader's sentence ending in " at line L column C" and never a partial document.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/destinations.hpp"
#include "records/history.hpp"
#include "records/incoming.hpp"
#include "records/json.hpp"
#include "records/nas.hpp"
#include "records/paired_device.hpp"
#include "records/schedule.hpp"
#include "runtime/result.hpp"

namespace roro::state {

struct PersistedState {
  std::vector<records::MountedNas> mounted_nas;
  std::set<std::string> nas_receiver_ids;
  bool incoming_ids_scoped = false;
  bool keep_awake = false;
  std::string device_id;
  std::string display_name;
  bool device_name_configured = false;
  std::string public_key;  // padded standard Base64 of the 32-byte static public key
  std::vector<records::PairedDevice> peers;
  std::string receive_folder;
  std::vector<records::TransferRecord> history;  // newest first
  std::vector<records::ScheduledTransfer> schedules;  // in insertion order
  records::CancellationSet acknowledged_cancellations;
  records::CancellationSet incoming_cancellations;
  std::vector<records::StoredDestination> approved_destinations;
  std::vector<records::IncomingTransferRequest> incoming_transfer_requests;

  bool operator==(const PersistedState &) const = default;
};

// The document of a first start: empty texts, lists and sets, every flag false.
PersistedState default_persisted_state();

std::string state_document(const PersistedState &state);
Result<PersistedState> read_state_document(std::string_view text);

}  // namespace roro::state

namespace roro::records {

constexpr auto describe(tag<state::PersistedState>) {
  using S = state::PersistedState;
  return record<S>("PersistedState",
      key("mounted_nas", &S::mounted_nas, KeyRule::defaulted),
      key("nas_receiver_ids", &S::nas_receiver_ids, KeyRule::defaulted),
      key("incoming_ids_scoped", &S::incoming_ids_scoped, KeyRule::defaulted),
      key("keep_awake", &S::keep_awake, KeyRule::defaulted),
      key("device_id", &S::device_id),
      key("display_name", &S::display_name),
      key("device_name_configured", &S::device_name_configured, KeyRule::defaulted),
      key("public_key", &S::public_key),
      key("peers", &S::peers),
      key("receive_folder", &S::receive_folder),
      key("history", &S::history, KeyRule::defaulted),
      key("schedules", &S::schedules, KeyRule::defaulted),
      key("acknowledged_cancellations", &S::acknowledged_cancellations, KeyRule::defaulted),
      key("incoming_cancellations", &S::incoming_cancellations, KeyRule::defaulted),
      key("approved_destinations", &S::approved_destinations, KeyRule::defaulted),
      key("incoming_transfer_requests", &S::incoming_transfer_requests, KeyRule::defaulted));
}

}  // namespace roro::records
