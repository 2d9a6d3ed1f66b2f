// The receiving side of one admitted transfer connection, from the sender's manifest to the last committed and
// proven file.
//
// Promises:
// - preparation, never repeated: the receive folder is ensured; the manifest arrives in PreflightEntries batches,
//   each checked and then acknowledged, within the limits of protocol/list_intake.hpp; the folder checks are emitted
//   as "preflight-result" and sent as PreflightResult before any refusal; ResumeState and ResumeEntries tell the
//   sender what is already held;
// - the file loop hands each InspectEntry to receive_file (each path once) and creates folders beneath the receive
//   root without following a link; "Files must provide content identity before payload" and "Unexpected transfer
//   message" end it; a disabled device connection ends it within 150 ms with the retryable connection text;
// - at Finish the staged same-name files are reviewed and committed and every committed file proven once more;
// - while a check runs the sender hears PreparationProgress once a second, so its 12-second wait never expires;
// - every control message this side sends fits one frame: a text that would pass the limit is cut, never refused.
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
#include "sessions/noise.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/protocol/list_intake.hpp"
#include "transfer/receive/received_file.hpp"
#include "transfer/receive/staged_commit.hpp"

namespace roro::transfer {

inline constexpr std::size_t kMaxReportRenames = 20;
// The largest plaintext of one encrypted frame.
inline constexpr std::size_t kMaxControlPlaintext = sessions::kNoiseMaxPlaintext;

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
