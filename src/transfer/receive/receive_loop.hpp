// The receiving side of one admitted transfer connection, from the sender's manifest to the last
// committed and proven file.
//
// Preparation, in this order and never repeated:
// - the receive folder is created when missing and checked (ensure_receive_folder);
// - the manifest arrives in PreflightEntries batches, each checked on the blocking pool and only
//   then acknowledged (PreflightBatchAck). The limits are those of protocol/list_intake.hpp: 256
//   entries a batch, 1,000,000 entries and 268,435,456 bytes of path budget (path bytes + 32 per
//   entry) a transfer, each bound itself accepted; past one: "Pre-transfer checks need attention:
//   Selection exceeds the safety manifest limit; send it in smaller jobs". The sender's Cancel
//   gives "Transfer cancelled by sender", any other message "Pre-transfer checks need attention:
//   Expected a pre-transfer file manifest";
// - the folder checks count what the checkpoint already holds, after the entries that are not a
//   manifest file of the same size are left out (a partial file counts no more than its synced
//   length), then run the write probes and the free-space check; the report is emitted as
//   "preflight-result" and sent as PreflightResult before any refusal of its issues;
// - the checkpoint is pruned to the manifest and rewritten; ResumeState and the ResumeEntries
//   batches tell the sender what is already held.
// While a check runs the sender hears PreparationProgress once a second, so its 12-second wait
// never expires.
//
// The file loop then takes the sender's messages one by one: InspectEntry hands a file to
// receive_file (each path once), Entry with the folder flag creates a folder beneath the receive
// root without following a link, SenderPaused is shown, KeepAlive ignored; a file Entry or a
// CompareEntry ends with "Files must provide content identity before payload", anything else
// (EntryReused included) with "Unexpected transfer message". A disabled device connection ends the
// loop within 150 ms with the retryable connection text. At Finish every manifest file must have
// been announced, the staged same-name files are reviewed and committed, and every committed file
// is proven once more (PreparationProgress every second, the first at once) before the return. The
// sender's Cancel records the cancellation (history, Incoming row, ledger "Cancelled") and removes
// the checkpoint with its temporary files.
//
// Every control message this side sends fits one frame: a report whose text would pass the frame's
// plaintext limit is cut (renames first, then the longest texts), never refused.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/peer_records.hpp"
#include "records/reports.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/protocol/list_intake.hpp"
#include "transfer/receive/received_file.hpp"
#include "transfer/receive/staged_commit.hpp"

namespace roro::transfer {

inline constexpr std::size_t kMaxReportRenames = 20;
// The largest plaintext of one encrypted frame.
inline constexpr std::size_t kMaxControlPlaintext = 65'519;

inline constexpr std::string_view kManifestTooLarge =
    "Selection exceeds the safety manifest limit; send it in smaller jobs";
inline constexpr std::string_view kExpectedManifest = "Expected a pre-transfer file manifest";
inline constexpr std::string_view kIdentityBeforePayload = "Files must provide content identity before payload";
inline constexpr std::string_view kDuplicateIdentity = "Duplicate file content identity";
inline constexpr std::string_view kUnexpectedMessage = "Unexpected transfer message";
inline constexpr std::string_view kMissingIdentities = "Not every source file supplied a content identity";
inline constexpr std::string_view kReceiveCheckFailed = "A receive check stopped unexpectedly";

// What the receive knows of its job besides the offer (TransferStart: the scoped job id, source
// name and announced totals) and the sender (ReceiveContext::peer, whose name it shows).
struct IncomingJob {
  std::optional<std::string> schedule_id;           // the Incoming schedule row, when there is one
  std::vector<records::DestinationRename> renames;  // the transfer's destination-safe renames
};

// The Incoming schedule rows belong to the scheduler; the program hands the receive its calls.
struct IncomingRowHooks {
  // The sender cancelled: the row with its counters at that moment. Its result is not used.
  std::function<void(std::string_view row_id, std::uint64_t bytes, std::uint64_t files)> cancelled;
};

enum class ReceiveEnd {
  completed,  // every file received, committed and proven; the checkpoint file still exists
  cancelled,  // the sender cancelled; recorded, and the checkpoint and its temporaries are gone
};

// `saved` comes in as the checkpoint's verified figures and leaves with what this attempt
// confirmed. On an error the checkpoint file keeps every file confirmed so far.
asio::awaitable<Result<ReceiveEnd>> receive_transfer(ReceiveContext &receive,
                                                     const std::filesystem::path &receive_folder,
                                                     const IncomingJob &job, SavedCounters &saved,
                                                     state::KestrelState &state, const IncomingRowHooks &rows);

// The report as it can travel in one PreflightResult: unchanged when it fits, else renames dropped
// from the end (the count stays), then the longest texts shortened; it keeps at least one issue
// when it had any, so a refusal stays a refusal.
records::PreflightReport fit_preflight_report(records::PreflightReport report);

// A sentence cut on a character boundary (with "…") so that `message` fits one control frame.
records::TransferControl fit_control_message(records::TransferControl message);

}  // namespace roro::transfer
