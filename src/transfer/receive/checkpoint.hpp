// The receive checkpoint on disk: one JSON-lines journal per incoming transfer in the "transfer-checkpoints" folder
// beside the state file, so that a receive cut off before its save receipt resumes on the next connection of the
// same transfer.
//
// Promises:
// - reading: a torn last line is ignored; any other line that does not read fails the whole journal with "Receive
//   checkpoint journal is damaged: {reader's error}"; "Receive checkpoint journal contains more than one header",
//   "Receive checkpoint journal is missing its header" and "Receive checkpoint journal is empty or incomplete"
//   refuse the other malformed journals; the older whole-document form is read as well;
// - saving appends one changed entry, or rewrites the whole journal through the state file's safe write, so a failed
//   rewrite leaves the previous file as it was;
// - a temporary file is only removed inside the receive folder, under a hidden ".part" name, reached from the receive
//   folder without crossing a symbolic link; anything else is refused and left alone;
// - every call blocks on file I/O: load_receive_checkpoint_blocking on the blocking pool, the others in the
//   receiving connection's task or on the pool while it waits (one writer per checkpoint file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"
#include "platform/fs.hpp"
#include "records/checkpoint_records.hpp"
#include "records/paired_device.hpp"
#include "records/peer_records.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/receive/saved_files.hpp"

namespace roro::transfer {

inline constexpr std::string_view kCheckpointFolderName = "transfer-checkpoints";
inline constexpr std::uint64_t kJournalAppendFloor = 4ull << 20;
inline constexpr std::uint64_t kJournalBytesPerEntry = 3'072;
inline constexpr std::string_view kCheckpointIdentityMismatch = "Checkpoint identity mismatch";
inline constexpr std::string_view kChangedEntryMissing = "Changed checkpoint entry is missing";

// "{application data}/transfer-checkpoints/{hex SHA-256 of "peer_id:transfer_id"}.json"; the
// folder is created with its parents. "Application data folder is unavailable" when the state
// file has no folder, else the system's sentence.
Result<std::filesystem::path> receive_checkpoint_path(const state::KestrelState &state, std::string_view peer_id,
                                                      std::string_view transfer_id);

// Two paths name the same folder when their components are equal one by one; an empty path never
// names one.
bool same_folder(const std::filesystem::path &a, const std::filesystem::path &b);

// Appends the record's compact text and a line feed.
void encode_journal_line(const records::CheckpointJournalRecord &record, std::string &out);

// The header line and one entry line per path in ascending byte order.
std::string encode_journal(const records::ReceiveCheckpoint &checkpoint);

Result<records::ReceiveCheckpoint> parse_checkpoint_journal(std::string_view bytes);

// The older whole-document form first, then the journal; a journal error comes back unchanged.
// Identities are lower-cased as described above.
Result<records::ReceiveCheckpoint> parse_receive_checkpoint(std::string_view bytes);

// The largest journal that still takes an appended line: max(4 MiB, 3,072 x entries), saturating.
std::uint64_t journal_append_limit(std::size_t entries);

// The stored checkpoint of this transfer (same job id and device), or a fresh one, with its header
// refreshed from the offer and receive_root the canonical receive folder. Refusals carry the
// attention prefix: "Cannot create selected receive folder: ", "Selected receive folder is
// unavailable: ", "Previous receive folder is unavailable: {error}. Start a new transfer to the
// selected folder.", "The receive folder changed since this transfer started. Saved files are
// untouched. Start a new transfer to the selected folder."; an unreadable file gives "Could not
// read receive checkpoint: {error}". Writes nothing but the receive folder.
Result<records::ReceiveCheckpoint> open_receive_checkpoint(const std::filesystem::path &checkpoint_path,
                                                           const records::TransferStart &offer,
                                                           std::string_view peer_id,
                                                           const std::filesystem::path &receive_folder);

// Moves a checkpoint kept under the sender's job id to the current name (a current file wins), then
// removes the older file. No older file: done. An older file of another job or device fails with
// "Checkpoint identity mismatch" and stays untouched, as it does on any failure before the move.
Status migrate_receive_checkpoint(const std::filesystem::path &older_path, const std::filesystem::path &current_path,
                                  std::string_view sender_job_id, std::string_view scoped_id,
                                  std::string_view peer_id);

// With `changed_path` the caller says only that entry changed since the last save: it is appended
// when the journal allows ("Changed checkpoint entry is missing" when it is not in the map);
// otherwise, or without one, the whole journal is rewritten.
Status persist_receive_checkpoint(const std::filesystem::path &checkpoint_path,
                                  const records::ReceiveCheckpoint &checkpoint,
                                  std::optional<std::string_view> changed_path,
                                  platform::FileSystem &files = platform::system_file_system());

// The journal of one receive, kept open between saves while its receive runs: save() does what
// persist_receive_checkpoint does, but appends through the file it already holds. Before each
// append the held file is looked at: when it no longer has a name (removed or replaced meanwhile)
// or its size is outside the append range, the whole journal is rewritten and opened again. One
// writer per journal, as above.
class CheckpointJournal {
 public:
  explicit CheckpointJournal(std::filesystem::path path,
                             platform::FileSystem &files = platform::system_file_system())
      : path_(std::move(path)), files_(files) {}
  CheckpointJournal(const CheckpointJournal &) = delete;
  CheckpointJournal &operator=(const CheckpointJournal &) = delete;

