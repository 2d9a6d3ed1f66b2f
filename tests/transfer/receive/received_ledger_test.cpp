/*
 * Checks what record_received_ledger leaves on disk by reading the job's ledger file back and
 * comparing its records. Both tests fill the fixture's checkpoint, call the writer with the shared
 * offer and sender, and parse the result through ledger_records. Expected times come from the same
 * test clock that the state was given. One test covers the header, the outcome of each file and
 * the trailer totals, the other what remains when the same job is written twice.
 */
#include "transfer/receive/received_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/ledger_files.hpp"
#include "records/ledger_records.hpp"
#include "runtime/clock.hpp"
#include "state/state_file.hpp"
#include "support/temp_folder.hpp"

namespace roro::transfer {
namespace received_ledger_test {

using records::LedgerEntry;
using records::LedgerHeader;
using records::LedgerRecord;
using records::LedgerTrailer;
using records::ReceiveCheckpointEntry;

class ReceivedLedger : public ::testing::Test {
 protected:
  // Every record of the job's received ledger, in file order.
  std::vector<LedgerRecord> ledger_records() {
    // The id is built from the direction and job id, so this must name the same job as `offer`
    // below; otherwise the tests would look at another path than the one written.
    auto path = ledger::ledger_path_for_id(state.state_path, ledger::ledger_id("Received", "incoming-1"));
    EXPECT_TRUE(path.ok());
    auto text = state::read_whole_file(*path);
    EXPECT_TRUE(text.ok()) << (text ? "" : text.error());
    std::vector<LedgerRecord> out;
    // EXPECT_TRUE reports a failed read but does not stop, so return before dereferencing the
    // result.
    if (!text) return out;
    // Each record ends in a newline. Text after the last newline is not parsed, so a record cut
    // short there shows up as a wrong record count in the tests.
    for (std::size_t start = 0, end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
      auto record = records::read_ledger_record(std::string_view(*text).substr(start, end - start));
      EXPECT_TRUE(record.ok()) << (record ? "" : record.error());
      if (record) out.push_back(*record);
    }
    return out;
  }

