// The saved state of an interrupted receive: the identity of a committed file, the state of one
// file, the whole checkpoint, and the lines of the journal that holds a checkpoint on disk (a
// header line, then one line per saved entry). All keys are snake_case.
//
// Journal lines are written compactly and read one line at a time; a whole checkpoint document is
// only ever read (older checkpoint files), never written. Equality is field by field, texts byte
// for byte; copies are deep.
//
// Three keys of an entry came later than the rest: "synced_length", "commit_choice" and
// "existing_sha256". They are left out while they have no value, so an entry without them is
// written exactly as before, and a journal written before them reads with them absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/json.hpp"
#include "runtime/result.hpp"

namespace roro::records {

// Who a file on disk is, at the moment it was looked at.
struct SavedFileIdentity {
  std::string id;              // "{volume}:{file index}"
  std::string modified_nanos;  // last-write time, nanoseconds since 1970, in decimal
  std::uint64_t size = 0;
  bool operator==(const SavedFileIdentity&) const = default;
};
constexpr auto describe(tag<SavedFileIdentity>) {
  return record<SavedFileIdentity>("SavedFileIdentity",
      key("id", &SavedFileIdentity::id),
      key("modified_nanos", &SavedFileIdentity::modified_nanos),
      key("size", &SavedFileIdentity::size));
}

// The identity text of a file: its volume and its index on that volume.
std::string file_identity_id(std::uint64_t volume, std::uint64_t index);

// A last-write time as nanoseconds since 1970 in decimal; none for a time before 1970, which
// leaves the file without an identity. `nanoseconds` is the part below one second.
std::optional<std::string> modified_nanos_text(std::int64_t seconds, std::uint32_t nanoseconds);

// The receiving user's answer to a same-name review.
enum class ConflictChoice { keep_both, replace, keep_existing };
constexpr auto describe(tag<ConflictChoice>) {
  return enumeration<ConflictChoice>("ConflictChoice", {"keep-both", "replace", "keep-existing"});
}

// The saved state of one file of a receive.
struct ReceiveCheckpointEntry {
  bool needs_review = false;  // waits for the user's same-name review
  std::optional<std::string> source_sha256;
  bool kept_existing = false;
  std::optional<std::string> sha256;
  bool reused = false;
  std::string final_path;
  std::string temporary_path;
  std::uint64_t size = 0;
  bool completed = false;
  bool commit_started = false;  // saved before the staged file is moved into place
  std::optional<SavedFileIdentity> identity;
  // Bytes of the temporary file known to be on disk: a crash may leave more bytes than were
  // flushed, and only this prefix may be trusted on resume. Absent in older journals.
  std::optional<std::uint64_t> synced_length;
  // Saved with commit_started, before the disk operation: the decision an interrupted commit
  // carries out on the next attempt instead of asking again.
  std::optional<ConflictChoice> commit_choice;
  // Saved with a "replace" decision: the SHA-256 of the existing file the user agreed to replace,
  // as proven after the answer. A resumed replace goes on only while the existing file still has it.
  std::optional<std::string> existing_sha256;
  bool operator==(const ReceiveCheckpointEntry&) const = default;
};
constexpr auto describe(tag<ReceiveCheckpointEntry>) {
  using E = ReceiveCheckpointEntry;
  return record<E>("ReceiveCheckpointEntry",
      key("needs_review", &E::needs_review, KeyRule::defaulted),
      key("source_sha256", &E::source_sha256, KeyRule::defaulted),
      key("kept_existing", &E::kept_existing, KeyRule::defaulted),
      key("sha256", &E::sha256, KeyRule::defaulted),
      key("reused", &E::reused, KeyRule::defaulted),
      key("final_path", &E::final_path),
      key("temporary_path", &E::temporary_path),
      key("size", &E::size),
      key("completed", &E::completed),
      key("commit_started", &E::commit_started, KeyRule::defaulted),
      key("identity", &E::identity, KeyRule::defaulted),
      key("synced_length", &E::synced_length, KeyRule::defaulted | KeyRule::omitted_when_none),
      key("commit_choice", &E::commit_choice, KeyRule::defaulted | KeyRule::omitted_when_none),
      key("existing_sha256", &E::existing_sha256, KeyRule::defaulted | KeyRule::omitted_when_none));
}

// The whole checkpoint of one incoming transfer; entries keyed by the manifest's path text.
struct ReceiveCheckpoint {
  std::string job_id;
  std::string peer_id;
  std::string source_name;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::string receive_root;
  std::map<std::string, ReceiveCheckpointEntry> entries;
  bool operator==(const ReceiveCheckpoint&) const = default;
};
constexpr auto describe(tag<ReceiveCheckpoint>) {
  return record<ReceiveCheckpoint>("ReceiveCheckpoint",
      key("job_id", &ReceiveCheckpoint::job_id),
      key("peer_id", &ReceiveCheckpoint::peer_id),
      key("source_name", &ReceiveCheckpoint::source_name),
      key("total_files", &ReceiveCheckpoint::total_files),
      key("total_bytes", &ReceiveCheckpoint::total_bytes),
      key("receive_root", &ReceiveCheckpoint::receive_root),
      key("entries", &ReceiveCheckpoint::entries));
}

// The journal's first line: the checkpoint without its entries.
struct CheckpointHeaderLine {
  std::string job_id;
  std::string peer_id;
  std::string source_name;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::string receive_root;
  bool operator==(const CheckpointHeaderLine&) const = default;
};
constexpr auto describe(tag<CheckpointHeaderLine>) {
  using H = CheckpointHeaderLine;
  return struct_variant<H>("CheckpointJournalRecord::Header",
      key("job_id", &H::job_id),
      key("peer_id", &H::peer_id),
      key("source_name", &H::source_name),
      key("total_files", &H::total_files),
      key("total_bytes", &H::total_bytes),
      key("receive_root", &H::receive_root));
}

// A journal line saving one file's entry; a later line for the same path replaces it.
struct CheckpointEntryLine {
  std::string path;
  ReceiveCheckpointEntry entry;
  bool operator==(const CheckpointEntryLine&) const = default;
};
constexpr auto describe(tag<CheckpointEntryLine>) {
  return struct_variant<CheckpointEntryLine>("CheckpointJournalRecord::Entry",
      key("path", &CheckpointEntryLine::path),
      key("entry", &CheckpointEntryLine::entry));
}

struct CheckpointJournalRecord {
  std::variant<CheckpointHeaderLine, CheckpointEntryLine> value;
  bool operator==(const CheckpointJournalRecord&) const = default;
};
constexpr auto describe(tag<CheckpointJournalRecord>) {
  return internally_tagged<CheckpointJournalRecord>(
      "CheckpointJournalRecord", &CheckpointJournalRecord::value, {"header", "entry"});
}

// The compact text of one journal line, without its line end.
std::string write_checkpoint_record(const CheckpointJournalRecord& record);

// Appends the same text as write_checkpoint_record of CheckpointEntryLine{path, entry}, without
// first copying the entry into a record and key by key rather than through the record's type
// table: the line saved for every change of a receive. A key added to the entry's declaration
// must be added here too.
void append_checkpoint_entry_record(std::string& out, const std::string& path, const ReceiveCheckpointEntry& entry);

// Reads one journal line given without its line end.
Result<CheckpointJournalRecord> read_checkpoint_record(std::string_view line);

// Reads a whole checkpoint document.
Result<ReceiveCheckpoint> read_receive_checkpoint(std::string_view text);

}  // namespace roro::records