  const std::filesystem::path &path() const { return path_; }
  Status save(const records::ReceiveCheckpoint &checkpoint, std::optional<std::string_view> changed_path);

 private:
  std::filesystem::path path_;
  platform::FileSystem &files_;
  platform::FileDescriptor file_;  // the journal as last opened for appends
  std::string line_;               // the appended line, its room kept from one save to the next
};

// Removes one temporary file of a receive under the rules above. A name already gone is no error;
// a path outside the rules gives "Refused to remove a file outside the receive folder: {path}".
Status remove_receive_temporary(const std::filesystem::path &receive_root, std::string_view temporary_path,
                                platform::FileSystem &files = platform::system_file_system());

// With `remove_temporaries`, first removes the temporary file of every unfinished entry (failures
// and refusals ignored); then removes the checkpoint file and answers that removal.
Status discard_receive_checkpoint(const std::filesystem::path &checkpoint_path,
                                  const records::ReceiveCheckpoint &checkpoint, bool remove_temporaries);

struct CheckpointLoadRequest {
  std::filesystem::path older_path;    // named by the sender's job id
  std::filesystem::path current_path;  // named by the scoped incoming id
  std::string sender_job_id;
  records::TransferStart offer;  // job_id is the scoped incoming id
  std::string peer_id;
  std::filesystem::path receive_folder;
  VerificationHooks hooks;
};

struct LoadedCheckpoint {
  records::ReceiveCheckpoint checkpoint;
  SavedProgress verified;
};

// In order: a disabled connection fails with the retryable connection text; the temporary files of
// whole rewrites of the current journal that were cut off are removed; migration; opening;
// re-verification of the saved files (verify_saved_files); a rewrite of the whole journal, so
// every loaded checkpoint starts compacted and exists on disk.
Result<LoadedCheckpoint> load_receive_checkpoint_blocking(const CheckpointLoadRequest &request);

// The sender cancelled: one "Cancelled" progress event and one history record, both saying "Cancelled
// after receiving {bytes} of {total} and verifying {files} of {total files} files. Completed files
// were kept; the incomplete file was removed.". Answers the history's failure.
Status record_cancelled_receive(state::KestrelState &state, runtime::EventSink &events,
                                const records::TransferStart &offer, const records::PairedDevice &sender,
                                const std::filesystem::path &receive_folder, std::uint64_t bytes_received,
                                std::uint64_t files_verified);

}  // namespace roro::transfer
