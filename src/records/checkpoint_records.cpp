#include "records/checkpoint_records.hpp"

#include <charconv>
#include <iterator>
#include <limits>

namespace roro::records {
namespace {

// A count of nanoseconds can pass 64 bits (year 2554 onwards), so it is kept in 128; one that fits
// in 64 bits is written with 64-bit arithmetic, a digit of the wider one costs a slow division.
std::string decimal(unsigned __int128 value) {
  if (value <= std::numeric_limits<std::uint64_t>::max()) return std::to_string(static_cast<std::uint64_t>(value));
  char digits[40];
  char* first = std::end(digits);
  do {
    *--first = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(first, std::end(digits));
}

}  // namespace

std::string file_identity_id(std::uint64_t volume, std::uint64_t index) {
  char volume_digits[20];
  char index_digits[20];
  char* volume_end = std::to_chars(volume_digits, std::end(volume_digits), volume).ptr;
  char* index_end = std::to_chars(index_digits, std::end(index_digits), index).ptr;
  std::string id;
  id.reserve(static_cast<std::size_t>((volume_end - volume_digits) + 1 + (index_end - index_digits)));
  id.append(volume_digits, volume_end);
  id += ':';
  id.append(index_digits, index_end);
  return id;
}

std::optional<std::string> modified_nanos_text(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  auto nanos = static_cast<unsigned __int128>(seconds) * 1'000'000'000u + nanoseconds;
  return decimal(nanos);
}

std::string write_checkpoint_record(const CheckpointJournalRecord& record) {
  return compact_json(record);
}

namespace {

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  out.append(digits, std::to_chars(digits, std::end(digits), value).ptr);
}

void append_flag(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) append_compact_json(out, *text);
  else out += "null";
}

}  // namespace

void append_checkpoint_entry_record(std::string& out, const std::string& path, const ReceiveCheckpointEntry& entry) {
  // The "entry" variant as the declarations write it: the tag first, then its two keys, and the
  // entry's keys in their declared order; texts go through the common writer, so they are escaped
  // alike.
  out += R"({"record":"entry","path":)";
  append_compact_json(out, path);
  out += R"(,"entry":{"needs_review":)";
  append_flag(out, entry.needs_review);
  out += R"(,"source_sha256":)";
  append_optional_text(out, entry.source_sha256);
  out += R"(,"kept_existing":)";
  append_flag(out, entry.kept_existing);
  out += R"(,"sha256":)";
  append_optional_text(out, entry.sha256);
  out += R"(,"reused":)";
  append_flag(out, entry.reused);
  out += R"(,"final_path":)";
  append_compact_json(out, entry.final_path);
  out += R"(,"temporary_path":)";
  append_compact_json(out, entry.temporary_path);
  out += R"(,"size":)";
  append_number(out, entry.size);
  out += R"(,"completed":)";
  append_flag(out, entry.completed);
  out += R"(,"commit_started":)";
  append_flag(out, entry.commit_started);
  out += R"(,"identity":)";
  if (const auto& identity = entry.identity) {
    out += R"({"id":)";
    append_compact_json(out, identity->id);
    out += R"(,"modified_nanos":)";
    append_compact_json(out, identity->modified_nanos);
    out += R"(,"size":)";
    append_number(out, identity->size);
    out += '}';
  } else {
    out += "null";
  }
  // Left out while they have no value.
  if (entry.synced_length) {
    out += R"(,"synced_length":)";
    append_number(out, *entry.synced_length);
  }
  if (entry.commit_choice) {
    out += R"(,"commit_choice":)";
    append_compact_json(out, *entry.commit_choice);
  }
  if (entry.existing_sha256) {
    out += R"(,"existing_sha256":)";
    append_compact_json(out, *entry.existing_sha256);
  }
  out += "}}";
}

Result<CheckpointJournalRecord> read_checkpoint_record(std::string_view line) {
  return read_json<CheckpointJournalRecord>(line);
}

Result<ReceiveCheckpoint> read_receive_checkpoint(std::string_view text) {
  return read_json<ReceiveCheckpoint>(text);
}

}  // namespace roro::records
