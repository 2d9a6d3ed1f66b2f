// The ledger a job writes while it moves files: a header opens each attempt, one entry follows per
// settled file, a trailer closes the attempt with its outcome.
//
// A ledger never makes a transfer fail: opening, appending and closing report nothing. The first
// failure of an attempt is kept in the writer and written into the trailer's "logError"; after a
// failed write or flush the file is closed and later entries are dropped, but the counters keep
// counting, so the trailer tells what the job did. Each entry is flushed to the file at once (a
// reader sees it right after the append); the file is forced to disk at most every 5 seconds
// while entries arrive, and once more on closing.
//
// Whatever a writer appends starts on a line of its own. A kill, a crash or a full disk can leave
// a ledger ending in part of a line; before a resumed attempt's header, or a trailer written after
// a failed write, those bytes are cut back to the last line feed (they never were a whole record)
// and the cut is forced to disk. Without that, the new record would share the torn line and every
// reader would stop there. A ledger that cannot be cut is not written to; the failure is the
// attempt's error like any other.
//
// Calling order: open_ledger once per attempt, append_ledger_entry once per file in the order the
// job settles them, close_ledger once when the attempt ends, whatever its outcome. A writer
// belongs to one job's task; no lock guards a ledger file. Texts that are not valid UTF-8 are
// written with U+FFFD in place of their ill-formed bytes, so every line stays readable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/buffered_file.hpp"
#include "platform/file_system.hpp"
#include "records/ledger_records.hpp"
#include "runtime/clock.hpp"

namespace roro::ledger {

// The clock behind the sync rhythm and the trailer's time, and the file system behind the file.
struct LedgerIo {
  runtime::Clock *clock = &runtime::real_clock();
  platform::FileSystem *files = &platform::system_file_system();
};

class LedgerWriter {
 public:
  LedgerWriter(LedgerWriter &&) noexcept = default;
  LedgerWriter &operator=(LedgerWriter &&) = delete;

  const std::string &id() const { return id_; }
  // The ledger file's path, once it was opened.
  const std::optional<std::filesystem::path> &path() const { return path_; }
  // The first failure of this attempt.
  const std::optional<std::string> &error() const { return error_; }

 private:
  friend LedgerWriter open_ledger(const std::filesystem::path &, records::LedgerHeader, bool,
                                  const LedgerIo &);
  friend void append_ledger_entry(LedgerWriter &, records::LedgerEntry);
  friend void close_ledger(LedgerWriter, std::string_view, bool);

  LedgerWriter(std::string id, const LedgerIo &io);
  void write_record(const records::LedgerRecord &record);
  void fail_with(std::string error);
  void sync_if_due();

  std::string id_;
  LedgerIo io_;
  std::optional<platform::BufferedFile> file_;
  std::optional<std::filesystem::path> path_;
  std::optional<std::string> error_;
  runtime::SteadyTime last_sync_;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;
};

// Opens the ledger of the header's direction and job in the ledger folder beside `state_file`:
// fresh empties it, otherwise the new attempt follows the earlier ones. Before opening, the
// oldest closed ledgers beyond the folder limit are deleted (never this one).
LedgerWriter open_ledger(const std::filesystem::path &state_file, records::LedgerHeader header,
                         bool fresh, const LedgerIo &io = {});

// Entries whose outcome is "Incomplete" are written but not counted.
void append_ledger_entry(LedgerWriter &writer, records::LedgerEntry entry);

// Writes the trailer, flushes, forces the file to disk and closes it.
void close_ledger(LedgerWriter writer, std::string_view outcome, bool verified);

}  // namespace roro::ledger
