// One row of the schedule list: a user schedule, a queued network send, or on the receiving side a
// transfer that a paired device announced or is sending. Kept in the state file's "schedules" and
// returned to the page; peers never see it.
//
// `ScheduledTransfer` reads and writes through the forms of records/json.hpp with camelCase keys,
// all 27 always written in the order declared below. "direction", "kind", "status" and "detail"
// are free text kept as read; the words the program writes are in records/status.hpp. Keys with a default of their own may also be missing from the array
// form; the optional "peerId", "destination" and "finishedAt" may be missing only from an object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/history.hpp"
#include "records/json.hpp"
#include "records/nas.hpp"
#include "records/policies.hpp"
#include "records/status.hpp"

namespace roro::records {

// The words a row read without "direction" or "kind" takes.
inline constexpr std::string_view kDefaultScheduleDirection = kOutgoing;
inline constexpr std::string_view kDefaultScheduleKind = kKindScheduled;

struct ScheduledTransfer {
  std::optional<MountedNas> mounted_nas;  // NAS schedules only
  ConflictPolicy conflict_policy = ConflictPolicy::keep_both;
  bool verify_destination = false;
  ReuseStats reused;
  std::string id;
  std::string direction{kDefaultScheduleDirection};
  std::string kind{kDefaultScheduleKind};
  std::vector<std::string> paths;
  std::optional<std::string> peer_id;
  std::string peer_name;
  std::optional<std::string> destination;
  std::string destination_name;
  std::optional<std::string> remote_destination_id;
  std::optional<std::string> remote_destination_name;
  std::optional<std::string> remote_destination_path;
  std::string source_name;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t transferred_files = 0;
  std::int64_t due_at = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> finished_at;
  std::string status;
  std::string detail;
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_at = 0;

  bool operator==(const ScheduledTransfer&) const = default;
};

constexpr auto describe(tag<ScheduledTransfer>) {
  using S = ScheduledTransfer;
  return record<S>("ScheduledTransfer",
      key("mountedNas", &S::mounted_nas, KeyRule::defaulted),
      key("conflictPolicy", &S::conflict_policy, KeyRule::defaulted),
      key("verifyDestination", &S::verify_destination, KeyRule::defaulted),
      key("reused", &S::reused, KeyRule::defaulted),
      key("id", &S::id),
      key("direction", &S::direction, KeyRule::defaulted),
      key("kind", &S::kind, KeyRule::defaulted),
      key("paths", &S::paths),
      key("peerId", &S::peer_id),
      key("peerName", &S::peer_name),
      key("destination", &S::destination),
      key("destinationName", &S::destination_name),
      key("remoteDestinationId", &S::remote_destination_id, KeyRule::defaulted),
      key("remoteDestinationName", &S::remote_destination_name, KeyRule::defaulted),
      key("remoteDestinationPath", &S::remote_destination_path, KeyRule::defaulted),
      key("sourceName", &S::source_name),
      key("fileCount", &S::file_count),
      key("totalBytes", &S::total_bytes),
      key("transferredBytes", &S::transferred_bytes, KeyRule::defaulted),
      key("transferredFiles", &S::transferred_files, KeyRule::defaulted),
      key("dueAt", &S::due_at),
      key("createdAt", &S::created_at),
      key("finishedAt", &S::finished_at),
      key("status", &S::status),
      key("detail", &S::detail),
      key("attempts", &S::attempts),
      key("nextAttemptAt", &S::next_attempt_at));
}

// Saves progress on a row; a peer or a changed source may report more than the row planned, so
// bytes never exceed "totalBytes" and files never exceed "fileCount".
void record_progress(ScheduledTransfer& row, std::uint64_t bytes, std::uint64_t files);

// Completes the reuse figures of a record entering the history: without reused files of its own,
// it takes those of the first row whose id is its job id; either way reuse is then lowered to what
// the transfer itself completed.
void settle_history_reuse(TransferRecord& record, const std::vector<ScheduledTransfer>& rows);

}  // namespace roro::records
