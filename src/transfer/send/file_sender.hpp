// The data phase's own parts, for data_phase.cpp and its tests: FileSender delivers one item at a time over the
// transfer channel (send_files drives it through a whole manifest inside the channel's pipelined sending scope),
// and StepClock times the step in flight for the one watch of a data phase.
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
#include <vector>

#include "records/peer_records.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"
#include "sessions/pipeline.hpp"
#include "transfer/disk/hash_ahead.hpp"
#include "transfer/protocol/channel.hpp"
#include "transfer/selection/manifest_item.hpp"
#include "transfer/send/data_phase.hpp"

namespace roro::transfer {

inline constexpr std::chrono::seconds kAlreadySavedPeriod{1};
inline constexpr std::chrono::seconds kPrefixStatusPeriod{3};

// Four reads' worth of pieces, each behind a byte of room for its kind byte: one sent while the
// next two are read and an earlier one may still be hashed. Made once per call, reused for every
// file, shared with the hashing and the reads on the pool.
inline constexpr std::size_t kReadsAhead = 2;
inline constexpr std::size_t kReadBuffers = kReadsAhead + 2;
struct ReadBuffers {
  std::array<std::unique_ptr<std::uint8_t[]>, kReadBuffers> bytes;
};

// One file's reads, their hashings and the marks of their pieces while it streams (data_phase.cpp).
struct SourceStream;
// The runs of a manifest's files being hashed ahead of their sending (data_phase.cpp).
class ManifestHashing;

// A small file whose FileEnd has left and whose FileAck is still to be read.
struct UnackedFile {
  const ManifestItem *file = nullptr;
  std::string digest;
};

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
  // The steps of send_all for one file: announced before the FileAck of the file before it when it may be, else
  // once that FileAck is read and its digest is settled; then answered, streamed and confirmed (a small file's
  // FileAck is left to the next file).
  asio::awaitable<Status> send_manifest_file(const ManifestItem &item, ManifestHashing &hashing, UnackedFile &unacked);
  asio::awaitable<Result<std::optional<AheadDigest>>> announce_before_ack(const ManifestItem &item,
                                                                          ManifestHashing &hashing,
                                                                          const UnackedFile &unacked);
  asio::awaitable<Result<AheadDigest>> settle_and_announce(const ManifestItem &item, ManifestHashing &hashing);
  asio::awaitable<Status> confirm_unacked(UnackedFile &unacked);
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
  asio::awaitable<Status> stream_kept_bytes(const ManifestItem &file, AheadDigest &digest);
  asio::awaitable<Result<records::ControlEntryReady>> await_entry_ready(const ManifestItem &file);
  asio::awaitable<Result<records::TransferControl>> await_reply(const ManifestItem &file, bool report_progress);
  Status settle_held_file(const ManifestItem &file, const std::string &digest);
  // The data after `offset`, then FileEnd.
  asio::awaitable<Status> stream_after_offset(const ManifestItem &file, std::uint64_t offset,
                                              const std::string &digest);
  // The steps of stream_after_offset: the buffers (made at the first use), the saved prefix hashed again, every read
  // after it (the reads ahead started, the pieces of each read sent), then the digest checked and FileEnd.
  std::shared_ptr<ReadBuffers> read_buffers();
  asio::awaitable<Status> rehash_saved_prefix(SourceStream &stream, std::uint64_t offset);
  asio::awaitable<Status> stream_reads(SourceStream &stream, std::uint64_t offset);
  asio::awaitable<Status> read_ahead(SourceStream &stream, std::size_t turn, std::uint64_t position);
  asio::awaitable<Status> send_read(std::uint8_t *buffer, std::size_t length);
  asio::awaitable<Status> end_streamed_file(SourceStream &stream, const std::string &digest);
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
  sessions::PipelinedSender *pipelined_sender_ = nullptr;
  StepClock steps_;
  std::uint64_t files_already_held_ = 0;
  runtime::SteadyTime last_already_saved_;
  std::shared_ptr<ReadBuffers> buffers_;
};

}  // namespace roro::transfer
