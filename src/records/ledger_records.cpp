/*
 * Binds the ledger types to the generic JSON forms. Lines pass through LedgerRecord and carry its
 * tag, while the three value functions take the bare structs, which have none.
 */
#include "records/ledger_records.hpp"

namespace roro::records {

std::string write_ledger_record(const LedgerRecord& record) { return compact_json(record); }

Result<LedgerRecord> read_ledger_record(std::string_view line) {
  return read_json<LedgerRecord>(line);
}

nlohmann::json ledger_header_value(const LedgerHeader& header) { return json_value(header); }

nlohmann::json ledger_entry_value(const LedgerEntry& entry) { return json_value(entry); }

nlohmann::json ledger_trailer_value(const LedgerTrailer& trailer) { return json_value(trailer); }

}  // namespace roro::records
