// The copy engine: writes the items of one local or NAS copy into its destination folder.
//
// Promises:
// - a file reaches a final name only through a temporary ".dirirodevuvoro-{uuid}.part" in the
//   folder of that name: its bytes are hashed while written, flushed and synced, its length is
//   compared with the size the walk saw, and (with the verify flag) it is read back from the disk
//   and hashed again, the written range having been dropped from the page cache after the sync so
//   that the second hash sees what the device holds. Only then is it renamed onto a name that is
//   free; nothing existing is ever replaced or deleted;
// - written files wait for their commit in small groups (at most 4096 files, 64 MiB not yet
//   flushed, or one second): on a local disk one flush of the file system makes a group's data
//   durable (a file of 8 MiB or more, and every file elsewhere, is synced on its own), then the
//   group is renamed and each folder that gained a name, or a created folder, is flushed once. A
//   file is counted, logged in the ledger and reported only after that last flush. Without the
//   verify flag a group's commit runs beside the writing of the next files, one commit at a time,
//   landing in item order. The names chosen and the ledger's order are those of a copy made one
//   file at a time: an item whose path is a name a waiting file is about to take waits for that
//   file's commit, a file found identical is logged after the files before it are committed, and
//   a failure commits the files written before it;
// - the source is the same file, unchanged, from the first read to the last: its device, inode,
//   size and modification time are compared before and after, and a change fails the item with
//   "Pre-transfer checks need attention: Source changed during transfer: {path}. Retry with a
//   stable source." whatever the length written;
// - "keep-both" puts a copy under the first free " (n)" name beside a taken one; "skip-identical"
//   first hashes both sides of a same-size pair and counts an identical one as reused;
// - pause and cancel are obeyed before every item and every 1 MiB of file data: a paused copy
//   moves no byte until resumed, a cancel ends it with "Transfer cancelled";
// - whatever ends the engine (a failure, a cancel, its task abandoned), the temporary files it
//   created and did not commit are removed; nobody else's are touched;
// - folders and files of at most 1 MiB are taken in runs, many per trip to the blocking pool;
// - a file of 8 MiB or more has its data sent to the device while it is written, and its hash runs
//   beside the reading and writing of its next chunk;
// - file data goes through one 1 MiB buffer for the whole job (and a second one from the first file
//   of 8 MiB or more), and every byte is read once from the source (once more from the destination
//   when verifying).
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

namespace roro::transfer {

inline constexpr std::string_view kCopyTemporaryPrefix = ".dirirodevuvoro-";
inline constexpr std::string_view kCopyTemporarySuffix = ".part";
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
