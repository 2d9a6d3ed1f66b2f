/*
 * Turns the checkpoint of a receive into its ledger: a header from the offer and the sender, a
 * line for each checkpoint entry, then the closing outcome. Each line's outcome is worked out from
 * the entry's flags alone, while the outcome of the whole transfer and `verified` come from the
 * caller and go unchanged to the close. The writer lives only within the one call that opens,
 * fills and closes it.
 */
#include "transfer/receive/received_ledger.hpp"

#include <algorithm>
#include <utility>

#include "ledger/ledger_files.hpp"
#include "ledger/ledger_writer.hpp"
#include "records/status.hpp"

namespace roro::transfer {

namespace {

// A clock that stands before 1970 gives 0, so no negative time reaches the ledger.
std::int64_t unix_now(const state::KestrelState &state) { return std::max<std::int64_t>(0, state.clock.unix_seconds()); }

}  // namespace

// The order of the tests decides when several flags are set: an unfinished entry is incomplete
// even if marked reused, and one both kept and reused counts as kept.
std::string_view received_file_outcome(const records::ReceiveCheckpointEntry &entry) {
  if (!entry.completed) return kFileIncomplete;
  if (entry.kept_existing) return kFileKeptExisting;
  if (entry.reused) return kFileAlreadyIdentical;
  return kFileTransferred;
}

void record_received_ledger(state::KestrelState &state, const records::TransferStart &offer,
                            const records::PairedDevice &sender, const std::filesystem::path &receive_folder,
                            const records::ReceiveCheckpoint &checkpoint,
                            const std::unordered_map<std::string, std::string> &rename_sources,
                            std::string_view outcome, bool verified) {
  records::LedgerHeader header;
  header.job_id = offer.job_id;
  header.direction = records::kReceived;
  header.source_name = offer.source_name;
  header.peer_name = sender.display_name;
  header.started_at = unix_now(state);
  header.planned_files = offer.total_files;
  header.planned_bytes = offer.total_bytes;
  header.root = receive_folder.string();
  header.app_version = ledger::kAppVersion;
  // Fresh: a receive that took several connections still leaves one attempt.
  ledger::LedgerWriter writer =
      ledger::open_ledger(state.state_path, std::move(header), true, {.clock = &state.clock});

  // The checkpoint's map already orders paths byte by byte, a prefix first.
  for (const auto &[path, entry] : checkpoint.entries) {
    records::LedgerEntry line;
    line.path = path;
    line.size = entry.size;
    line.sha256 = entry.sha256;
    line.outcome = received_file_outcome(entry);
    if (!entry.final_path.empty()) line.local_path = entry.final_path;
    // A path missing from the map leaves the original path unset.
    if (auto source = rename_sources.find(path); source != rename_sources.end()) line.original_path = source->second;
    // Read as the line is written, so it does not tell when the file arrived.
    line.at = unix_now(state);
    ledger::append_ledger_entry(writer, std::move(line));
  }
  ledger::close_ledger(std::move(writer), outcome, verified);
}

}  // namespace roro::transfer
