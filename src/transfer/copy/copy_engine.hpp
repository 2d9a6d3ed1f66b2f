// The copy engine: writes the items of one local or NAS copy into its destination folder.
//
// Promises:
// - a file reaches a final name only through a temporary ".dirirodevuvoro-{uuid}.part" in that name's folder: hashed
//   while written, made durable, its length compared with the size the walk saw and (with the verify flag) read back
//   from the device and hashed again; only then is it renamed onto a free name. Nothing existing is replaced;
// - a file is counted, logged in the ledger and reported only once its commit is durable, in item order, and the
//   names and ledger are those of a copy made one file at a time;
// - a source that changes from its first read to its last fails the item with "Pre-transfer checks need attention:
//   Source changed during transfer: {path}. Retry with a stable source.";
// - "keep-both" takes the first free " (n)" name beside a taken one; "skip-identical" hashes both sides of a same-size
//   pair and counts an identical one as reused;
// - pause and cancel are obeyed before every item and every 1 MiB of data: a paused copy moves no byte until resumed,
//   a cancel ends it with "Transfer cancelled"; whatever ends it, its uncommitted temporaries are removed, through
//   the folder each was created in, held open, so also from a destination folder renamed or moved meanwhile.
// The first failure's text is the result; files committed before it stay, with their ledger lines.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger_writer.hpp"
#include "records/nas.hpp"
#include "records/policies.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/jobs.hpp"
#include "transfer/disk/pretransfer_checks.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/selection/manifest_item.hpp"
#include "transfer/temporary_names.hpp"

namespace roro::transfer {

inline constexpr std::string_view kCopyTemporaryPrefix = kTemporaryPrefix;
inline constexpr std::string_view kCopyTemporarySuffix = kTemporarySuffix;
inline constexpr std::size_t kCopyBufferSize = 1 << 20;

// Advanced by the engine only; the job reads them once the engine has returned.
struct CopyCounters {
  std::uint64_t bytes_copied = 0;  // copied bytes plus the sizes of reused files
  std::uint64_t files_copied = 0;  // committed plus reused files
  std::uint64_t reused_bytes = 0;
  std::uint64_t reused_files = 0;
};

// Everything one job hands its engine. The pointers are the job's and outlive the engine.
struct CopyEngineInputs {
  std::shared_ptr<runtime::EventSink> events;  // must carry the runtime
  ProgressSubject subject;                     // job id, "Local", names, planned totals
  state::JobControl control;
  std::optional<records::MountedNas> nas;
  PreflightChecker *checker = nullptr;  // finished by check_destination_writable
  std::filesystem::path destination;    // canonical
  records::ConflictPolicy policy = records::ConflictPolicy::keep_both;
  bool verify = false;
  ledger::LedgerWriter *ledger = nullptr;
  JobProgress *progress = nullptr;
};

asio::awaitable<Status> copy_locally(const std::vector<ManifestItem> &items, const CopyEngineInputs &inputs,
                                     CopyCounters &counters);

// True for a name the engine gives its temporary files.
bool is_copy_temporary_name(std::string_view name);

}  // namespace roro::transfer
