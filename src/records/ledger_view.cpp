/*
 * Folds a ledger one line at a time, so memory grows with the attempts and the page, not with all
 * entries. Line order matters to the summary, because entries and trailers attach to the attempt
 * opened by the latest header. The page counts entries on its own, and the view copies the summary
 * but takes over the page.
 */
#include "records/ledger_view.hpp"

#include <algorithm>
#include <type_traits>

namespace roro::records {

void LedgerSummary::add(const LedgerRecord& line) {
  std::visit(
      [this](const auto& record) {
        using Line = std::remove_cvref_t<decltype(record)>;
        if constexpr (std::is_same_v<Line, LedgerHeader>) {
          // Later headers open attempts but never replace the first.
          if (!header_) header_ = record;
          attempts_.push_back(LedgerAttempt{
              .attempt = static_cast<std::uint32_t>(attempts_.size() + 1),
              .started_at = record.started_at});
          closed_ = false;
        } else if constexpr (std::is_same_v<Line, LedgerEntry>) {
          ++total_entries_;
          // An entry before any header counts in the total alone.
          if (!attempts_.empty()) ++attempts_.back().entries;
          closed_ = false;
        } else {
          // A trailer before any header closes the ledger but belongs to no attempt.
          if (!attempts_.empty()) attempts_.back().trailer = record;
          closed_ = true;
        }
      },
      line.value);
}

LedgerPage::LedgerPage(std::uint64_t offset, std::uint64_t limit)
    : offset_(offset), limit_(std::min(limit, kMaxLedgerPage)) {}

void LedgerPage::add(const LedgerRecord& line) {
  const auto* entry = std::get_if<LedgerEntry>(&line.value);
  if (entry == nullptr) return;
  // Entries outside the window still advance the number. With offset 2 and limit 2, entries 0 and
  // 1 are passed over, 2 and 3 are kept, and 4 is only counted.
  std::uint64_t number = seen_++;
  if (number >= offset_ && entries_.size() < limit_) entries_.push_back(*entry);
}

std::optional<LedgerView> make_ledger_view(const LedgerSummary& summary,
                                           std::vector<LedgerEntry> page) {
  if (!summary.header()) return std::nullopt;
  const auto& attempts = summary.attempts();
  return LedgerView{
      .header = *summary.header(),
      .attempts = attempts,
      .entries = std::move(page),
      .trailer = attempts.empty() ? std::nullopt : attempts.back().trailer,
      .total_entries = summary.total_entries(),
      .truncated = !summary.closed(),
  };
}

nlohmann::json ledger_attempt_value(const LedgerAttempt& attempt) { return json_value(attempt); }

}  // namespace roro::records
