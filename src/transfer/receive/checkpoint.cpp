#include "transfer/receive/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <variant>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "records/reports.hpp"
#include "records/status.hpp"
#include "state/history_writer.hpp"
#include "state/state_file.hpp"
#include "transfer/byte_size.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/protocol/file_exchange.hpp"
#include "transfer/receive/receive_subject.hpp"

// How the receive checkpoint keeps its promises, in full:
//
// The receive checkpoint on disk: one JSON-lines journal per incoming transfer in the "transfer-checkpoints" folder
// beside the state file, so that a receive cut off before its save receipt resumes on the next connection of the same
// transfer.
//
// The journal. Every line is one compact record followed by a line feed: a header first (job, device, source name,
// totals, receive folder), then entry lines; a later line for a path replaces an earlier one. Reading:
// - a last piece without its line feed is a torn write and is ignored, whatever it holds;
// - any other line that does not read (an empty one included) fails the whole journal with "Receive checkpoint journal
//   is damaged: {reader's error}";
// - "Receive checkpoint journal contains more than one header", "Receive checkpoint journal is missing its header" (an
//   entry first) and "Receive checkpoint journal is empty or incomplete" (no complete header line) refuse the other
//   malformed journals;
// - a file holding one whole checkpoint document (the older form) is read as well; the next rewrite turns it into a
//   journal;
// - content identities are brought to lower case as they are read (the rule of the message layer); one that is not 64
//   hex digits is dropped and its entry no longer counts as complete, so the file is proven or received again.
//
// Saving. One changed entry is appended as one line and flushed to disk while the journal is between 1 byte and max(4
// MiB, 3,072 bytes per entry); otherwise (and whenever the caller names no changed entry) the whole journal is
// rewritten through the state file's safe write, header first and entries in ascending byte order of their paths, so a
// failed rewrite leaves the previous file as it was.
//
// Temporary files. A checkpoint is read from disk and so is not trusted: a temporary file is only ever removed when its
// path lies inside the receive folder, its name is a hidden ".part" name, and the folder holding it is reached from the
// receive folder without crossing a symbolic link. Anything else is refused and left alone.
//
// Every call blocks on file I/O; load_receive_checkpoint_blocking belongs on the blocking pool, the others run in the
// receiving connection's task, or on the pool while that task waits for them (one writer per checkpoint file).

namespace roro::transfer {
namespace fs = std::filesystem;
using records::CheckpointEntryLine;
using records::CheckpointHeaderLine;
using records::CheckpointJournalRecord;
using records::ReceiveCheckpoint;
using records::ReceiveCheckpointEntry;

namespace {

// The whole file, or none when nothing has that name.
Result<std::optional<std::string>> read_if_present(const fs::path &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(platform::last_os_error_text());
  }
  platform::FileDescriptor file(fd);
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_os_error_text());
    }
    if (got == 0) return std::optional<std::string>(std::move(bytes));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// The size of the file at `path`, none when it cannot be looked at.
