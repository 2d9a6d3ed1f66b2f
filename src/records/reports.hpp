// Reports on transfers and on the device's network and power state, as the page and peers
// receive them: pre-transfer check results, progress events, the answers of the send, copy,
// preview and history-clearing commands, same-name files awaiting review, and the sharing and
// keep-awake status. All keys are camelCase.
//
// Only PreflightReport is ever read back (from a peer); the rest are written only. Besides the
// records this header holds the few rules that give their figures: the space a transfer needs and
// the free-space issues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/history.hpp"
#include "records/json.hpp"

namespace roro::records {

// The result of the pre-transfer checks at one destination folder.
struct PreflightReport {
  std::string destination;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t available_bytes = 0;  // 0 when the free space could not be read
  std::uint64_t required_bytes = 0;
  std::uint64_t existing_files = 0;
  std::vector<std::string> issues;
  std::uint64_t renamed_file_count = 0;
  std::vector<DestinationRename> renamed_files;
  bool operator==(const PreflightReport&) const = default;
};
constexpr auto describe(tag<PreflightReport>) {
  return record<PreflightReport>("PreflightReport",
      key("destination", &PreflightReport::destination),
      key("files", &PreflightReport::files),
      key("bytes", &PreflightReport::bytes),
      key("availableBytes", &PreflightReport::available_bytes),
      key("requiredBytes", &PreflightReport::required_bytes),
      key("existingFiles", &PreflightReport::existing_files),
      key("issues", &PreflightReport::issues),
      key("renamedFileCount", &PreflightReport::renamed_file_count, KeyRule::defaulted),
      key("renamedFiles", &PreflightReport::renamed_files, KeyRule::defaulted));
}

// One progress report of a running or ending job.
struct TransferProgress {
  std::uint64_t payload_delta = 0;  // bytes moved since the previous delta; 0 in a full report
  std::string job_id;
  std::string direction;
  std::string status;
  std::string source_name;
  std::string peer_name;
  std::string current_file;
  std::uint64_t bytes_done = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_done = 0;
  std::uint64_t total_files = 0;
  std::string message;
  bool operator==(const TransferProgress&) const = default;
};
constexpr auto describe(tag<TransferProgress>) {
  return record<TransferProgress>("TransferProgress",
      key("payloadDelta", &TransferProgress::payload_delta),
      key("jobId", &TransferProgress::job_id),
      key("direction", &TransferProgress::direction),
      key("status", &TransferProgress::status),
      key("sourceName", &TransferProgress::source_name),
      key("peerName", &TransferProgress::peer_name),
      key("currentFile", &TransferProgress::current_file),
      key("bytesDone", &TransferProgress::bytes_done),
      key("totalBytes", &TransferProgress::total_bytes),
      key("filesDone", &TransferProgress::files_done),
      key("totalFiles", &TransferProgress::total_files),
      key("message", &TransferProgress::message));
}

// The answer of the send and copy commands.
struct SendResult {
  ReuseStats reused;
  std::string job_id;
  bool completed = false;
  bool queued = false;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t files_transferred = 0;
  std::string message;
  std::vector<DestinationRename> renamed_files;
  bool operator==(const SendResult&) const = default;
};
constexpr auto describe(tag<SendResult>) {
  return record<SendResult>("SendResult",
      key("reused", &SendResult::reused),
      key("jobId", &SendResult::job_id),
      key("completed", &SendResult::completed),
      key("queued", &SendResult::queued),
      key("bytesTransferred", &SendResult::bytes_transferred),
      key("filesTransferred", &SendResult::files_transferred),
      key("message", &SendResult::message),
      key("renamedFiles", &SendResult::renamed_files));
}

// Counts and warnings for a selection of paths, before anything is sent.
struct SendPreview {
  std::string source_name;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> sensitive_files;
  std::uint64_t linked_file_count = 0;
  std::vector<std::string> skipped_links;
  bool operator==(const SendPreview&) const = default;
};
constexpr auto describe(tag<SendPreview>) {
  return record<SendPreview>("SendPreview",
      key("sourceName", &SendPreview::source_name),
      key("fileCount", &SendPreview::file_count),
      key("totalBytes", &SendPreview::total_bytes),
      key("sensitiveFiles", &SendPreview::sensitive_files),
      key("linkedFileCount", &SendPreview::linked_file_count),
      key("skippedLinks", &SendPreview::skipped_links));
}

// A received file whose name is taken at the destination, waiting for the user's decision.
struct FileConflict {
  std::string id;
  std::string job_id;
  std::string peer_name;
  std::string name;
  std::uint64_t size = 0;
  std::string incoming_hash;
  std::string existing_hash;
  bool operator==(const FileConflict&) const = default;
};
constexpr auto describe(tag<FileConflict>) {
  return record<FileConflict>("FileConflict",
      key("id", &FileConflict::id),
      key("jobId", &FileConflict::job_id),
      key("peerName", &FileConflict::peer_name),
      key("name", &FileConflict::name),
      key("size", &FileConflict::size),
      key("incomingHash", &FileConflict::incoming_hash),
      key("existingHash", &FileConflict::existing_hash));
}

// The network-sharing session as the page sees it.
struct NetworkStatus {
  bool enabled = false;
  std::optional<std::int64_t> expires_at;  // none while sharing is off
  std::string reason;
  bool operator==(const NetworkStatus&) const = default;
};
constexpr auto describe(tag<NetworkStatus>) {
  return record<NetworkStatus>("NetworkStatus",
      key("enabled", &NetworkStatus::enabled),
      key("expiresAt", &NetworkStatus::expires_at),
      key("reason", &NetworkStatus::reason));
}

// The keep-awake setting and whether the power request is held right now.
struct KeepAwakeStatus {
  bool enabled = false;
  bool active = false;
  std::optional<std::string> error;
  bool operator==(const KeepAwakeStatus&) const = default;
};
constexpr auto describe(tag<KeepAwakeStatus>) {
  return record<KeepAwakeStatus>("KeepAwakeStatus",
      key("enabled", &KeepAwakeStatus::enabled),
      key("active", &KeepAwakeStatus::active),
      key("error", &KeepAwakeStatus::error));
}

// What clearing the history removed. The warning is left out, not written as null, when the
// ledger clean-up was complete.
struct ClearHistoryResult {
  std::uint64_t removed_history = 0;
  std::uint64_t removed_schedules = 0;
  std::uint64_t removed_ledgers = 0;
  std::uint64_t failed_ledgers = 0;
  std::optional<std::string> cleanup_warning;
  bool operator==(const ClearHistoryResult&) const = default;
};
constexpr auto describe(tag<ClearHistoryResult>) {
  return record<ClearHistoryResult>("ClearHistoryResult",
      key("removedHistory", &ClearHistoryResult::removed_history),
      key("removedSchedules", &ClearHistoryResult::removed_schedules),
      key("removedLedgers", &ClearHistoryResult::removed_ledgers),
      key("failedLedgers", &ClearHistoryResult::failed_ledgers),
      key("cleanupWarning", &ClearHistoryResult::cleanup_warning, KeyRule::omitted_when_none));
}

// Space a transfer needs at its destination: the bytes not yet in place, 64 MiB of headroom and
// 4,096 bytes per file, saturating at the largest value instead of wrapping.
std::uint64_t required_bytes(std::uint64_t bytes, std::uint64_t files,
                             std::uint64_t bytes_in_place);

// The issue for a destination with less free space than required; none when there is enough.
std::optional<std::string> free_space_issue(std::uint64_t required, std::uint64_t available);

// The issue for a destination whose free space could not be read.
std::string free_space_unknown_issue(std::string_view os_error);

}  // namespace roro::records
