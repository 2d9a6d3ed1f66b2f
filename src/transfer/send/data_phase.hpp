// The data phase of a send: every item of the manifest delivered, in manifest order, over the open transfer
// connection, then Finish. Waiting for the receiver's save receipt is the job's.
//
// Promises:
// - a folder is announced with Entry; a file is hashed (one KeepAlive and one "Checking" event "Comparing SHA-256 on
//   disk · {N}s elapsed · no payload sent" a second meanwhile, the first at once), announced with InspectEntry and
//   answered with EntryReady; a file the receiver holds is counted and never opened again; otherwise only the bytes
//   after the receiver's offset leave, in 'D' pieces of at most kDataPieceSize, then FileEnd and FileAck;
// - every wait for the receiver lasts 12 s and starts again with each KeepAlive and PreparationProgress;
//   PreflightBlocked ends the send with "Pre-transfer checks need attention: " and the receiver's words; a piece
//   that does not leave within kDataPieceLimit ends it with the retryable kDataSendTimedOut;
// - a source changed after hashing ends the send ("{path} changed after the receiver checkpoint was saved", or
//   "Pre-transfer checks need attention: Source changed during transfer: {path}. Retry with a stable source.");
// - pause and cancel act before each item and each read; the counters only grow, and what was counted and written
//   to the ledger stays when the send fails. Cancel is never sent here.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger_writer.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "sessions/secure_session.hpp"
#include "state/jobs.hpp"
#include "transfer/disk/hash_ahead.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/selection/manifest_item.hpp"

namespace roro::transfer {

inline constexpr std::size_t kStreamReadSize = 1 << 20;
inline constexpr std::size_t kDataPieceSize = 61440;  // a 'D' payload and its tag fill one frame
// After the FileEnd of a file under this size, the next such file may be announced before the
// FileAck is read.
inline constexpr std::uint64_t kPipelinedFileSize = 1 << 20;
inline constexpr std::chrono::seconds kDataPieceLimit{12};
inline constexpr std::string_view kDataSendTimedOut = "Transfer connection timed out while sending file data";

// The send's own counters; the job sets both to 0 before the data phase.
struct SentCounters {
  std::uint64_t bytes_done = 0;
  std::uint64_t files_done = 0;
};

// What every progress event of a send carries besides its status and texts. Direction "Sent".
struct SendStatusContext {
  std::shared_ptr<runtime::EventSink> events;
  std::string job_id;
  std::string source_name;
  std::string peer_name;
  const SentCounters *counters = nullptr;  // read at each event
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
};

// Emits "transfer-progress" at once: `status`, the context's names and counters, and `message` as
// both the current file and the message.
void set_send_status(const SendStatusContext &context, std::string status, std::string message);

// What the job lends to the data phase for its duration.
struct FileSending {
  sessions::SecureChannel &channel;
  runtime::Runtime &runtime;  // its clock times every rule here; its pool hashes
  state::JobControl control;
  SentCounters &counters;
  SendStatusContext status;  // its `counters` are pointed at the field above by the data phase
  ledger::LedgerWriter &ledger;
  JobProgress &progress;
};

// Delivers every item and sends Finish; the first failure ends it with its text. `first_file`,
// when given, is a hashing started earlier (while the job waited for the receiver) of the first
// file of `items`; it counts only if the file still has the identity it had when that hashing began.
asio::awaitable<Status> send_files(FileSending job, const std::vector<ManifestItem> &items,
                                   std::optional<HashAhead> first_file = std::nullopt);

}  // namespace roro::transfer
