// A local or NAS copy as one job: the NAS checks, the walk of the selection, the pre-transfer checks (announced with
// "preflight-result"), the registry entry through which pause and cancel reach it, the progress, the ledger, the
// copy engine, the history record and the answer.
//
// Promises:
// - a job refused before its copy starts (NAS checks, walk, folder creation, pre-transfer checks, a poisoned
//   registry) leaves no ledger and no history record; its text is the answer;
// - a copy that ran leaves a closed ledger and, when asked to, one history record with outcome "Completed",
//   "Cancelled" (the text "Transfer cancelled") or "Failed";
// - the job id is in the job registry exactly while the copy runs; the keep-awake activity lasts the whole job;
// - a history record that cannot be saved after a good copy does not fail it: the answer is the SendResult with
//   " · History not saved: {error}" after its message. After a failed copy the history error replaces its text;
// - a NAS copy is always read back before commit; its saved folder must still be the very folder that was saved,
//   before and during the copy.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/nas.hpp"
#include "records/policies.hpp"
#include "records/reports.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/disk/pretransfer_checks.hpp"
#include "transfer/selection/manifest_item.hpp"

namespace roro::transfer {

inline constexpr std::string_view kNasDestinationMismatch = "Saved NAS destination does not match this job";
inline constexpr std::string_view kVerifiedDetail = "Every destination file was synced and re-read with SHA-256";
inline constexpr std::string_view kHashedDetail = "Every file was hashed while copying and durably synced";
inline constexpr std::string_view kHistoryNotSaved = " · History not saved: ";

struct LocalCopyRequest {
  std::shared_ptr<runtime::EventSink> events;  // must carry the runtime
  std::shared_ptr<state::KestrelState> state;
  std::vector<std::string> paths;
  std::string destination;
  std::optional<records::MountedNas> nas;  // its path must equal destination
  records::ConflictPolicy policy = records::ConflictPolicy::keep_both;
  bool verify_destination = false;
  bool scheduled = false;
  bool record_history = true;
};

// Runs in the caller's task; abandoning it stops the copy where it is and releases what it holds.
asio::awaitable<Result<records::SendResult>> run_local_copy_job(LocalCopyRequest request);

struct CopyPreflight {
  PreflightChecker checker;
  records::PreflightReport report;
};

// The pre-transfer checks of a copy; blocking. A folder of the selection that holds the
// destination refuses the copy.
Result<CopyPreflight> run_copy_preflight_blocking(const std::filesystem::path &destination,
                                                  const std::vector<ManifestItem> &items,
                                                  const std::vector<std::string> &paths,
                                                  const std::optional<records::MountedNas> &nas,
                                                  std::uint64_t planned_files, std::uint64_t planned_bytes);

}  // namespace roro::transfer
