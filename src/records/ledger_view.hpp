// One page of a transfer's ledger as the page shows it, and how a ledger's lines fold into it.
//
// A reader of a ledger file feeds every line it accepts, in file order, to a LedgerSummary (the
// header, attempts, entry total and whether the ledger is closed) and to a LedgerPage (the window
// of entries asked for); make_ledger_view joins the two. The records are written only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json.hpp"
#include "records/ledger_records.hpp"

namespace roro::records {

// One attempt of a job: the lines from one header up to the next.
struct LedgerAttempt {
  std::uint32_t attempt = 0;  // 1 for the ledger's first header line
  std::int64_t started_at = 0;
  std::uint64_t entries = 0;
  std::optional<LedgerTrailer> trailer;  // the attempt's last trailer line
  bool operator==(const LedgerAttempt&) const = default;
};
constexpr auto describe(tag<LedgerAttempt>) {
  return record<LedgerAttempt>("LedgerAttempt",
      key("attempt", &LedgerAttempt::attempt),
      key("startedAt", &LedgerAttempt::started_at),
      key("entries", &LedgerAttempt::entries),
      key("trailer", &LedgerAttempt::trailer));
}

struct LedgerView {
  LedgerHeader header;  // the ledger's first header line
  std::vector<LedgerAttempt> attempts;
  std::vector<LedgerEntry> entries;  // the page asked for
  std::optional<LedgerTrailer> trailer;  // the last attempt's trailer
  std::uint64_t total_entries = 0;
  bool truncated = false;  // the last line read is not a trailer
  bool operator==(const LedgerView&) const = default;
};
constexpr auto describe(tag<LedgerView>) {
  return record<LedgerView>("LedgerView",
      key("header", &LedgerView::header),
      key("attempts", &LedgerView::attempts),
      key("entries", &LedgerView::entries),
      key("trailer", &LedgerView::trailer),
      key("totalEntries", &LedgerView::total_entries),
      key("truncated", &LedgerView::truncated));
}

// The most entries one page holds, whatever limit is asked for.
inline constexpr std::uint64_t kMaxLedgerPage = 2000;

// Everything a view shows of a ledger but its page.
class LedgerSummary {
 public:
  void add(const LedgerRecord& line);

  // The first header line; none while no header has been read.
  const std::optional<LedgerHeader>& header() const { return header_; }
  const std::vector<LedgerAttempt>& attempts() const { return attempts_; }
  // Entry lines in all attempts, those before the first header included.
  std::uint64_t total_entries() const { return total_entries_; }
  // Whether the last line read is a trailer.
  bool closed() const { return closed_; }

 private:
  std::optional<LedgerHeader> header_;
  std::vector<LedgerAttempt> attempts_;
  std::uint64_t total_entries_ = 0;
  bool closed_ = false;
};

// Collects the entry lines numbered from `offset` (counting from 0 across all attempts), at most
// `limit` of them and never more than kMaxLedgerPage.
class LedgerPage {
 public:
  LedgerPage(std::uint64_t offset, std::uint64_t limit);

  // Headers and trailers are passed over.
  void add(const LedgerRecord& line);
  std::vector<LedgerEntry> take() { return std::move(entries_); }

 private:
  std::uint64_t offset_;
  std::uint64_t limit_;
  std::uint64_t seen_ = 0;
  std::vector<LedgerEntry> entries_;
};

// The view of a ledger; none when the ledger held no header.
std::optional<LedgerView> make_ledger_view(const LedgerSummary& summary,
                                           std::vector<LedgerEntry> page);

// The JSON export's form of one attempt: keys in byte order, the trailer's too.
nlohmann::json ledger_attempt_value(const LedgerAttempt& attempt);

}  // namespace roro::records
