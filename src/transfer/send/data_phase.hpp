// The data phase of a send: every item of the manifest delivered, in manifest order, over the
// open transfer connection, then Finish. Waiting for the receiver's save receipt is the job's.
//
// Per item:
// - a folder is announced with Entry and nothing is awaited;
// - a file is hashed first (1 MiB reads on the blocking pool; while that runs, one KeepAlive and
//   one "Checking" event "Comparing SHA-256 on disk · {N}s elapsed · no payload sent" per second,
//   the first at once), announced with InspectEntry {entry, sha256} and answered with EntryReady
//   {offset, completed}. Every wait for the receiver lasts 12 s and starts again with each
//   KeepAlive and PreparationProgress (whose sentence becomes a "Checking" event); PreflightBlocked
//   ends the send with "Pre-transfer checks need attention: " and the receiver's words;
// - a file the receiver holds completely is counted, written to the ledger and never opened
//   again ("Checked {N} already-saved files — no retransmission", at most once a second);
// - otherwise the saved prefix is read again but not sent (KeepAlive and "Verifying saved file
//   prefix: {done} of {offset} checked — no retransmission" every 3 s), the rest leaves in 'D'
//   pieces of at most 61,440 bytes cut from 1 MiB reads (a piece never spans two reads; each must
//   leave within 12 s, else the retryable "Transfer connection timed out while sending file
//   data"), then FileEnd carries the digest of everything read and FileAck confirms the file,
//   which then gets its ledger line.
// A source that changes after hashing is caught: shorter than the saved prefix ("{path} changed
// after the receiver checkpoint was saved"), or with another digest ("Pre-transfer checks need
// attention: Source changed during transfer: {path}. Retry with a stable source.").
//
// Pause and cancel (check_transfer_cancelled) are looked at before each item and before every
// read, so they act after at most one 1 MiB read and its pieces; a pause never interrupts a wait
// for the receiver or a hashing. The sent counters and the JobControl counters only grow; what
// was counted and written to the ledger stays when the send fails. Cancel is never sent here.
//
// Speed: while a file streams, the next file of the manifest is hashed on the blocking pool
// (HashAhead), so the double read costs no waiting unless hashing is slower than the connection;
// the digest computed ahead is used only if the file's identity has not changed since (the job
// starts the first file's hashing itself, while the receiver decides). Small files are hashed in
// runs, many in one trip to the pool, and a file of one data piece is sent from the bytes its
// hashing read, so it is opened once; the digest it is announced with is then the digest of what is
// sent. After the FileEnd of a file under kPipelinedFileSize, the next file under that size whose
// digest is at hand is announced before the FileAck is read, unless a pause, a cancel or a disabled
// connection is pending; the answers are read in order, and a file gets its counters and ledger
// line only once its FileAck has come. A small file's one data piece waits for its FileEnd, and the
// two leave in one write. The data leaves through the
// channel's pipelined sending scope, and one watch for the whole data phase stands in for a time
// limit on every message and every wait (send_files; a FileSender used on its own keeps the
// channel's limits). A file's last progress figures are flushed once its FileEnd has left; those of a
// file under kPipelinedFileSize go out with the next tick of the progress ticker instead, so a run
// of small files makes at most one event per tick rather than one per file. Each
// read is spread by one system call over the pieces it is cut into, each behind a byte of room for
// its kind byte, so a piece is sealed straight from where it was read (in the pipelined scope, by
// the scope's tasks, lent to them without a copy); the running digest of a read
// is computed on the pool while its pieces are sealed and sent, and the next read is made on the
// pool meanwhile, with four buffers taking turns (a file's first read is made at once, and a read
// under 64 KiB is hashed at once: the trip to the pool would cost more).
#pragma once

#include <asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger_writer.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "sessions/pipeline.hpp"
#include "sessions/secure_session.hpp"
#include "state/jobs.hpp"
#include "transfer/disk/hash_ahead.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/protocol/channel.hpp"
#include "transfer/selection/manifest_item.hpp"