std::optional<std::uint64_t> size_of(const fs::path &path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool entry_exists(const fs::path &path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// One rule for identities, wherever they come from: lower case, or not at all.
void normalise_identity(std::optional<std::string> &identity, bool &trusted) {
  if (!identity) return;
  auto lowered = content_identity(*identity);
  if (lowered) {
    identity = std::move(*lowered);
  } else {
    identity.reset();
    trusted = false;
  }
}

void normalise_identities(ReceiveCheckpoint &checkpoint) {
  for (auto &[path, entry] : checkpoint.entries) {
    bool trusted = true;
    normalise_identity(entry.sha256, trusted);
    normalise_identity(entry.source_sha256, trusted);
    if (!trusted) {
      entry.completed = false;
      entry.reused = false;
      entry.identity.reset();
    }
  }
}

ReceiveCheckpoint fresh_checkpoint(const records::TransferStart &offer, std::string_view peer_id,
                                   const fs::path &receive_folder) {
  ReceiveCheckpoint checkpoint;
  checkpoint.job_id = offer.job_id;
  checkpoint.peer_id = std::string(peer_id);
  checkpoint.source_name = offer.source_name;
  checkpoint.total_files = offer.total_files;
  checkpoint.total_bytes = offer.total_bytes;
  checkpoint.receive_root = receive_folder.string();
  return checkpoint;
}

std::string attention(std::string_view text) { return needs_attention(text); }

// Room for about one entry line with three digests (the received data's, the source's and, with a
// replace decision, the existing file's), two paths and an identity: a rewrite reserves this much
// per line, so the whole journal is built without growing its buffer on the way.
constexpr std::size_t kEntryLineGuess = 736;

void append_entry_line(std::string &out, const std::string &path, const ReceiveCheckpointEntry &entry) {
  records::append_checkpoint_entry_record(out, path, entry);
  out += '\n';
}

Status append_line(const fs::path &path, std::string_view line, platform::FileSystem &files) {
  // Appending never creates: a journal that vanished is rewritten whole by the next save.
  int fd = files.open(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return fail(platform::last_os_error_text());
  platform::FileDescriptor file(fd);
  RORO_TRY(platform::write_all(file, line, files));
  RORO_TRY(platform::sync_file(file, files));
  return file.close();
}

// Where a temporary path of a checkpoint lies below the receive folder, or none when it does not
// lie strictly inside it or does not carry a temporary's name.
std::optional<fs::path> temporary_below(const fs::path &root, const fs::path &temporary) {
  if (!temporary.is_absolute()) return std::nullopt;
  const fs::path relative = temporary.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const auto &part : relative) {
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  }
  const std::string name = relative.filename().string();
  const std::string_view suffix = ".part";
  if (name.size() <= 1 + suffix.size() || name.front() != '.' ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  return relative;
}

// The temporaries of whole rewrites of the journal at `path` that never finished (the program
// ended half-way): ".{name}.{36-character id}.tmp" beside it. Nothing else writes a transfer's
// journal while the transfer is loaded, so each of them is left over and is removed.
void remove_unfinished_rewrites(const fs::path &path) {
  const std::string prefix = "." + path.filename().string() + ".";
  constexpr std::string_view kSuffix = ".tmp";
  std::error_code error;
  fs::directory_iterator it(path.parent_path(), error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 36 + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    struct stat info{};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    (void)::unlink(it->path().c_str());
  }
}

}  // namespace

bool same_folder(const fs::path &a, const fs::path &b) {
  if (a.empty() || b.empty()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Result<fs::path> receive_checkpoint_path(const state::KestrelState &state, std::string_view peer_id,
                                         std::string_view transfer_id) {
  const fs::path app_data = state.state_path.parent_path();
  if (app_data.empty()) return fail("Application data folder is unavailable");
  const fs::path folder = app_data / kCheckpointFolderName;
  RORO_TRY(platform::create_folders(folder));
  const std::string key = std::string(peer_id) + ":" + std::string(transfer_id);
  auto digest = platform::sha256(platform::as_bytes(key));
  if (!digest) return fail(digest.error());
  return folder / (platform::to_hex(*digest) + ".json");
}

void encode_journal_line(const CheckpointJournalRecord &record, std::string &out) {
  records::append_compact_json(out, record);
  out += '\n';
}

std::string encode_journal(const ReceiveCheckpoint &checkpoint) {
  std::string out;
  out.reserve(kEntryLineGuess * (checkpoint.entries.size() + 1));
  encode_journal_line(CheckpointJournalRecord{CheckpointHeaderLine{
                          checkpoint.job_id, checkpoint.peer_id, checkpoint.source_name,
                          checkpoint.total_files, checkpoint.total_bytes, checkpoint.receive_root}},
                      out);
  // std::map orders its text keys byte by byte, a prefix first: the journal's order.
  for (const auto &[path, entry] : checkpoint.entries) append_entry_line(out, path, entry);
  return out;
}

Result<ReceiveCheckpoint> parse_checkpoint_journal(std::string_view bytes) {
  std::optional<ReceiveCheckpoint> checkpoint;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) break;  // a torn last write, or nothing left
    auto record = records::read_checkpoint_record(bytes.substr(start, end - start));
    start = end + 1;
    if (!record) return fail("Receive checkpoint journal is damaged: " + record.error());
    if (auto *header = std::get_if<CheckpointHeaderLine>(&record->value)) {
      if (checkpoint) return fail("Receive checkpoint journal contains more than one header");
      checkpoint = ReceiveCheckpoint{header->job_id,      header->peer_id,     header->source_name,
                                     header->total_files, header->total_bytes, header->receive_root,
                                     {}};
      continue;
    }
    if (!checkpoint) return fail("Receive checkpoint journal is missing its header");
    auto &line = std::get<CheckpointEntryLine>(record->value);
    checkpoint->entries.insert_or_assign(std::move(line.path), std::move(line.entry));
  }
  if (!checkpoint) return fail("Receive checkpoint journal is empty or incomplete");
  return std::move(*checkpoint);
}

Result<ReceiveCheckpoint> parse_receive_checkpoint(std::string_view bytes) {
  auto checkpoint = records::read_receive_checkpoint(bytes);
  if (!checkpoint) checkpoint = parse_checkpoint_journal(bytes);
  if (!checkpoint) return checkpoint;
  normalise_identities(*checkpoint);
  return checkpoint;
}

std::uint64_t journal_append_limit(std::size_t entries) {
  const std::uint64_t count = entries;
  const std::uint64_t per_entry = count > std::numeric_limits<std::uint64_t>::max() / kJournalBytesPerEntry
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : count * kJournalBytesPerEntry;
  return std::max(kJournalAppendFloor, per_entry);
}

Result<ReceiveCheckpoint> open_receive_checkpoint(const fs::path &checkpoint_path,
                                                  const records::TransferStart &offer, std::string_view peer_id,
                                                  const fs::path &receive_folder) {
  if (auto made = platform::create_folders(receive_folder); !made) {
    return fail(attention("Cannot create selected receive folder: " + made.error()));
  }
  auto bytes = read_if_present(checkpoint_path);
  if (!bytes) return fail("Could not read receive checkpoint: " + bytes.error());

  std::optional<ReceiveCheckpoint> stored;
  if (*bytes) {
    auto parsed = parse_receive_checkpoint(**bytes);
    if (!parsed) return parsed;
    // Another transfer's or device's file under this name is stale: the next rewrite replaces it.
    if (parsed->job_id == offer.job_id && parsed->peer_id == peer_id) stored = std::move(*parsed);
  }
  ReceiveCheckpoint checkpoint = stored ? std::move(*stored) : fresh_checkpoint(offer, peer_id, receive_folder);

  auto selected = platform::canonical_path(receive_folder);
  if (!selected) return fail(attention("Selected receive folder is unavailable: " + selected.error()));
  auto previous = platform::canonical_path(checkpoint.receive_root);
  if (!previous) {
    return fail(attention("Previous receive folder is unavailable: " + previous.error() +
                          ". Start a new transfer to the selected folder."));
  }
  if (!same_folder(*selected, *previous)) {
    return fail(attention(
        "The receive folder changed since this transfer started. Saved files are untouched. Start a new "
        "transfer to the selected folder."));
  }
  checkpoint.receive_root = selected->string();
  checkpoint.source_name = offer.source_name;
  checkpoint.total_files = offer.total_files;
  checkpoint.total_bytes = offer.total_bytes;
  return checkpoint;
}

Status migrate_receive_checkpoint(const fs::path &older_path, const fs::path &current_path,
                                  std::string_view sender_job_id, std::string_view scoped_id,
                                  std::string_view peer_id) {
  if (!entry_exists(older_path)) return {};
  auto bytes = state::read_whole_file(older_path);
  if (!bytes) return fail(bytes.error());
  auto older = parse_receive_checkpoint(*bytes);
  if (!older) return fail(older.error());
  if (older->job_id != sender_job_id || older->peer_id != peer_id) {
    return fail(std::string(kCheckpointIdentityMismatch));
  }
  if (!entry_exists(current_path)) {
    older->job_id = std::string(scoped_id);
    RORO_TRY(persist_receive_checkpoint(current_path, *older, std::nullopt));
  }
  return platform::remove_file(older_path);
}

namespace {

// Whether a journal of `size` bytes takes one more line for `checkpoint` rather than a rewrite.
bool takes_a_line(std::uint64_t size, const ReceiveCheckpoint &checkpoint) {
  return size >= 1 && size <= journal_append_limit(checkpoint.entries.size());
}

// Puts the appended line that saves the entry of `changed_path` in `line`.
Status entry_line(const ReceiveCheckpoint &checkpoint, std::string_view changed_path, std::string &line) {
  auto entry = checkpoint.entries.find(std::string(changed_path));
  if (entry == checkpoint.entries.end()) return fail(std::string(kChangedEntryMissing));
  line.clear();
  append_entry_line(line, entry->first, entry->second);
  return {};
}

}  // namespace

Status persist_receive_checkpoint(const fs::path &checkpoint_path, const ReceiveCheckpoint &checkpoint,
                                  std::optional<std::string_view> changed_path, platform::FileSystem &files) {
  if (changed_path) {
    const auto size = size_of(checkpoint_path);
    if (size && takes_a_line(*size, checkpoint)) {
      std::string line;
      RORO_TRY(entry_line(checkpoint, *changed_path, line));
      return append_line(checkpoint_path, line, files);
    }
  }
  return state::write_state_file(checkpoint_path, encode_journal(checkpoint), false, files);
}

Status CheckpointJournal::save(const ReceiveCheckpoint &checkpoint, std::optional<std::string_view> changed_path) {
  if (changed_path) {
    if (!file_.is_open()) {
      // Appending never creates: a journal that vanished is rewritten whole below.
      int fd = files_.open(AT_FDCWD, path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0);
      if (fd >= 0) file_ = platform::FileDescriptor(fd);
    }
    struct stat info{};
    if (file_.is_open() && ::fstat(file_.get(), &info) == 0 && info.st_nlink > 0 && S_ISREG(info.st_mode) &&
        info.st_size >= 0 && takes_a_line(static_cast<std::uint64_t>(info.st_size), checkpoint)) {
      RORO_TRY(entry_line(checkpoint, *changed_path, line_));
      // The line and its flush to disk in one call where the kernel can.
      if (Status written = platform::write_all_synced(file_, line_, files_); !written) {
        file_ = platform::FileDescriptor();
        return written;
      }
      return {};
    }
  }
  file_ = platform::FileDescriptor();  // the rewrite puts a new file in place of the held one
  return state::write_state_file(path_, encode_journal(checkpoint), false, files_);
}

Status remove_receive_temporary(const fs::path &receive_root, std::string_view temporary_path,
                                platform::FileSystem &files) {
  auto refused = [&] { return fail("Refused to remove a file outside the receive folder: " + std::string(temporary_path)); };
  auto root = platform::canonical_path(receive_root);
  if (!root) return refused();
  // The stored text is compared as given and as it reads against the canonical folder, so a
  // checkpoint written before the folder was resolved still finds its files.
  std::optional<fs::path> relative = temporary_below(*root, fs::path(temporary_path));
  if (!relative) relative = temporary_below(receive_root, fs::path(temporary_path));
  if (!relative) return refused();
  auto root_folder = platform::open_folder(*root);
  if (!root_folder) return fail(root_folder.error());
  auto folder = platform::open_folder_beneath(*root_folder, relative->parent_path().string(), files);
  if (!folder) {
    if (folder.error().find("(os error 2)") != std::string::npos) return {};
    return fail(folder.error());
  }
  const std::string name = relative->filename().string();
  if (files.unlink(folder->get(), name.c_str()) != 0 && errno != ENOENT) {
    return fail(platform::last_os_error_text());
  }
  return {};
}

Status discard_receive_checkpoint(const fs::path &checkpoint_path, const ReceiveCheckpoint &checkpoint,
                                  bool remove_temporaries) {
  if (remove_temporaries) {
    for (const auto &[path, entry] : checkpoint.entries) {
      if (!entry.completed) (void)remove_receive_temporary(checkpoint.receive_root, entry.temporary_path);
    }
  }
  if (::unlink(checkpoint_path.c_str()) != 0) return fail(platform::last_os_error_text());
  return {};
}

Result<LoadedCheckpoint> load_receive_checkpoint_blocking(const CheckpointLoadRequest &request) {
  if (request.hooks.connection_disabled && request.hooks.connection_disabled->load()) {
    return fail(retryable_error(kConnectionDisabledText));
  }
  remove_unfinished_rewrites(request.current_path);
  RORO_TRY(migrate_receive_checkpoint(request.older_path, request.current_path, request.sender_job_id,
                                      request.offer.job_id, request.peer_id));
  auto checkpoint =
      open_receive_checkpoint(request.current_path, request.offer, request.peer_id, request.receive_folder);
  if (!checkpoint) return fail(checkpoint.error());
  auto verified = verify_saved_files(*checkpoint, request.hooks);
  if (!verified) return fail(verified.error());
  RORO_TRY(persist_receive_checkpoint(request.current_path, *checkpoint, std::nullopt));
  return LoadedCheckpoint{std::move(*checkpoint), *verified};
}

Status record_cancelled_receive(state::KestrelState &state, runtime::EventSink &events,
                                const records::TransferStart &offer, const records::PairedDevice &sender,
                                const fs::path &receive_folder, std::uint64_t bytes_received,
                                std::uint64_t files_verified) {
  const std::string detail = "Cancelled after receiving " + format_byte_size(bytes_received) + " of " +
                             format_byte_size(offer.total_bytes) + " and verifying " +
                             std::to_string(files_verified) + " of " + std::to_string(offer.total_files) +
                             " files. Completed files were kept; the incomplete file was removed.";
  emit_transfer_progress(events, receive_subject(offer, sender)
                                     .report(records::kProgressCancelled, "Cancelled", bytes_received,
                                             files_verified, detail));

  auto record_id = platform::uuid_v4();
  if (!record_id) return fail(record_id.error());
  records::TransferRecord record;
  record.record_id = std::move(*record_id);
  record.job_id = offer.job_id;
  record.direction = records::kReceived;
  record.source_name = offer.source_name;
  record.peer_name = sender.display_name;
  record.local_path = receive_folder.string();
  record.bytes_transferred = bytes_received;
  record.files_transferred = files_verified;
  record.planned_bytes = offer.total_bytes;
  record.planned_files = offer.total_files;
  record.outcome = records::kOutcomeCancelled;
  record.detail = detail;
  record.finished_at = std::max<std::int64_t>(0, state.clock.unix_seconds());
  record.scheduled = offer.scheduled;
  record.renamed_files = offer.renames;
  return state::add_history_record(state, std::move(record));
}

}  // namespace roro::transfer
