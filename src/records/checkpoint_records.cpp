#include "records/checkpoint_records.hpp"

#include <charconv>
#include <iterator>

namespace roro::records {
namespace {

// A count of nanoseconds can pass 64 bits (year 2554 onwards), so it is kept in 128.
std::string decimal(unsigned __int128 value) {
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
  char text[2 * 20 + 1];
  char* end = std::to_chars(text, std::end(text), volume).ptr;
  *end++ = ':';
  end = std::to_chars(end, std::end(text), index).ptr;
  return std::string(text, end);
}

std::optional<std::string> modified_nanos_text(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  auto nanos = static_cast<unsigned __int128>(seconds) * 1'000'000'000u + nanoseconds;
  return decimal(nanos);
}

std::string write_checkpoint_record(const CheckpointJournalRecord& record) {
  return compact_json(record);
}

void append_checkpoint_entry_record(std::string& out, const std::string& path, const ReceiveCheckpointEntry& entry) {
  // The envelope of the "entry" variant as the record's declaration writes it: the tag first,
  // then its two keys in order.
  out += R"({"record":"entry","path":)";
  append_compact_json(out, path);
  out += R"(,"entry":)";
  append_compact_json(out, entry);
  out += '}';
}

Result<CheckpointJournalRecord> read_checkpoint_record(std::string_view line) {
  return read_json<CheckpointJournalRecord>(line);
}

Result<ReceiveCheckpoint> read_receive_checkpoint(std::string_view text) {
  return read_json<ReceiveCheckpoint>(text);
}

}  // namespace roro::records
