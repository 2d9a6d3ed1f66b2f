/*
 * Maps jobs to ledger paths and decides which ledgers may go when the folder grows too large.
 * Paths are built by hashing direction and job id, validating the id and joining it to the folder.
 * Trimming lists the folder, adds up the sizes and walks from the oldest file, asking for each
 * candidate whether its last line is a trailer. Doubt counts against deletion: unreadable, empty
 * or unfinished files are treated as not closed.
 */
#include "ledger/ledger_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "ledger/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "records/ledger_records.hpp"

namespace roro::ledger {
namespace fs = std::filesystem;

namespace {

// Both the span inspected at a file's end and the size of one read.
constexpr std::size_t kTailSize = 8192;
constexpr std::string_view kLedgerExtension = ".jsonl";

// Allowing just these characters keeps slashes and dots out of the path. It also rejects the empty
// id that ledger_id returns when hashing fails.
bool is_ledger_id(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The bytes from `from` to the end of the file, however long it has grown meanwhile.
bool read_from(const platform::FileDescriptor &file, off_t from, std::string &out) {
  // Short reads advance `from` and interrupted ones are retried; a read of zero bytes marks the
  // end. After a failure `out` may hold part of the data.
  char chunk[kTailSize];
  for (;;) {
    ssize_t got = ::pread(file.get(), chunk, sizeof chunk, from);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(chunk, static_cast<std::size_t>(got));
    from += got;
  }
}

// Trailing line feeds are dropped first, or the result would be empty: "a\nb\n" gives "b". Text
// without a feed is returned whole.
std::string_view last_line(std::string_view tail) {
  while (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
  std::size_t feed = tail.rfind('\n');
  return feed == std::string_view::npos ? tail : tail.substr(feed + 1);
}

std::vector<LedgerFileListing> list_ledger_files(const fs::path &folder,
                                                 const std::set<std::string> &protected_ids) {
  std::vector<LedgerFileListing> files;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return files;
  // A listing that breaks off keeps the files gathered so far.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (auto listing = is_ledger_log_file(*it, protected_ids)) files.push_back(std::move(*listing));
  }
  return files;
}

}  // namespace

Result<fs::path> ledger_dir(const fs::path &state_file) {
  fs::path parent = state_file.parent_path();
  // A bare "state.json" has no parent and is refused, so the folder is never created in the
  // working directory.
  if (parent.empty() || !state_file.has_relative_path()) return fail(std::string(kAppDataUnavailable));
  fs::path folder = parent / kLedgerFolderName;
  std::error_code error;
  fs::create_directories(folder, error);
  // An existing folder is no error, so repeated calls succeed.
  if (error) return fail(platform::os_error_text(error.value()));
  return folder;
}

// The id depends on nothing but its two inputs, so a ledger is found again without an index. The
// colon marks where the direction ends.
std::string ledger_id(std::string_view direction, std::string_view job_id) {
  platform::Sha256 hash;
  hash.update(direction);
  hash.update(std::string_view(":"));
  hash.update(job_id);
  auto digest = hash.finish();
  // An empty id is refused wherever a path would be formed from it.
  return digest ? platform::to_hex(*digest) : std::string();
}

Result<fs::path> ledger_path_for_id(const fs::path &state_file, std::string_view id) {
  if (!is_ledger_id(id)) return fail(std::string(kInvalidLedgerId));
  auto folder = ledger_dir(state_file);
  if (!folder) return std::move(folder).take_error();
  return *folder / (std::string(id) + std::string(kLedgerExtension));
}

bool ledger_is_closed(const fs::path &path) {
  auto file = platform::open_for_reading(path);
  if (!file) return false;
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || info.st_size <= 0) return false;
  const bool longer_than_tail = static_cast<std::size_t>(info.st_size) > kTailSize;
  std::string tail;
  // A file of 10,000 bytes is read from offset 1,808; a shorter one from its start.
  if (!read_from(*file, longer_than_tail ? info.st_size - static_cast<off_t>(kTailSize) : 0, tail)) {
    return false;
  }
  std::string_view lines = tail;
  if (longer_than_tail) {
    // The tail begins inside a line unless a line feed says otherwise.
    std::size_t feed = lines.find('\n');
    // No feed in the tail means the last line is longer than the tail and cannot be judged.
    if (feed == std::string_view::npos) return false;
    lines.remove_prefix(feed + 1);
  }
  // A half-written or empty last line does not parse as a record, so the ledger counts as open.
  auto record = records::read_ledger_record(last_line(lines));
  return record && std::holds_alternative<records::LedgerTrailer>(record->value);
}

std::optional<LedgerFileListing> is_ledger_log_file(const fs::directory_entry &entry,
                                                    const std::set<std::string> &protected_ids) {
  const fs::path &path = entry.path();
  if (path.extension() != kLedgerExtension) return std::nullopt;
  std::string stem = path.stem().string();
  if (!is_utf8(stem)) return std::nullopt;
  std::error_code error;
  // Asks about the entry itself, since following a link would describe its target.
  fs::file_status status = entry.symlink_status(error);
  if (error || fs::is_directory(status) || fs::is_symlink(status)) return std::nullopt;
  auto size = entry.file_size(error);
  if (error) return std::nullopt;
  auto last_write = entry.last_write_time(error);
  if (error) return std::nullopt;
  // Filled by position, so the order must follow the struct's fields. Protected files are listed
  // too, because their size counts towards the total.
  return LedgerFileListing{path, last_write, size, !protected_ids.contains(stem)};
}

void trim_ledger_folder(const fs::path &folder, const std::set<std::string> &protected_ids,
                        std::uint64_t limit) {
  std::vector<LedgerFileListing> files = list_ledger_files(folder, protected_ids);
  std::uint64_t total = 0;
  for (const auto &file : files) total += file.size;
  if (total <= limit) return;
  // Oldest first; files with equal times keep their listing order.
  std::stable_sort(files.begin(), files.end(), [](const auto &a, const auto &b) {
    return a.last_write < b.last_write;
  });
  // Stopping before the last element spares the newest file. With a limit of 50 and sizes 30, 20
  // and 15, oldest first, removing the 30 leaves 35 and ends the loop.
  for (std::size_t i = 0; i + 1 < files.size() && total > limit; ++i) {
    const LedgerFileListing &file = files[i];
    if (!file.deletable || !ledger_is_closed(file.path)) continue;
    std::error_code error;
    // The total drops only when this call removed the file; min keeps the unsigned subtraction
    // from wrapping.
    if (fs::remove(file.path, error) && !error) total -= std::min(total, file.size);
  }
}

}  // namespace roro::ledger
