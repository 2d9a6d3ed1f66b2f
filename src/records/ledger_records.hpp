// The lines of a transfer's file-by-file ledger: a header opens each attempt, an entry records
// one file, a trailer closes the attempt. A line is a LedgerRecord, tagged by its "record" key.
//
// Every key is written in every form (absent optionals as null), except LedgerEntry's "attempt":
// older ledgers may hold it, so it is read and range-checked, but nothing ever writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "records/json.hpp"
#include "runtime/result.hpp"

namespace roro::records {

struct LedgerHeader {
  std::string job_id;
  std::string direction;  // kSent, kReceived or kLocal (records/status.hpp)
  std::string source_name;
  std::string peer_name;
  std::int64_t started_at = 0;
  std::uint64_t planned_files = 0;
  std::uint64_t planned_bytes = 0;
  std::optional<std::string> root;
  std::string app_version;
  bool operator==(const LedgerHeader&) const = default;
};
constexpr auto describe(tag<LedgerHeader>) {
  return record<LedgerHeader>("LedgerHeader",
      key("jobId", &LedgerHeader::job_id),
      key("direction", &LedgerHeader::direction),
      key("sourceName", &LedgerHeader::source_name),
      key("peerName", &LedgerHeader::peer_name),
      key("startedAt", &LedgerHeader::started_at),
      key("plannedFiles", &LedgerHeader::planned_files),
      key("plannedBytes", &LedgerHeader::planned_bytes),
      key("root", &LedgerHeader::root, KeyRule::defaulted),
      key("appVersion", &LedgerHeader::app_version, KeyRule::defaulted));
}

struct LedgerEntry {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::string outcome;
  std::optional<std::string> local_path;
  std::optional<std::string> original_path;  // receiving side, for a file saved under a safe name
  std::int64_t at = 0;
  std::uint32_t attempt = 0;  // read only
  bool operator==(const LedgerEntry&) const = default;
};
constexpr auto describe(tag<LedgerEntry>) {
  return record<LedgerEntry>("LedgerEntry",
      key("path", &LedgerEntry::path),
      key("size", &LedgerEntry::size),
      key("sha256", &LedgerEntry::sha256, KeyRule::defaulted),
      key("outcome", &LedgerEntry::outcome),
      key("localPath", &LedgerEntry::local_path, KeyRule::defaulted),
      key("originalPath", &LedgerEntry::original_path, KeyRule::defaulted),
      key("at", &LedgerEntry::at),
      key("attempt", &LedgerEntry::attempt, KeyRule::defaulted | KeyRule::read_only));
}

struct LedgerTrailer {
  std::string outcome;  // kOutcomeCompleted, kOutcomeCancelled or kOutcomeFailed
  bool verified = false;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::int64_t finished_at = 0;
  std::optional<std::string> log_error;  // the first write or flush failure of the attempt
  bool operator==(const LedgerTrailer&) const = default;
};
constexpr auto describe(tag<LedgerTrailer>) {
  return record<LedgerTrailer>("LedgerTrailer",
      key("outcome", &LedgerTrailer::outcome),
      key("verified", &LedgerTrailer::verified),
      key("files", &LedgerTrailer::files),
      key("bytes", &LedgerTrailer::bytes),
      key("finishedAt", &LedgerTrailer::finished_at),
      key("logError", &LedgerTrailer::log_error, KeyRule::defaulted));
}

// One ledger line.
struct LedgerRecord {
  std::variant<LedgerHeader, LedgerEntry, LedgerTrailer> value;
  bool operator==(const LedgerRecord&) const = default;
};
constexpr auto describe(tag<LedgerRecord>) {
  return internally_tagged<LedgerRecord>("LedgerRecord", &LedgerRecord::value,
                                         {"header", "entry", "trailer"});
}

// The compact text of one ledger line, without its line end.
std::string write_ledger_record(const LedgerRecord& record);

// Reads one ledger line given without its line end; only whitespace may follow the record.
Result<LedgerRecord> read_ledger_record(std::string_view line);

// The records as the ledger's JSON export holds them: keys in byte order, no "attempt".
nlohmann::json ledger_header_value(const LedgerHeader& header);
nlohmann::json ledger_entry_value(const LedgerEntry& entry);
nlohmann::json ledger_trailer_value(const LedgerTrailer& trailer);

}  // namespace roro::records
