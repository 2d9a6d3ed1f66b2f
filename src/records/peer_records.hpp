// The records that paired devices exchange inside their messages: greetings and pairing
// answers, the transfer offer, the manifest entry, the schedule notice, and the payloads of the
// control messages whose fields are fixed here (authentication, approval, resume state, entry
// readiness, file acknowledgement, completion, folder listing requests).
//
// Every record is written compactly and read from JSON text or from a buffered value (when a
// message's "data" comes before its "type") through records/json.hpp. Keys are snake_case except
// in ScheduleNotice. The payload records (names starting with Control or Destination) are struct
// variants: inside a message they are objects only, never arrays. The message enumerations that
// carry them are declared with the wire messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/history.hpp"
#include "records/json.hpp"

namespace roro::records {

// A device's greeting, carried inside the handshake.
struct DeviceHello {
  std::string id;
  std::string display_name;
  std::string os;
  std::uint16_t listen_port = 0;
  bool operator==(const DeviceHello&) const = default;
};
constexpr auto describe(tag<DeviceHello>) {
  return record<DeviceHello>("DeviceHello",
      key("id", &DeviceHello::id),
      key("display_name", &DeviceHello::display_name),
      key("os", &DeviceHello::os),
      key("listen_port", &DeviceHello::listen_port));
}

// What the pairing initiator sends: the code its user typed and its greeting.
struct PairClaim {
  std::string code;
  DeviceHello device;
  bool operator==(const PairClaim&) const = default;
};
constexpr auto describe(tag<PairClaim>) {
  return record<PairClaim>("PairClaim",
      key("code", &PairClaim::code),
      key("device", &PairClaim::device));
}

// The pairing responder's answer.
struct PairResponse {
  bool accepted = false;
  std::string message;
  DeviceHello device;
  bool operator==(const PairResponse&) const = default;
};
constexpr auto describe(tag<PairResponse>) {
  return record<PairResponse>("PairResponse",
      key("accepted", &PairResponse::accepted),
      key("message", &PairResponse::message),
      key("device", &PairResponse::device));
}

// The offer that opens a transfer. Everything after the totals may be absent: older senders
// leave those keys out.
struct TransferStart {
  std::string job_id;
  std::string source_name;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  bool scheduled = false;
  std::optional<std::string> schedule_id;
  std::uint16_t protocol_version = 0;
  std::optional<std::string> destination_id;
  std::optional<std::string> destination_path;
  std::uint64_t rename_count = 0;
  std::vector<DestinationRename> renames;
  bool operator==(const TransferStart&) const = default;
};
constexpr auto describe(tag<TransferStart>) {
  return record<TransferStart>("TransferStart",
      key("job_id", &TransferStart::job_id),
      key("source_name", &TransferStart::source_name),
      key("total_files", &TransferStart::total_files),
      key("total_bytes", &TransferStart::total_bytes),
      key("scheduled", &TransferStart::scheduled, KeyRule::defaulted),
      key("schedule_id", &TransferStart::schedule_id, KeyRule::defaulted),
      key("protocol_version", &TransferStart::protocol_version, KeyRule::defaulted),
      key("destination_id", &TransferStart::destination_id, KeyRule::defaulted),
      key("destination_path", &TransferStart::destination_path, KeyRule::defaulted),
      key("rename_count", &TransferStart::rename_count, KeyRule::defaulted),
      key("renames", &TransferStart::renames, KeyRule::defaulted));
}

// A schedule as announced to the receiving device. camelCase, unlike the other peer records.
struct ScheduleNotice {
  std::string id;
  std::string source_name;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::int64_t due_at = 0;
  std::int64_t created_at = 0;
  std::string status;
  std::string detail;
  std::optional<std::string> destination_id;
  std::optional<std::string> destination_name;
  std::optional<std::string> destination_path;
  bool operator==(const ScheduleNotice&) const = default;
};
constexpr auto describe(tag<ScheduleNotice>) {
  return record<ScheduleNotice>("ScheduleNotice",
      key("id", &ScheduleNotice::id),
      key("sourceName", &ScheduleNotice::source_name),
      key("fileCount", &ScheduleNotice::file_count),
      key("totalBytes", &ScheduleNotice::total_bytes),
      key("dueAt", &ScheduleNotice::due_at),
      key("createdAt", &ScheduleNotice::created_at),
      key("status", &ScheduleNotice::status),
      key("detail", &ScheduleNotice::detail),
      key("destinationId", &ScheduleNotice::destination_id, KeyRule::defaulted),
      key("destinationName", &ScheduleNotice::destination_name, KeyRule::defaulted),
      key("destinationPath", &ScheduleNotice::destination_path, KeyRule::defaulted));
}

// One file or folder of a transfer manifest.
struct TransferEntry {
  std::string path;
  std::uint64_t size = 0;
  bool directory = false;
  bool operator==(const TransferEntry&) const = default;
};
constexpr auto describe(tag<TransferEntry>) {
  return record<TransferEntry>("TransferEntry",
      key("path", &TransferEntry::path),
      key("size", &TransferEntry::size),
      key("directory", &TransferEntry::directory));
}

// Asks for the subfolders of a folder inside an approved destination.
struct DestinationListChildren {
  std::string destination_id;
  std::string relative_path;
  bool operator==(const DestinationListChildren&) const = default;
};
constexpr auto describe(tag<DestinationListChildren>) {
  return struct_variant<DestinationListChildren>("DestinationRequest::ListChildren",
      key("destination_id", &DestinationListChildren::destination_id),
      key("relative_path", &DestinationListChildren::relative_path));
}

// The receiver's answer to a new transfer connection.
struct ControlAuth {
  bool accepted = false;
  std::string message;
  std::uint16_t protocol_version = 0;  // 0 from a peer that does not say
  bool operator==(const ControlAuth&) const = default;
};
constexpr auto describe(tag<ControlAuth>) {
  return struct_variant<ControlAuth>("TransferControl::Auth",
      key("accepted", &ControlAuth::accepted),
      key("message", &ControlAuth::message),
      key("protocol_version", &ControlAuth::protocol_version, KeyRule::defaulted));
}

// The receiver's decision on an offer; `pending` while its user has not answered yet.
struct ControlIncomingApproval {
  bool accepted = false;
  bool pending = false;
  std::string message;
  bool operator==(const ControlIncomingApproval&) const = default;
};
constexpr auto describe(tag<ControlIncomingApproval>) {
  return struct_variant<ControlIncomingApproval>("TransferControl::IncomingApproval",
      key("accepted", &ControlIncomingApproval::accepted),
      key("pending", &ControlIncomingApproval::pending),
      key("message", &ControlIncomingApproval::message));
}

// What the receiver already holds from an earlier attempt.
struct ControlResumeState {
  std::uint64_t bytes_done = 0;
  std::uint64_t files_done = 0;
  std::string message;
  ReuseStats reused;
  bool operator==(const ControlResumeState&) const = default;
};
constexpr auto describe(tag<ControlResumeState>) {
  return struct_variant<ControlResumeState>("TransferControl::ResumeState",
      key("bytes_done", &ControlResumeState::bytes_done),
      key("files_done", &ControlResumeState::files_done),
      key("message", &ControlResumeState::message),
      key("reused", &ControlResumeState::reused, KeyRule::defaulted));
}

// The receiver's byte offset for the next file, or that it already has the whole file.
struct ControlEntryReady {
  std::uint64_t offset = 0;
  bool completed = false;
  bool operator==(const ControlEntryReady&) const = default;
};
constexpr auto describe(tag<ControlEntryReady>) {
  return struct_variant<ControlEntryReady>("TransferControl::EntryReady",
      key("offset", &ControlEntryReady::offset),
      key("completed", &ControlEntryReady::completed));
}

// The receiver's verdict on one file.
struct ControlFileAck {
  bool accepted = false;
  std::string message;
  bool operator==(const ControlFileAck&) const = default;
};
constexpr auto describe(tag<ControlFileAck>) {
  return struct_variant<ControlFileAck>("TransferControl::FileAck",
      key("accepted", &ControlFileAck::accepted),
      key("message", &ControlFileAck::message));
}

// The receiver's final answer once every file is committed.
struct ControlComplete {
  bool accepted = false;
  std::string message;
  std::string destination;
  ReuseStats reused;
  bool operator==(const ControlComplete&) const = default;
};
constexpr auto describe(tag<ControlComplete>) {
  return struct_variant<ControlComplete>("TransferControl::Complete",
      key("accepted", &ControlComplete::accepted),
      key("message", &ControlComplete::message),
      key("destination", &ControlComplete::destination),
      key("reused", &ControlComplete::reused, KeyRule::defaulted));
}

}  // namespace roro::records