namespace roro::transfer {

inline constexpr std::size_t kStreamReadSize = 1 << 20;
inline constexpr std::size_t kDataPieceSize = 61440;  // a 'D' payload and its tag fill one frame
// After the FileEnd of a file under this size, the next such file may be announced before the
// FileAck is read.
inline constexpr std::uint64_t kPipelinedFileSize = 1 << 20;
inline constexpr std::chrono::seconds kDigestHeartbeat{1};
inline constexpr std::chrono::seconds kAlreadySavedPeriod{1};
inline constexpr std::chrono::seconds kPrefixStatusPeriod{3};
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

// When the message being sent, or the reply being awaited, began; none between them. One watch
// for the whole data phase wakes at the deadline of the step in flight, instead of a timer and two
// spawned tasks for every message.
class StepClock {
 public:
  enum class Step { control, reply, data };
  void started(Step step, runtime::SteadyTime at);
  void ended();
  std::optional<runtime::SteadyTime> in_flight_since() const;
  // Ends once one step has been in flight for its limit (a data piece kDataPieceLimit, a control
  // message or a reply the channel's step limit), with the retryable text of its kind.
  asio::awaitable<std::string> until_a_step_stalls(runtime::Clock &clock) const;

 private:
  static constexpr runtime::Duration::rep kIdle = std::numeric_limits<runtime::Duration::rep>::min();
  std::atomic<Step> step_{Step::control};
  std::atomic<runtime::Duration::rep> since_{kIdle};
};

// What the job lends to the data phase for its duration.
struct FileSending {
  sessions::SecureChannel &channel;
  runtime::Runtime &runtime;  // its clock times every rule here; its pool hashes
  state::JobControl control;
  SentCounters &counters;
  SendStatusContext status;  // its `counters` are pointed at the field above by FileSender
  ledger::LedgerWriter &ledger;
  JobProgress &progress;
};

// One item at a time, for a caller that drives the manifest itself; send_files is this loop.
// Keeps the state of one call: the count of files the receiver already held, and when that was
// last told.
class FileSender {
 public:
  FileSender(FileSending &job, TransferChannel &channel);

  asio::awaitable<Status> send_folder(const ManifestItem &folder);
  // `ahead`, when given, is a hashing of this very file started earlier; its digest stands only if
  // the file still has the identity it had when that hashing began, else the file is hashed again.
  // `digest_known` (may be empty) runs once the file's digest is settled, before it is announced:
  // the moment to start hashing the next file without two hashings competing for the disk. Pass a
  // named function: GCC 12 destroys a temporary of a co_await expression twice.
  asio::awaitable<Status> send_file(const ManifestItem &file, std::optional<HashAhead> ahead,
                                    const std::function<void()> &digest_known);
  asio::awaitable<Status> send_finish();

