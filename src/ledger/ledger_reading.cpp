/*
 * Turns a transfer log on disk back into records. A private line reader collects one line at a
 * time from a small buffer, and one pass parses each line and hands the record to a callback. The
 * summary alone and the summary with a page are both built on that pass. A pass stops without an
 * error at the first line it cannot use, so callers get whatever came before it.
 */
#include "ledger/ledger_reading.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "ledger/ledger_files.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"

namespace roro::ledger {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBufferSize = 8192;

// The error number comes in by value, so building the text cannot overwrite errno first.
Error read_failure(int error_number) {
  return fail("Could not read the transfer log: " + platform::os_error_text(error_number));
}

// Lines of at most kMaxLedgerLine bytes through an 8,192-byte buffer.
class LineReader {
 public:
  explicit LineReader(platform::FileDescriptor file) : file_(std::move(file)) {}

  // The next line with its line feed; without one when the file ended or the line was cut at the
  // limit; empty at the end of the file.
  Result<std::string_view> next() {
    // This also invalidates the view returned by the previous call, so a caller must be done with
    // one line before asking for the next.
    line_.clear();
    while (line_.size() < kMaxLedgerLine) {
      if (start_ == end_) {
        auto filled = fill();
        if (!filled) return std::move(filled).take_error();
        if (start_ == end_) break;
      }
      // With 1,048,570 bytes already collected, only 6 more are taken, even if the buffer holds
      // thousands.
      std::size_t room = kMaxLedgerLine - line_.size();
      std::size_t available = std::min(end_ - start_, room);
      std::string_view chunk(buffer_ + start_, available);
      std::size_t feed = chunk.find('\n');
      std::size_t taken = feed == std::string_view::npos ? available : feed + 1;
      line_.append(chunk.substr(0, taken));
      start_ += taken;
      if (feed != std::string_view::npos) break;
    }
    return std::string_view(line_);
  }

 private:
  // Overwrites the buffer, so it may run only once everything in it has been taken. At the end of
  // the file both positions become 0, which next() reads as nothing left.
  Status fill() {
    for (;;) {
      ssize_t got = ::read(file_.get(), buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return read_failure(errno);
      start_ = 0;
      end_ = static_cast<std::size_t>(got);
      return {};
    }
  }

  platform::FileDescriptor file_;
  char buffer_[kReadBufferSize];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string line_;
};

}  // namespace

Status visit_ledger_records(const fs::path &path,
                            const std::function<void(const records::LedgerRecord &)> &visit) {
  auto file = platform::open_for_reading(path);
  if (!file) return fail(std::string(kNoLedger));
  LineReader lines(std::move(*file));
  for (;;) {
    auto line = lines.next();
    if (!line) return std::move(line).take_error();
    // One test covers the end of the file, a torn last line and a line cut at the limit. A line
    // whose feed is byte 1,048,576 still passes; one byte more ends the pass.
    if (line->empty() || line->back() != '\n') return {};
    if (*line == "\n") continue;
    auto record = records::read_ledger_record(line->substr(0, line->size() - 1));
    if (!record) return {};
    visit(*record);
  }
}

Result<records::LedgerSummary> parse_ledger(const fs::path &path) {
  records::LedgerSummary summary;
  RORO_TRY(visit_ledger_records(path, [&](const records::LedgerRecord &record) { summary.add(record); }));
  // A log without a header is no error here, unlike in read_transfer_ledger.
  return summary;
}

Result<records::LedgerView> read_transfer_ledger(const fs::path &state_file,
                                                 std::string_view direction,
                                                 std::string_view job_id, std::uint64_t offset,
                                                 std::uint64_t limit) {
  auto path = ledger_path_for_id(state_file, ledger_id(direction, job_id));
  if (!path) return std::move(path).take_error();
  // One pass gives the summary and the page together, so the totals always describe the same
  // lines as the page, even while the job appends.
  records::LedgerSummary summary;
  records::LedgerPage page(offset, limit);
  RORO_TRY(visit_ledger_records(*path, [&](const records::LedgerRecord &record) {
    summary.add(record);
    page.add(record);
  }));
  auto view = records::make_ledger_view(summary, page.take());
  if (!view) return fail(std::string(kUnreadableLedger));
  return std::move(*view);
}

}  // namespace roro::ledger
