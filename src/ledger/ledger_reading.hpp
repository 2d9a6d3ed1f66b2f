// Reading a ledger back: its summary (first header, attempts, entry total, whether it is closed)
// and one page of its entries.
//
// Every pass reads complete lines only, so a ledger can be read while its job appends to it. A
// pass ends quietly at the end of the file or at the first line it cannot take: a last line
// without line feed, a line longer than 1 MiB, or a line that is not a ledger record. Blank lines
// are skipped. Nothing here changes the disk, except that resolving a ledger path creates the
// ledger folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "records/ledger_records.hpp"
#include "records/ledger_view.hpp"
#include "runtime/result.hpp"

namespace roro::ledger {

inline constexpr std::string_view kNoLedger = "No file-by-file log was kept for this transfer";
inline constexpr std::string_view kUnreadableLedger = "This transfer log is unreadable";
inline constexpr std::size_t kMaxLedgerLine = 1024 * 1024;  // line feed included

// Passes every record of one pass over the file to `visit`, in file order. Fails with kNoLedger
// when the file cannot be opened and "Could not read the transfer log: {error}" when reading fails.
Status visit_ledger_records(const std::filesystem::path &path,
                            const std::function<void(const records::LedgerRecord &)> &visit);

Result<records::LedgerSummary> parse_ledger(const std::filesystem::path &path);

// The entries numbered offset, offset + 1, ... across all attempts, at most `limit` and never more
// than 2,000 of them, with the ledger's summary. kUnreadableLedger when the ledger has no header.
Result<records::LedgerView> read_transfer_ledger(const std::filesystem::path &state_file,
                                                 std::string_view direction,
                                                 std::string_view job_id, std::uint64_t offset,
                                                 std::uint64_t limit);

}  // namespace roro::ledger
