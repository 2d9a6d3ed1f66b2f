// Incoming transfers as this device keeps them: the requests waiting for (or holding) the user's
// decision, the keys of cancelled transfers, and the scoped id under which an incoming transfer is
// known here.
//
// `IncomingTransferRequest` reads and writes through the forms of records/json.hpp with camelCase
// keys; its two optional keys are written as null when none. In the array form they may be left
// out, but the "requestedAt" and "status" after them may not, so every readable array has all 12
// elements. `CancellationKey` has snake_case keys; a `CancellationSet` holds each key once.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.hpp"
#include "runtime/result.hpp"

namespace roro::records {

// What the sender is told, and what both rows say, when this device declines a request.
inline constexpr std::string_view kDeclinedBeforeTransfer =
    "Declined by this device before transfer. No file payload was received.";

// A transfer offered by a device whose policy is "ask-every-time". "status" is free text; the
// system writes kRequestPending, kRequestApproved or kRequestDeclined (records/status.hpp).
struct IncomingTransferRequest {
  std::string id;
  std::string job_id;  // the scoped incoming id
  std::string peer_id;
  std::string peer_name;
  std::string source_name;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::string destination_name;
  std::optional<std::string> destination_id;
  std::optional<std::string> destination_path;
  std::int64_t requested_at = 0;
  std::string status;

  bool operator==(const IncomingTransferRequest&) const = default;
};

constexpr auto describe(tag<IncomingTransferRequest>) {
  using R = IncomingTransferRequest;
  return record<R>("IncomingTransferRequest",
      key("id", &R::id),
      key("jobId", &R::job_id),
      key("peerId", &R::peer_id),
      key("peerName", &R::peer_name),
      key("sourceName", &R::source_name),
      key("fileCount", &R::file_count),
      key("totalBytes", &R::total_bytes),
      key("destinationName", &R::destination_name),
      key("destinationId", &R::destination_id, KeyRule::defaulted),
      key("destinationPath", &R::destination_path, KeyRule::defaulted),
      key("requestedAt", &R::requested_at),
      key("status", &R::status));
}

// The requests whose status is exactly kRequestPending, in list order: what the page is asked to answer.
std::vector<IncomingTransferRequest> pending_requests(
    const std::vector<IncomingTransferRequest>& requests);

// One cancelled transfer: the other device and the job id as this device knows the transfer.
struct CancellationKey {
  std::string peer_id;
  std::string job_id;

  auto operator<=>(const CancellationKey&) const = default;
};

constexpr auto describe(tag<CancellationKey>) {
  return record<CancellationKey>("CancellationKey",
      key("peer_id", &CancellationKey::peer_id),
      key("job_id", &CancellationKey::job_id));
}

// Keys compare byte for byte; a key read twice is kept once. Its written order carries no meaning.
using CancellationSet = std::set<CancellationKey>;

// "incoming-" and the lower-case hex SHA-256 of the compact JSON array [peer id, job id]: the id
// under which this device keeps a transfer that `peer_id` sends as `job_id`, so two senders' job
// ids never collide. Fails with "Invalid incoming transfer ID" unless the job id has 1 to 128
// bytes.
Result<std::string> scoped_incoming_id(std::string_view peer_id, std::string_view job_id);

}  // namespace roro::records