 private:
  friend asio::awaitable<Status> send_files(FileSending job, const std::vector<ManifestItem> &items,
                                            std::optional<HashAhead> first_file);
  asio::awaitable<Status> send_all(const std::vector<ManifestItem> &items, std::optional<HashAhead> first_file);
  // The digest of `file`: the one `ahead` (when given) computed as its file `index`, if that file is
  // this one and still has the identity it had then; else a fresh hashing's.
  asio::awaitable<Result<AheadDigest>> expected_digest(const ManifestItem &file, HashAhead *ahead, std::size_t index);
  asio::awaitable<Result<AheadDigest>> await_digest(const ManifestItem &file, HashAhead &hashing, std::size_t index);
  // InspectEntry, the receiver's answer, then whatever the file still needs, and its FileAck.
  asio::awaitable<Status> deliver_file(const ManifestItem &file, AheadDigest &digest);
  asio::awaitable<Status> announce(const ManifestItem &file, const AheadDigest &digest);
  // EntryReady, then the data and FileEnd: true when the file was streamed, false when the receiver
  // held it already (it is then settled).
  asio::awaitable<Result<bool>> answer_and_stream(const ManifestItem &file, AheadDigest &digest);
  // FileAck, then the file's counters and ledger line.
  asio::awaitable<Status> confirm(const ManifestItem &file, const std::string &sha256);
  // True when check_transfer_cancelled would pass at once.
  bool no_stop_or_pause() const;
  // A whole file from the bytes its hashing kept, then FileEnd.
  asio::awaitable<Status> stream_kept(const ManifestItem &file, AheadDigest &digest);
  asio::awaitable<Result<records::ControlEntryReady>> await_entry_ready(const ManifestItem &file);
  asio::awaitable<Result<records::TransferControl>> await_reply(const ManifestItem &file, bool report_progress);
  Status settle_held_file(const ManifestItem &file, const std::string &digest);
  // The data after `offset`, then FileEnd.
  asio::awaitable<Status> stream_from(const ManifestItem &file, std::uint64_t offset, const std::string &digest);
  asio::awaitable<Status> check_cancelled();
  // Inside send_files' pipelined scope these go straight to the connection and the scope's sender,
  // timed by the one watch (watch_steps); outside it, through `channel_` with its own limits. A
  // piece sent with Leave::with_next may wait there for the message after it, so the two leave in
  // one write; receive_control writes what waits before it waits for the reply.
  using Leave = sessions::PipelinedSender::Leave;
  asio::awaitable<Status> send_control(const records::TransferControl &message);
  // A piece of data, sent from where it was read. A `lent` one is sealed from there in the scope
  // (and never waits to leave with the next message): its bytes must not change before
  // pieces_sealed(piece_mark()) taken after it has returned. Outside the scope it is sent at once.
  asio::awaitable<Status> send_piece(std::span<std::uint8_t> room_and_data, Leave leave = Leave::now,
                                     bool lent = false);
  std::uint64_t piece_mark() const;
  asio::awaitable<Status> pieces_sealed(std::uint64_t mark);
  asio::awaitable<Result<records::TransferControl>> receive_control();
  asio::awaitable<std::string> watch_steps();
  // `work` timed as a data step: by the send's own watch inside the pipelined scope, else raced
  // against watch_steps.
  asio::awaitable<Status> watched(asio::awaitable<Status> work);
  // Counts `length` more bytes sent, for the job and its progress.
  void count_moved(std::size_t length);
  // After a file's FileEnd has left: its last progress figures, unless the file is small.
  void flush_at_file_end(const ManifestItem &file);
  void add_ledger_line(const ManifestItem &file, const std::string &digest);
  void emit_checking(const ManifestItem &file, std::string message);
  void store_counters();

  FileSending &job_;
  TransferChannel &channel_;
  sessions::PipelinedSender *bulk_ = nullptr;
  StepClock steps_;
  std::uint64_t files_already_held_ = 0;
  runtime::SteadyTime last_already_saved_;
  // Four reads' worth of pieces, each behind a byte of room for its kind byte: one sent while the
  // next two are read and an earlier one may still be hashed. Made once per call, reused for every
  // file, shared with the hashing and the reads on the pool.
  static constexpr std::size_t kReadsAhead = 2;
  static constexpr std::size_t kReadBuffers = kReadsAhead + 2;
  struct ReadBuffers {
    std::array<std::unique_ptr<std::uint8_t[]>, kReadBuffers> bytes;
  };
  std::shared_ptr<ReadBuffers> buffers_;
};

// Delivers every item and sends Finish; the first failure ends it with its text. `first_file`,
// when given, is a hashing started earlier (while the job waited for the receiver) of the first
// file of `items`; it counts only under send_file's rule for a hashing ahead.
asio::awaitable<Status> send_files(FileSending job, const std::vector<ManifestItem> &items,
                                   std::optional<HashAhead> first_file = std::nullopt);

}  // namespace roro::transfer