  roro_test::TempFolder folder;
  runtime::TestClock clock;
  // The state keeps a pointer to the clock and a path inside the folder, so both are declared
  // before it and destroyed after it.
  state::KestrelState state{folder / "state.json", state::StateServices{.clock = &clock}, state::LoadedIdentity{},
                            state::PersistedState{}};
  // The planned 5 files and 50 bytes come from the offer. The entries in the first test add up to
  // only 18 bytes, so a header filled from the entries would be noticed.
  records::TransferStart offer{.job_id = "incoming-1", .source_name = "Photos", .total_files = 5, .total_bytes = 50};
  records::PairedDevice sender{.id = "dev-1", .display_name = "Desk"};
  records::ReceiveCheckpoint checkpoint{"incoming-1", "dev-1", "Photos", 5, 50, "/in", {}};
};

TEST_F(ReceivedLedger, OneEntryPerFileWithItsOutcome) {
  const std::string digest(64, 'c');
  // Inserted out of order: the ledger lists them by path.
  checkpoint.entries["d_e.txt"] = {.sha256 = digest, .final_path = "/in/d_e.txt", .size = 4, .completed = true};
  // Both kept_existing and reused are set here: the expected outcome is KeptExistingByRecipient,
  // so kept_existing takes precedence over reused.
  checkpoint.entries["b.txt"] = {.kept_existing = true, .sha256 = digest, .reused = true, .final_path = "/in/b.txt",
                                 .size = 2, .completed = true};
  // Never completed, hence Incomplete. Its empty final_path has to come back as an absent local
  // path, not as an empty string.
  checkpoint.entries["a.txt"] = {.final_path = "", .temporary_path = "/in/.a.part", .size = 1};
  checkpoint.entries["c.txt"] = {.reused = true, .final_path = "/in/c.txt", .size = 3, .completed = true};
  // Sorts before "c.txt" because it is a prefix of it. It has no digest, which leaves the outcome
  // Transferred and the ledger digest absent.
  checkpoint.entries["c"] = {.final_path = "/in/c", .size = 8, .completed = true};

  // The rename pairs map the saved path to the original one. "zz" matches no checkpoint entry and
  // must not add a record: one header, five entries and one trailer make seven.
  record_received_ledger(state, offer, sender, "/in", checkpoint, {{"d_e.txt", "d:e.txt"}, {"zz", "z:z"}},
                         "Completed", true);

  const auto records = ledger_records();
  ASSERT_EQ(records.size(), 7u);
  const auto &header = std::get<LedgerHeader>(records[0].value);
  EXPECT_EQ(header, (LedgerHeader{.job_id = "incoming-1", .direction = "Received", .source_name = "Photos",
                                  .peer_name = "Desk", .started_at = clock.unix_seconds(), .planned_files = 5,
                                  .planned_bytes = 50, .root = "/in", .app_version = "0.15.4"}));
  struct Expected {
    const char *path;
    const char *outcome;
    std::optional<std::string> local_path;
    std::optional<std::string> original_path;
    bool digest;
  };
  const Expected expected[] = {
      {"a.txt", "Incomplete", std::nullopt, std::nullopt, false},
      {"b.txt", "KeptExistingByRecipient", "/in/b.txt", std::nullopt, true},
      {"c", "Transferred", "/in/c", std::nullopt, false},
      {"c.txt", "AlreadyIdentical", "/in/c.txt", std::nullopt, false},
      {"d_e.txt", "Transferred", "/in/d_e.txt", "d:e.txt", true},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Record 0 is the header, so entry i sits at i + 1.
    const auto &entry = std::get<LedgerEntry>(records[i + 1].value);
    EXPECT_EQ(entry.path, expected[i].path);
    EXPECT_EQ(entry.outcome, expected[i].outcome) << entry.path;
    EXPECT_EQ(entry.local_path, expected[i].local_path) << entry.path;
    EXPECT_EQ(entry.original_path, expected[i].original_path) << entry.path;
    EXPECT_EQ(entry.sha256.has_value(), expected[i].digest) << entry.path;
    EXPECT_EQ(entry.size, checkpoint.entries.at(entry.path).size);
    EXPECT_EQ(entry.at, clock.unix_seconds());
  }
  const auto &trailer = std::get<LedgerTrailer>(records[6].value);
  EXPECT_EQ(trailer.outcome, "Completed");
  EXPECT_TRUE(trailer.verified);
  EXPECT_EQ(trailer.files, 4u) << "the incomplete file is not counted";
  // Reused and kept files count like received ones: 2 + 8 + 3 + 4 = 17, without the 1 byte of the
  // incomplete a.txt.
  EXPECT_EQ(trailer.bytes, 2u + 8u + 3u + 4u);
  EXPECT_FALSE(trailer.log_error.has_value());
}

TEST_F(ReceivedLedger, AnotherWriteReplacesTheEarlierAttempt) {
  checkpoint.entries["a.txt"] = {.final_path = "/in/a.txt", .size = 1, .completed = true};
  record_received_ledger(state, offer, sender, "/in", checkpoint, {}, "Cancelled", false);
  // The first write holds a header, one entry and a trailer. With the entry gone, the second
  // should leave two records; appending would have left five.
  checkpoint.entries.clear();
  record_received_ledger(state, offer, sender, "/in", checkpoint, {}, "Cancelled", false);

  const auto records = ledger_records();
  ASSERT_EQ(records.size(), 2u) << "one header and one trailer";
  ASSERT_TRUE(std::holds_alternative<LedgerHeader>(records[0].value));
  const auto &trailer = std::get<LedgerTrailer>(records[1].value);
  EXPECT_EQ(trailer.outcome, "Cancelled");
  EXPECT_FALSE(trailer.verified);
  EXPECT_EQ(trailer.files, 0u);
  EXPECT_EQ(trailer.bytes, 0u);
}

}  // namespace received_ledger_test
}  // namespace roro::transfer
