#include "ledger/ledger_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <utility>

#include "ledger/ledger_files.hpp"
#include "ledger/text.hpp"
#include "platform/os_error.hpp"

namespace roro::ledger {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIncomplete = "Incomplete";
constexpr std::string_view kFlushFailed = "Could not flush the transfer log";
constexpr auto kSyncInterval = std::chrono::seconds(5);
constexpr unsigned kFileMode = 0666;
constexpr off_t kTailChunk = 4096;

// Where the file's last complete line ends: just after its last line feed, or 0 without one.
Result<off_t> end_of_last_line(const platform::FileDescriptor &file, off_t size) {
  char chunk[kTailChunk];
  for (off_t end = size; end > 0;) {
    const off_t from = std::max<off_t>(0, end - kTailChunk);
    ssize_t got = ::pread(file.get(), chunk, static_cast<std::size_t>(end - from), from);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(platform::os_error_text(errno));
    if (got == 0) break;  // the file shrank meanwhile
    for (ssize_t i = got; i > 0; --i) {
      if (chunk[i - 1] == '\n') return from + i;
    }
    end = from;
  }
  return off_t{0};
}

// Bytes after the last line feed are what a kill or a full disk left of a line being written;
// they were never a record. A record appended after them would share their line, and readers,
// who stop at the first line they cannot take, would never see it or anything after it. So they
// are cut off, and the cut is forced to disk before anything new follows.
Status cut_torn_line(const platform::FileDescriptor &file, platform::FileSystem &files) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(platform::os_error_text(errno));
  auto whole = end_of_last_line(file, info.st_size);
  if (!whole) return std::move(whole).take_error();
  if (*whole == info.st_size) return {};
  if (files.truncate(file.get(), *whole) != 0) return fail(platform::os_error_text(errno));
  if (files.fsync(file.get()) != 0) return fail(platform::os_error_text(errno));
  return {};
}

// No lock is taken: readers and the size limit of other jobs may open or delete the file while
// it is written. Appending starts on a line of its own.
Result<platform::FileDescriptor> open_file(const LedgerIo &io, const fs::path &path, int flags) {
  int fd = io.files->open(AT_FDCWD, path.c_str(), O_RDWR | O_CLOEXEC | flags, kFileMode);
  if (fd < 0) return fail(platform::os_error_text(errno));
  platform::FileDescriptor file(fd);
  if ((flags & O_APPEND) != 0) RORO_TRY(cut_torn_line(file, *io.files));
  return file;
}

std::int64_t unix_seconds_since_1970(const runtime::Clock &clock) {
  std::int64_t now = clock.unix_seconds();
  return now < 0 ? 0 : now;
}

}  // namespace

LedgerWriter::LedgerWriter(std::string id, const LedgerIo &io)
    : id_(std::move(id)), io_(io), last_sync_(io.clock->now()) {}

void LedgerWriter::fail_with(std::string error) {
  if (!error_) error_ = std::move(error);
  file_.reset();  // its last flush is attempted and ignored
}

void LedgerWriter::write_record(const records::LedgerRecord &record) {
  if (!file_) return;
  std::string line = records::write_ledger_record(record);
  if (!is_utf8(line)) line = utf8_or_replaced(line);
  line += '\n';
  Status written = file_->write(line);
  if (!written) fail_with(written.error());
}

void LedgerWriter::sync_if_due() {
  runtime::SteadyTime now = io_.clock->now();
  if (now - last_sync_ < kSyncInterval) return;
  (void)file_->sync();
  last_sync_ = now;
}

LedgerWriter open_ledger(const fs::path &state_file, records::LedgerHeader header, bool fresh,
                         const LedgerIo &io) {
  LedgerWriter writer(ledger_id(header.direction, header.job_id), io);
  if (auto folder = ledger_dir(state_file)) trim_ledger_folder(*folder, {writer.id_});
  auto path = ledger_path_for_id(state_file, writer.id_);
  if (!path) {
    writer.error_ = path.error();
    return writer;
  }
  auto file = open_file(io, *path, O_CREAT | (fresh ? O_TRUNC : O_APPEND));
  if (!file) {
    writer.error_ = file.error();
    return writer;
  }
  writer.path_ = std::move(*path);
  writer.file_.emplace(std::move(*file), *io.files);
  writer.write_record(records::LedgerRecord{std::move(header)});
  // The page may read a running job's ledger before its first entry: it must find the header.
  if (writer.file_ && !writer.file_->flush()) writer.fail_with(std::string(kFlushFailed));
  return writer;
}

void append_ledger_entry(LedgerWriter &writer, records::LedgerEntry entry) {
  if (entry.outcome != kIncomplete) {
    writer.files_ += 1;
    writer.bytes_ += entry.size;  // wraps rather than stops counting
  }
  writer.write_record(records::LedgerRecord{std::move(entry)});
  if (!writer.file_) return;
  if (!writer.file_->flush()) {
    writer.fail_with(std::string(kFlushFailed));
    return;
  }
  writer.sync_if_due();
}

void close_ledger(LedgerWriter writer, std::string_view outcome, bool verified) {
  records::LedgerTrailer trailer{
      .outcome = std::string(outcome),
      .verified = verified,
      .files = writer.files_,
      .bytes = writer.bytes_,
      .finished_at = unix_seconds_since_1970(*writer.io_.clock),
      .log_error = writer.error_,
  };
  if (!writer.file_ && writer.path_) {
    // The file failed after it was opened; the trailer may still fit and tell why.
    if (auto file = open_file(writer.io_, *writer.path_, O_APPEND)) {
      writer.file_.emplace(std::move(*file), *writer.io_.files);
    }
  }
  writer.write_record(records::LedgerRecord{std::move(trailer)});
  if (!writer.file_) return;
  (void)writer.file_->flush();
  auto file = writer.file_->into_file();
  writer.file_.reset();
  if (!file) return;
  (void)writer.io_.files->fsync(file->get());
  (void)file->close();
}

}  // namespace roro::ledger
