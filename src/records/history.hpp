// The activity history: one finished transfer per `TransferRecord`, with the reuse counts and the
// destination-safe renames that other records share.
//
// Each type reads and writes through the forms of records/json.hpp. Keys are camelCase and
// written in the order declared below; "localPath" is the only key ever written as null. A record
// read without its optional keys gets an empty "recordId", zero reuse and planned counts,
// "scheduled" false and no renames; the same keys may also be missing from the end of the array
// form, so 14 elements is the shortest array that reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"

namespace roro::records {

// Files and bytes that were already at the destination and were reused instead of sent again.
struct ReuseStats {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;

  bool operator==(const ReuseStats&) const = default;
};

constexpr auto describe(tag<ReuseStats>) {
  return record<ReuseStats>("ReuseStats",
      key("bytes", &ReuseStats::bytes),
      key("files", &ReuseStats::files));
}

// One entry saved under another relative path than the sender's selection gave it.
struct DestinationRename {
  std::string source;
  std::string destination;

  bool operator==(const DestinationRename&) const = default;
};

constexpr auto describe(tag<DestinationRename>) {
  return record<DestinationRename>("DestinationRename",
      key("source", &DestinationRename::source),
      key("destination", &DestinationRename::destination));
}

// One finished transfer. "direction" and "outcome" are free text kept as read; the words the
// program writes are records/status.hpp's directions and outcomes.
struct TransferRecord {
  std::string record_id;
  ReuseStats reused;
  std::string job_id;
  std::string direction;
  std::string source_name;
  std::string peer_name;
  std::optional<std::string> local_path;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t files_transferred = 0;
  std::uint64_t planned_bytes = 0;
  std::uint64_t planned_files = 0;
  std::string outcome;
  std::string detail;
  std::int64_t finished_at = 0;
  bool scheduled = false;
  std::vector<DestinationRename> renamed_files;

  bool operator==(const TransferRecord&) const = default;
};

constexpr auto describe(tag<TransferRecord>) {
  using R = TransferRecord;
  return record<R>("TransferRecord",
      key("recordId", &R::record_id, KeyRule::defaulted),
      key("reused", &R::reused, KeyRule::defaulted),
      key("jobId", &R::job_id),
      key("direction", &R::direction),
      key("sourceName", &R::source_name),
      key("peerName", &R::peer_name),
      key("localPath", &R::local_path, KeyRule::defaulted),
      key("bytesTransferred", &R::bytes_transferred),
      key("filesTransferred", &R::files_transferred),
      key("plannedBytes", &R::planned_bytes, KeyRule::defaulted),
      key("plannedFiles", &R::planned_files, KeyRule::defaulted),
      key("outcome", &R::outcome),
      key("detail", &R::detail),
      key("finishedAt", &R::finished_at),
      key("scheduled", &R::scheduled, KeyRule::defaulted),
      key("renamedFiles", &R::renamed_files, KeyRule::defaulted));
}

}  // namespace roro::records
