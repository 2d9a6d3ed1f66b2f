#include "records/checkpoint_records.hpp"

#include <algorithm>

namespace roro::records {
namespace {

// A count of nanoseconds can pass 64 bits (year 2554 onwards), so it is kept in 128.
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string file_identity_id(std::uint64_t volume, std::uint64_t index) {
  return std::to_string(volume) + ":" + std::to_string(index);
}

std::optional<std::string> modified_nanos_text(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  auto nanos = static_cast<unsigned __int128>(seconds) * 1'000'000'000u + nanoseconds;
  return decimal(nanos);
}

std::string write_checkpoint_record(const CheckpointJournalRecord& record) {
  return compact_json(record);
}

Result<CheckpointJournalRecord> read_checkpoint_record(std::string_view line) {
  return read_json<CheckpointJournalRecord>(line);
}

Result<ReceiveCheckpoint> read_receive_checkpoint(std::string_view text) {
  return read_json<ReceiveCheckpoint>(text);
}

}  // namespace roro::records
