// Shared pieces of the ledger tests: a private application-data folder and ledger lines.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "ledger/ledger_files.hpp"
#include "records/ledger_records.hpp"
#include "support/temp_folder.hpp"

namespace roro::ledger::testing {

namespace fs = std::filesystem;

using TempFolder = roro_test::TempFolder;

// Binary mode keeps the bytes exactly as given, and opening empties an existing file, so a test
// can replace a ledger's content.
inline void write_text(const fs::path &path, std::string_view text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A file that cannot be opened reads as an empty string, so a missing ledger and an empty one look
// alike here.
inline std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The writer tests spell out these defaults in their expected JSON, so changing one means changing
// that text as well.
inline records::LedgerHeader header(std::string job_id = "job-1", std::string direction = "Sent",
                                    std::int64_t started_at = 100) {
  return {.job_id = std::move(job_id), .direction = std::move(direction), .source_name = "Photos",
          .peer_name = "Desk", .started_at = started_at, .planned_files = 3, .planned_bytes = 30,
          .root = std::nullopt, .app_version = std::string(kAppVersion)};
}

// Size 10 and `at` 200 are fixed so that byte totals can be worked out by hand: three such entries
// make 30 bytes.
inline records::LedgerEntry entry(std::string path, std::uint64_t size = 10,
                                  std::string outcome = "Transferred") {
  return {.path = std::move(path), .size = size, .sha256 = std::nullopt,
          .outcome = std::move(outcome), .at = 200};
}

// Counts one file of 10 bytes, whatever entries a test puts before it; reading does not depend on
// the two agreeing.
inline records::LedgerTrailer trailer(std::string outcome = "Completed") {
  return {.outcome = std::move(outcome), .verified = true, .files = 1, .bytes = 10,
          .finished_at = 300};
}

// One ledger line with its line feed.
template <class Record>
std::string line(Record record) {
  return records::write_ledger_record(records::LedgerRecord{std::move(record)}) + "\n";
}

// A private application-data folder with its state file path and ledger folder.
class AppData {
 public:
  fs::path state_file() const { return temp_.path() / "state.json"; }
  fs::path folder() const { return temp_.path() / "transfer-ledgers"; }
  // The name is built with ledger_id, so files written here are found by readers and writers given
  // the same direction and job.
  fs::path ledger_path(std::string_view direction, std::string_view job_id) const {
    return folder() / (ledger_id(direction, job_id) + ".jsonl");
  }
  // Writes a ledger file of that job with the given content.
  fs::path put(std::string_view direction, std::string_view job_id, std::string_view content) const {
    fs::create_directories(folder());
    fs::path path = ledger_path(direction, job_id);
    write_text(path, content);
    return path;
  }

 private:
  TempFolder temp_;
};

}  // namespace roro::ledger::testing
