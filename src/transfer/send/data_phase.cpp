#include "transfer/send/data_phase.hpp"

// How the data phase runs, item by item:
// - a folder is announced with Entry and nothing is awaited;
// - a file is hashed first (1 MiB reads on the blocking pool; while that runs, one KeepAlive and one "Checking"
//   event "Comparing SHA-256 on disk · {N}s elapsed · no payload sent" per second, the first at once), announced
//   with InspectEntry {entry, sha256} and answered with EntryReady {offset, completed}. Every wait for the receiver
//   lasts 12 s and starts again with each KeepAlive and PreparationProgress (whose sentence becomes a "Checking"
//   event); PreflightBlocked ends the send with "Pre-transfer checks need attention: " and the receiver's words;
// - a file the receiver holds completely is counted, written to the ledger and never opened again ("Checked {N}
//   already-saved files — no retransmission", at most once a second);
// - otherwise the saved prefix is read again but not sent (KeepAlive and "Verifying saved file prefix: {done} of
//   {offset} checked — no retransmission" every 3 s), the rest leaves in 'D' pieces of at most 61,440 bytes cut from
//   1 MiB reads (a piece never spans two reads; each must leave within 12 s, else the retryable "Transfer connection
//   timed out while sending file data"), then FileEnd carries the digest of everything read and FileAck confirms the
//   file, which then gets its ledger line.
// A source that changes after hashing is caught: shorter than the saved prefix ("{path} changed after the receiver
// checkpoint was saved"), or with another digest ("Pre-transfer checks need attention: Source changed during
// transfer: {path}. Retry with a stable source.").
//
// Pause and cancel (check_transfer_cancelled) are looked at before each item and before every read, so they act
// after at most one 1 MiB read and its pieces; a pause never interrupts a wait for the receiver or a hashing. The
// sent counters and the JobControl counters only grow; what was counted and written to the ledger stays when the
// send fails. Cancel is never sent here.
//
// Speed: while a file streams, the next file of the manifest is hashed on the blocking pool (HashAhead), so the
// double read costs no waiting unless hashing is slower than the connection; the digest computed ahead is used only
// if the file's identity has not changed since (the job starts the first file's hashing itself, while the receiver
// decides). Small files are hashed in runs, many in one trip to the pool, and a file of one data piece is sent from
// the bytes its hashing read, so it is opened once; the digest it is announced with is then the digest of what is
// sent. After the FileEnd of a file under kPipelinedFileSize, the next file under that size whose digest is at hand
// is announced before the FileAck is read, unless a pause, a cancel or a disabled connection is pending; the answers
// are read in order, and a file gets its counters and ledger line only once its FileAck has come. A small file's one
// data piece waits for its FileEnd, and the two leave in one write. The data leaves through the channel's pipelined
// sending scope, and one watch for the whole data phase stands in for a time limit on every message and every wait
// (send_files; a FileSender used on its own keeps the channel's limits). A file's last progress figures are flushed
// once its FileEnd has left; those of a file under kPipelinedFileSize go out with the next tick of the progress
// ticker instead, so a run of small files makes at most one event per tick rather than one per file. Each read is
// spread by one system call over the pieces it is cut into, each behind a byte of room for its kind byte, so a piece
// is sealed straight from where it was read (in the pipelined scope, by the scope's tasks, lent to them without a
// copy); the running digest of a read is computed on the pool while its pieces are sealed and sent, and the next
// read is made on the pool meanwhile, with four buffers taking turns (a file's first read is made at once, and a
// read under 64 KiB is hashed at once: the trip to the pool would cost more).

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <variant>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "records/ledger_records.hpp"
#include "records/status.hpp"
#include "runtime/time.hpp"
#include "sessions/frames.hpp"
#include "transfer/byte_size.hpp"
#include "transfer/disk/ordered_hashing.hpp"
#include "transfer/disk/source_files.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/heartbeat.hpp"
#include "transfer/job_checks.hpp"
#include "transfer/protocol/file_exchange.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/protocol/transfer_connection.hpp"
#include "transfer/send/file_sender.hpp"

namespace roro::transfer {
namespace {

using records::TransferControl;

constexpr std::string_view kAcknowledgedByReceiver = "AcknowledgedByReceiver";

const TransferControl kStreamKeepAlive{records::ControlKeepAlive{}};

void emit_send_progress(const SendStatusContext &context, std::string_view status, std::string current_file,
                        std::string message) {
  if (!context.events) return;
  const ProgressSubject subject{context.job_id,    std::string(records::kSent), context.source_name,
                                context.peer_name, context.total_bytes,         context.total_files};
  emit_transfer_progress(*context.events,
                         subject.report(status, std::move(current_file),
                                        context.counters ? context.counters->bytes_done : 0,
                                        context.counters ? context.counters->files_done : 0, std::move(message)));
}

Result<platform::FileDescriptor> open_source(const std::filesystem::path &path) {
  // The scan may have followed a link to this file, so a final link is followed here too.
  auto opened = open_regular_file(path, {.flags = O_RDONLY, .follow_final_link = true});
  if (opened) ::posix_fadvise(opened->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return opened;
}

// One read laid out as the data pieces it is cut into, each behind a byte of room for its kind
// byte: a piece is sealed where it was read, and no piece's byte is overwritten while the running
// digest may still be reading it on another core.
constexpr std::size_t kPiecesPerRead = (kStreamReadSize + kDataPieceSize - 1) / kDataPieceSize;
// Each piece starts on a cache line, with the room for its kind byte in the line before it: the
// copies into it and out of it run at full speed.
constexpr std::size_t kPieceAlignment = 64;
constexpr std::size_t kPieceStride = kPieceAlignment + kDataPieceSize;
constexpr std::size_t kReadBufferSize = kPiecesPerRead * kPieceStride + kPieceAlignment;
// The least of a read hashed on the pool while its pieces are sent.
constexpr std::size_t kPoolHashSize = 64 * 1024;

std::uint8_t *piece_at(std::uint8_t *buffer, std::size_t index) {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  const auto aligned = (address + kPieceAlignment - 1) & ~(std::uintptr_t{kPieceAlignment} - 1);
  return reinterpret_cast<std::uint8_t *>(aligned) + index * kPieceStride + kPieceAlignment;
}

// Up to kStreamReadSize bytes from `at` in one system call, spread over the pieces of `buffer`.
Result<std::size_t> read_pieces(const platform::FileDescriptor &file, std::uint8_t *buffer, std::uint64_t at) {
  std::array<iovec, kPiecesPerRead> pieces{};
  for (std::size_t i = 0; i < kPiecesPerRead; ++i) {
    pieces[i].iov_base = piece_at(buffer, i);
    pieces[i].iov_len = std::min(kDataPieceSize, kStreamReadSize - i * kDataPieceSize);
  }
  while (true) {
    ssize_t n = ::preadv(file.get(), pieces.data(), static_cast<int>(pieces.size()), static_cast<off_t>(at));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(platform::last_os_error_text());
  }
}

// The first `length` bytes read by read_pieces into `buffer`, piece by piece.
template <class Visit>
void for_each_piece(std::uint8_t *buffer, std::size_t length, Visit visit) {
  for (std::size_t i = 0, at = 0; at < length; ++i, at += kDataPieceSize)
    visit(i, piece_at(buffer, i), std::min(kDataPieceSize, length - at));
}

}  // namespace

void set_send_status(const SendStatusContext &context, std::string status, std::string message) {
  std::string current_file = message;
  emit_send_progress(context, std::move(status), std::move(current_file), std::move(message));
}

void StepClock::started(Step step, runtime::SteadyTime at) {
  step_.store(step, std::memory_order_relaxed);
  since_.store(at.time_since_epoch().count(), std::memory_order_release);
}

void StepClock::ended() { since_.store(kIdle, std::memory_order_relaxed); }

std::optional<runtime::SteadyTime> StepClock::in_flight_since() const {
  auto since = since_.load(std::memory_order_acquire);
  if (since == kIdle) return std::nullopt;
  return runtime::SteadyTime(runtime::Duration(since));
}

asio::awaitable<std::string> StepClock::until_a_step_stalls(runtime::Clock &clock) const {
  while (true) {
    auto since = in_flight_since();
    if (!since) {
      co_await runtime::sleep_for(clock, kTransferStepLimit);
      continue;
    }
    const auto step = step_.load(std::memory_order_relaxed);
    const auto deadline = *since + (step == Step::data ? runtime::Duration(kDataPieceLimit)
                                                       : runtime::Duration(kTransferStepLimit));
    if (clock.now() >= deadline && in_flight_since() == since) {
      switch (step) {
        case Step::control:
          co_return retryable_error(kSendTimedOut);
        case Step::reply:
          co_return retryable_error(kWaitTimedOut);
        case Step::data:
          co_return retryable_error(kDataSendTimedOut);
      }
    }
    co_await runtime::sleep_until(clock, deadline);
  }
}

FileSender::FileSender(FileSending &job, TransferChannel &channel)
    : job_(job), channel_(channel), last_already_saved_(job.runtime.clock().now()) {
  job_.status.counters = &job_.counters;
}

asio::awaitable<Status> FileSender::check_cancelled() {
  // Nothing raised: check_transfer_cancelled would pass at once, so it is not called.
  if (no_stop_or_pause()) co_return Status{};
  SendControl send = [this](TransferControl message) -> asio::awaitable<Status> {
    co_return co_await send_control(message);
  };
  co_return co_await check_transfer_cancelled(job_.runtime.clock(), job_.control, send);
}

asio::awaitable<Status> FileSender::send_control(const TransferControl &message) {
  if (pipelined_sender_ == nullptr) co_return co_await channel_.send_control(message);
  const std::string payload = encode_control_message(message);
  steps_.started(StepClock::Step::control, job_.runtime.clock().now());
  Status sent = co_await pipelined_sender_->send(platform::as_bytes(payload));
  steps_.ended();
  co_return sent;
}

asio::awaitable<Status> FileSender::send_piece(std::span<std::uint8_t> room_and_data, Leave leave, bool lent) {
  if (pipelined_sender_ == nullptr) co_return co_await channel_.send_file_data_in_place(room_and_data);
  room_and_data[0] = static_cast<std::uint8_t>(kFileDataKind);
  steps_.started(StepClock::Step::data, job_.runtime.clock().now());
  Status sent;
  if (lent) sent = co_await pipelined_sender_->send_borrowed(room_and_data);
  else sent = co_await pipelined_sender_->send(room_and_data, leave);
  steps_.ended();
  co_return sent;
}

std::uint64_t FileSender::piece_mark() const {
  return pipelined_sender_ == nullptr ? 0 : pipelined_sender_->borrowed();
}

asio::awaitable<Status> FileSender::pieces_sealed(std::uint64_t mark) {
  if (pipelined_sender_ == nullptr || mark == 0) co_return Status{};
  steps_.started(StepClock::Step::data, job_.runtime.clock().now());
  Status sealed = co_await pipelined_sender_->sealed_through(mark);
  steps_.ended();
  co_return sealed;
}

asio::awaitable<Result<TransferControl>> FileSender::receive_control() {
  if (pipelined_sender_ == nullptr) {
    auto received = co_await channel_.receive();
    if (!received) co_return std::move(received).take_error();
    auto *message = std::get_if<TransferControl>(&*received);
    if (message == nullptr) co_return fail("Expected a transfer control message");
    co_return std::move(*message);
  }
  // Messages left to go with the next ones leave before the reply is awaited.
  steps_.started(StepClock::Step::control, job_.runtime.clock().now());
  Status released = co_await pipelined_sender_->release();
  if (!released) {
    steps_.ended();
    co_return std::move(released).take_error();
  }
  steps_.started(StepClock::Step::reply, job_.runtime.clock().now());
  auto received = co_await job_.channel.receive();
  steps_.ended();
  if (!received) co_return std::move(received).take_error();
  const sessions::ByteView bytes(*received);
  if (!bytes.empty() && bytes.front() == static_cast<std::uint8_t>(kFileDataKind))
    co_return fail("Expected a transfer control message");
  co_return parse_control_message(sessions::text_of(bytes));
}

asio::awaitable<Status> FileSender::send_folder(const ManifestItem &folder) {
  Status go_on = co_await check_cancelled();
  if (!go_on) co_return go_on;
  // Messages are named before they are awaited on: GCC 12 destroys a temporary of a co_await
  // expression twice.
  const TransferControl entry{records::TransferEntry{folder.relative_path, folder.size, true}};
  co_return co_await send_control(entry);
}

asio::awaitable<Status> FileSender::send_finish() {
  const TransferControl finish{records::ControlFinish{}};
  co_return co_await send_control(finish);
}

asio::awaitable<Status> FileSender::send_file(const ManifestItem &file, std::optional<HashAhead> ahead,
                                              const std::function<void()> &digest_known) {
  Status go_on = co_await check_cancelled();
  if (!go_on) co_return go_on;
  auto digest = co_await expected_digest(file, ahead ? &*ahead : nullptr, 0);
  if (!digest) co_return std::move(digest).take_error();
  ahead.reset();
  if (digest_known) digest_known();
  co_return co_await deliver_file(file, *digest);
}

asio::awaitable<Status> FileSender::deliver_file(const ManifestItem &file, AheadDigest &digest) {
  Status announced = co_await announce(file, digest);
  if (!announced) co_return announced;
  auto streamed = co_await answer_and_stream(file, digest);
  if (!streamed) co_return std::move(streamed).take_error();
  if (!*streamed) co_return Status{};
  co_return co_await confirm(file, digest.sha256);
}

asio::awaitable<Status> FileSender::announce(const ManifestItem &file, const AheadDigest &digest) {
  const TransferControl announcement{
      records::ControlInspectEntry{{file.relative_path, file.size, false}, digest.sha256}};
  co_return co_await send_control(announcement);
}

asio::awaitable<Result<bool>> FileSender::answer_and_stream(const ManifestItem &file, AheadDigest &digest) {
  auto ready = co_await await_entry_ready(file);
  if (!ready) co_return std::move(ready).take_error();
  if (ready->completed) {
    Status settled = settle_held_file(file, digest.sha256);
    if (!settled) co_return std::move(settled).take_error();
    co_return false;
  }
  // Bytes kept by the hashing are the file as hashed, while its identity stands: sent as they are.
  Status ended = Status{};
  if (ready->offset == 0 && !digest.content.empty())
    ended = co_await stream_kept_bytes(file, digest);
  else
    ended = co_await stream_after_offset(file, ready->offset, digest.sha256);
  if (!ended) co_return std::move(ended).take_error();
  co_return true;
}

asio::awaitable<Status> FileSender::confirm(const ManifestItem &file, const std::string &sha256) {
  auto answer = co_await await_reply(file, false);
  if (!answer) co_return std::move(answer).take_error();
  Status accepted = check_file_ack(*answer);
  if (!accepted) co_return accepted;
  job_.counters.files_done += 1;
  store_counters();
  add_ledger_line(file, sha256);
  co_return Status{};
}

asio::awaitable<Result<AheadDigest>> FileSender::expected_digest(const ManifestItem &file, HashAhead *ahead,
                                                                 std::size_t index) {
  if (ahead != nullptr && index < ahead->count() && ahead->path(index) == file.source_path) {
    auto early = co_await await_digest(file, *ahead, index);
    // A hashing ahead that failed proves nothing about the file now: the fresh one below says.
    if (early && digest_still_valid(file.source_path, *early)) co_return std::move(*early);
  }
  HashAhead now = HashAhead::start(job_.runtime, file.source_path, file.size, job_.control);
  co_return co_await await_digest(file, now, 0);
}

asio::awaitable<Result<AheadDigest>> FileSender::await_digest(const ManifestItem &file, HashAhead &hashing,
                                                              std::size_t index) {
  // A digest already at hand keeps the receiver waiting for nothing: no heartbeat.
  if (hashing.ready()) co_return co_await hashing.result(index);
  auto digest_of_file = [&hashing, index] { return hashing.result(index); };
  auto keep_receiver_waiting = [this, &file](std::int64_t seconds) -> asio::awaitable<Status> {
    emit_checking(file, digest_heartbeat_text(seconds));
    co_return co_await send_control(kStreamKeepAlive);
  };
  auto digest = co_await await_with_heartbeat(job_.runtime.clock(), digest_of_file, keep_receiver_waiting);
  if (!digest) co_return std::move(digest).take_error();
  co_return std::move(*digest);
}

asio::awaitable<Result<TransferControl>> FileSender::await_reply(const ManifestItem &file, bool report_progress) {
  while (true) {
    auto message = co_await receive_control();
    if (!message) co_return std::move(message).take_error();
    if (std::holds_alternative<records::ControlKeepAlive>(message->value)) continue;
    if (const auto *progress = std::get_if<records::ControlPreparationProgress>(&message->value)) {
      if (report_progress) emit_checking(file, progress->message);
      continue;
    }
    if (const auto *blocked = std::get_if<records::ControlPreflightBlocked>(&message->value)) {
      co_return fail(preflight_attention_message(blocked->message));
    }
    co_return std::move(message);
  }
}

asio::awaitable<Result<records::ControlEntryReady>> FileSender::await_entry_ready(const ManifestItem &file) {
  auto answer = co_await await_reply(file, true);
  if (!answer) co_return std::move(answer).take_error();
  co_return check_entry_ready(*answer, records::TransferEntry{file.relative_path, file.size, false});
}

Status FileSender::settle_held_file(const ManifestItem &file, const std::string &digest) {
  job_.counters.bytes_done += file.size;
  job_.counters.files_done += 1;
  store_counters();
  add_ledger_line(file, digest);
  ++files_already_held_;
  const auto now = job_.runtime.clock().now();
  if (now - last_already_saved_ >= kAlreadySavedPeriod) {
    emit_checking(file, "Checked " + std::to_string(files_already_held_) +
                            " already-saved files \u2014 no retransmission");
    last_already_saved_ = now;
  }
  return {};
}

struct SourceStream {
  // A read under way on the pool: the buffer it fills and where in the file it reads from.
  struct Reading {
    runtime::JoinHandle<Result<std::size_t>> job;
    std::size_t turn;
    std::uint64_t at;
  };

  SourceStream(const ManifestItem &file, runtime::Runtime &runtime, platform::FileDescriptor source,
               std::shared_ptr<ReadBuffers> buffers)
      : file(file),
        running(runtime),
        buffers(std::move(buffers)),
        reader(std::make_shared<platform::FileDescriptor>(std::move(source))) {}

  // Waits until the read in buffer `turn`, if it was queued, is hashed, and so every read before it.
  asio::awaitable<Status> hashed(std::size_t turn);
  asio::awaitable<Result<std::size_t>> joined(const Reading &read);
  // The reads under way end before their buffers serve another read or another file.
  asio::awaitable<void> drop_reads();
  // The oldest read under way, once it has ended; `turn` becomes its buffer.
  asio::awaitable<Result<std::size_t>> next_read(std::size_t &turn);
  // The read of `length` bytes in buffer `turn` added to the running digest: on the pool, or here when short.
  asio::awaitable<Status> queue_hashing(std::size_t turn, std::size_t length);

  const ManifestItem &file;
  // Its queued parts are shared with the hashing on the pool, which may outlive the stream when the
  // send is abandoned.
  OrderedHashing running;
  const std::shared_ptr<ReadBuffers> buffers;
  const std::shared_ptr<platform::FileDescriptor> reader;
  std::deque<Reading> reading;
  std::array<std::optional<runtime::OneShotReceiver<bool>>, kReadBuffers> hashing_reads;
  // For each buffer, the mark of its last piece sent: its bytes are free once that one is sealed.
  std::array<std::uint64_t, kReadBuffers> sent_marks{};
  // The buffer hashed last, whose hashing ends after every one queued before it.
  std::size_t last_hashed = kReadBuffers - 1;
};

asio::awaitable<Status> SourceStream::hashed(std::size_t turn) {
  auto &hashing = hashing_reads[turn];
  if (!hashing) co_return Status{};
  auto done = co_await hashing->receive();
  hashing.reset();
  if (!done) co_return fail(std::string(kDigestJobFailed));
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> SourceStream::joined(const Reading &read) {
  auto done = co_await read.job.join();
  if (!done) co_return fail("Could not read " + file.source_path.string());
  co_return std::move(*done);
}

asio::awaitable<void> SourceStream::drop_reads() {
  for (; !reading.empty(); reading.pop_front()) (void)co_await joined(reading.front());
}

asio::awaitable<Result<std::size_t>> SourceStream::next_read(std::size_t &turn) {
  auto n = co_await joined(reading.front());
  turn = reading.front().turn;
  reading.pop_front();
  co_return n;
}

asio::awaitable<Status> SourceStream::queue_hashing(std::size_t turn, std::size_t length) {
  std::uint8_t *const buffer = buffers->bytes[turn].get();
  auto hash_read = [buffers = buffers, buffer, length](platform::Sha256 &digest) {
    for_each_piece(buffer, length, [&](std::size_t, const std::uint8_t *piece, std::size_t size) {
      digest.update(platform::ByteView(piece, size));
    });
  };
  if (length < kPoolHashSize) {
    // A short read is hashed here, after the reads before it: a trip to the pool and back would
    // cost more than the hashing.
    if (Status previous = co_await hashed(last_hashed); !previous) co_return previous;
    hash_read(running.digest());
  } else {
    hashing_reads[turn].emplace(running.queue(std::move(hash_read)));
  }
  last_hashed = turn;
  co_return Status{};
}

asio::awaitable<Status> FileSender::stream_after_offset(const ManifestItem &file, std::uint64_t offset,
                                                        const std::string &digest) {
  job_.counters.bytes_done += offset;
  store_counters();
  auto source = open_source(file.source_path);
  if (!source) co_return std::move(source).take_error();
  SourceStream stream(file, job_.runtime, std::move(*source), read_buffers());

  job_.progress.set_detail(file.relative_path, std::string(records::kProgressTransferring),
                           offset == 0 ? "Encrypting and verifying each file"
                                       : "Resuming from the receiver's saved checkpoint");
  if (offset != 0) emit_checking(file, "Verifying the saved checkpoint before resuming");

  // The buffers may still hold pieces of the file before, which are sealed from there.
  if (Status free = co_await pieces_sealed(piece_mark()); !free) co_return free;
  if (Status verified = co_await rehash_saved_prefix(stream, offset); !verified) co_return verified;

  auto stream_rest = [&]() -> asio::awaitable<Status> {
    Status streamed = co_await stream_reads(stream, offset);
    co_await stream.drop_reads();
    co_return streamed;
  };
  Status streamed = co_await watched(stream_rest());
  if (!streamed) co_return streamed;
  co_return co_await end_streamed_file(stream, digest);
}

std::shared_ptr<ReadBuffers> FileSender::read_buffers() {
  if (!buffers_) {
    buffers_ = std::make_shared<ReadBuffers>();
    for (auto &buffer : buffers_->bytes) buffer = std::make_unique<std::uint8_t[]>(kReadBufferSize);
  }
  return buffers_;
}

// The saved prefix: read again for the digest, never sent again.
asio::awaitable<Status> FileSender::rehash_saved_prefix(SourceStream &stream, std::uint64_t offset) {
  runtime::Clock &clock = job_.runtime.clock();
  const ManifestItem &file = stream.file;
  std::uint64_t prefix_remaining = offset;
  auto last_prefix_status = clock.now();
  std::uint8_t *const prefix = stream.buffers->bytes[0].get();
  while (prefix_remaining > 0) {
    Status go_on = co_await check_cancelled();
    if (!go_on) co_return go_on;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(prefix_remaining, kStreamReadSize));
    auto n = platform::read_some(*stream.reader, std::span(prefix, wanted));
    if (!n) co_return std::move(n).take_error();
    if (*n == 0) co_return fail(file.relative_path + " changed after the receiver checkpoint was saved");
    stream.running.digest().update(platform::ByteView(prefix, *n));
    prefix_remaining -= *n;
    if (clock.now() - last_prefix_status >= kPrefixStatusPeriod) {
      Status sent = co_await send_control(kStreamKeepAlive);
      if (!sent) co_return sent;
      emit_checking(file, "Verifying saved file prefix: " + format_byte_size(offset - prefix_remaining) + " of " +
                              format_byte_size(offset) + " checked \u2014 no retransmission");
      last_prefix_status = clock.now();
    }
  }
  co_return Status{};
}

// The rest, read by read into the buffers in turn. Each read is queued for hashing on the pool
// (one job there hashes the reads one after the other, in order) while its pieces are sealed and
// sent, and the two reads after it are made on the pool meanwhile: hashing, reading and
// encryption run on different cores, the sending task only lends the pieces to the scope,
// whose tasks seal them from the buffer, and neither the hashing nor the sending waits for a
// read as long as the copies out of the page cache keep up on two cores. A buffer is read into
// again only once its hashing has ended and its pieces are sealed. The first read of a file is
// made here: most files fit one.
asio::awaitable<Status> FileSender::stream_reads(SourceStream &stream, std::uint64_t offset) {
  Status go_on = co_await check_cancelled();
  if (!go_on) co_return go_on;
  auto n = read_pieces(*stream.reader, stream.buffers->bytes[0].get(), offset);
  std::uint64_t position = offset;
  std::size_t turn = 0;
  while (true) {
    if (!n) co_return std::move(n).take_error();
    if (*n == 0) co_return co_await stream.hashed(stream.last_hashed);
    position += *n;
    if (Status queued = co_await stream.queue_hashing(turn, *n); !queued) co_return queued;
    // A short read that reaches the file's size is its end: no read follows.
    const bool more = *n == kStreamReadSize || position != stream.file.size;
    if (more) {
      go_on = co_await check_cancelled();
      if (!go_on) co_return go_on;
      if (Status started = co_await read_ahead(stream, turn, position); !started) co_return started;
    }
    if (Status sent = co_await send_read(stream.buffers->bytes[turn].get(), *n); !sent) co_return sent;
    stream.sent_marks[turn] = piece_mark();
    if (!more) co_return co_await stream.hashed(turn);
    n = co_await stream.next_read(turn);
  }
}

// Keeps kReadsAhead reads under way after the one in buffer `turn`, which ended at `position`.
asio::awaitable<Status> FileSender::read_ahead(SourceStream &stream, std::size_t turn, std::uint64_t position) {
  auto &reading = stream.reading;
  // Reads started behind a read that came back short are in the wrong place: the file
  // goes on from where that one stopped.
  if (!reading.empty() && reading.front().at != position) co_await stream.drop_reads();
  while (reading.size() < kReadsAhead) {
    const std::size_t next = ((reading.empty() ? turn : reading.back().turn) + 1) % kReadBuffers;
    const std::uint64_t at = reading.empty() ? position : reading.back().at + kStreamReadSize;
    if (Status free = co_await stream.hashed(next); !free) co_return free;
    if (Status free = co_await pieces_sealed(stream.sent_marks[next]); !free) co_return free;
    auto read_next = [reader = stream.reader, buffers = stream.buffers, into = stream.buffers->bytes[next].get(),
                      at] { return read_pieces(*reader, into, at); };
    auto job = job_.runtime.spawn(job_.runtime.blocking(std::move(read_next)));
    reading.push_back(SourceStream::Reading{std::move(job), next, at});
  }
  co_return Status{};
}

// The pieces of one read of `length` bytes in `buffer`, each lent to the scope from where it was read.
asio::awaitable<Status> FileSender::send_read(std::uint8_t *buffer, std::size_t length) {
  for (std::size_t i = 0, at = 0; at < length; ++i, at += kDataPieceSize) {
    const std::size_t size = std::min(kDataPieceSize, length - at);
    const std::span<std::uint8_t> piece(piece_at(buffer, i) - 1, size + 1);
    Status sent = co_await send_piece(piece, Leave::now, /*lent=*/true);
    if (!sent) co_return sent;
    count_moved(size);
  }
  co_return Status{};
}

// The digest of everything read, checked against the announced one, then FileEnd.
asio::awaitable<Status> FileSender::end_streamed_file(SourceStream &stream, const std::string &digest) {
  const ManifestItem &file = stream.file;
  auto finished = stream.running.digest().finish();
  if (!finished) {
    job_.progress.flush();
    co_return std::move(finished).take_error();
  }
  const std::string streamed_digest = platform::to_hex(*finished);
  if (streamed_digest != digest) {
    job_.progress.flush();
    co_return fail(needs_attention("Source changed during transfer: " + file.relative_path +
                                   ". Retry with a stable source."));
  }
  const TransferControl end{records::ControlFileEnd{streamed_digest}};
  Status ended = co_await send_control(end);
  flush_at_file_end(file);
  co_return ended;
}

asio::awaitable<Status> FileSender::stream_kept_bytes(const ManifestItem &file, AheadDigest &digest) {
  job_.progress.set_detail(file.relative_path, std::string(records::kProgressTransferring),
                           "Encrypting and verifying each file");
  Status go_on = co_await check_cancelled();
  if (!go_on) co_return go_on;
  if (file.size != 0) {
    // The content's room byte and the file's bytes: one piece, sealed where the hashing read it.
    // It leaves in one write with the FileEnd that follows at once.
    const std::span<std::uint8_t> piece(digest.content.data(), static_cast<std::size_t>(file.size) + 1);
    Status sent = co_await watched(send_piece(piece, Leave::with_next));
    if (!sent) co_return sent;
    count_moved(static_cast<std::size_t>(file.size));
  }
  // The bytes sent are the bytes the digest was computed from: the streamed digest is the same.
  const TransferControl end{records::ControlFileEnd{digest.sha256}};
  Status ended = co_await send_control(end);
  flush_at_file_end(file);
  co_return ended;
}

asio::awaitable<Status> FileSender::watched(asio::awaitable<Status> work) {
  // The send's own watch times every piece.
  if (pipelined_sender_ != nullptr) co_return co_await std::move(work);
  auto raced = co_await runtime::first_of(std::move(work), watch_steps());
  if (raced.index() == 1) co_return fail(std::move(std::get<1>(raced)));
  co_return std::move(std::get<0>(raced));
}

void FileSender::flush_at_file_end(const ManifestItem &file) {
  // The file's last bytes are told while the receiver checks it, not before FileEnd leaves. A
  // small file's are left to the next tick: an event per file would cost more than the file.
  if (file.size >= kPipelinedFileSize) job_.progress.flush();
}

void FileSender::count_moved(std::size_t length) {
  job_.counters.bytes_done += length;
  job_.control.transferred_bytes->store(job_.counters.bytes_done);
  job_.progress.record_moved(job_.counters.bytes_done, job_.counters.files_done, length);
}

asio::awaitable<std::string> FileSender::watch_steps() {
  co_return co_await steps_.until_a_step_stalls(job_.runtime.clock());
}

void FileSender::add_ledger_line(const ManifestItem &file, const std::string &digest) {
  records::LedgerEntry entry{.path = file.relative_path,
                             .size = file.size,
                             .sha256 = digest,
                             .outcome = std::string(kAcknowledgedByReceiver),
                             .local_path = file.source_path.string(),
                             .at = std::max<std::int64_t>(0, job_.runtime.clock().unix_seconds())};
  ledger::append_ledger_entry(job_.ledger, std::move(entry));
}

void FileSender::emit_checking(const ManifestItem &file, std::string message) {
  emit_send_progress(job_.status, std::string(records::kProgressChecking), file.relative_path, std::move(message));
}

void FileSender::store_counters() {
  job_.control.transferred_bytes->store(job_.counters.bytes_done);
  job_.control.transferred_files->store(job_.counters.files_done);
}

namespace {

// A hashing of the files of `items` from index `from` on, and the index after the last of them:
// one file, or as many small files in a row as a run holds. None when no file follows.
std::optional<std::pair<HashAhead, std::size_t>> start_run_at(runtime::Runtime &runtime,
                                                              const std::vector<ManifestItem> &items,
                                                              std::size_t from, const state::JobControl &control) {
  std::vector<AheadFile> files;
  std::uint64_t kept = 0;
  std::size_t end = from;
  for (; end < items.size(); ++end) {
    const ManifestItem &item = items[end];
    if (item.is_directory) continue;
    const bool small = item.size <= kKeptFileSize;
    if (!files.empty() && (!small || files.front().size > kKeptFileSize || files.size() >= kRunFiles ||
                           kept + item.size > kRunBytes))
      break;
    files.push_back(AheadFile{item.source_path, item.size});
    if (small) kept += item.size;
  }
  if (files.empty()) return std::nullopt;
  return std::make_pair(HashAhead::start_run(runtime, std::move(files), control), end);
}

}  // namespace

// The runs of files of a manifest being hashed: the run of files being sent, the next of its files to take, and the
// index after its last one; the run after it hashes while this one's files are announced and streamed.
class ManifestHashing {
 public:
  ManifestHashing(runtime::Runtime &runtime, const std::vector<ManifestItem> &items, const state::JobControl &control,
                  std::optional<HashAhead> first_file)
      : runtime_(runtime), items_(items), control_(control), current_(std::move(first_file)) {}

  // Makes the current run the one that holds item `i` next, starting one when none does.
  void take_run_of(std::size_t i) {
    const ManifestItem &item = items_[i];
    if (!current_ || current_at_ >= current_->count() || current_->path(current_at_) != item.source_path) {
      if (following_ && following_->first.path() == item.source_path) {
        current_.emplace(std::move(following_->first));
        current_end_ = following_->second;
      } else {
        auto run = start_run_at(runtime_, items_, i, control_);
        current_.emplace(std::move(run->first));
        current_end_ = run->second;
      }
      following_.reset();
      current_at_ = 0;
    }
    // A hashing the job started covers its first file alone.
    if (current_end_ <= i) current_end_ = i + 1;
  }
  HashAhead &current() { return *current_; }
  // The index in the current run of the file to take next.
  std::size_t next_index() const { return current_at_; }
  std::size_t take_next() { return current_at_++; }
  // Once the current run's results are in, the next one hashes while its files are sent.
  void start_following() {
    if (!following_ && current_end_ < items_.size())
      following_ = start_run_at(runtime_, items_, current_end_, control_);
  }

 private:
  runtime::Runtime &runtime_;
  const std::vector<ManifestItem> &items_;
  const state::JobControl &control_;
  std::optional<HashAhead> current_;
  std::size_t current_at_ = 0;
  std::size_t current_end_ = 0;
  std::optional<std::pair<HashAhead, std::size_t>> following_;
};

asio::awaitable<Status> FileSender::send_all(const std::vector<ManifestItem> &items,
                                             std::optional<HashAhead> first_file) {
  ManifestHashing hashing(job_.runtime, items, job_.control, std::move(first_file));
  UnackedFile unacked;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ManifestItem &item = items[i];
    if (item.is_directory) {
      if (Status confirmed = co_await confirm_unacked(unacked); !confirmed) co_return confirmed;
      Status sent = co_await send_folder(item);
      if (!sent) co_return sent;
      continue;
    }
    hashing.take_run_of(i);
    if (Status sent = co_await send_manifest_file(item, hashing, unacked); !sent) co_return sent;
  }
  if (Status confirmed = co_await confirm_unacked(unacked); !confirmed) co_return confirmed;
  co_return co_await send_finish();
}

asio::awaitable<Status> FileSender::send_manifest_file(const ManifestItem &item, ManifestHashing &hashing,
                                                       UnackedFile &unacked) {
  auto early = co_await announce_before_ack(item, hashing, unacked);
  if (!early) co_return std::move(early).take_error();
  std::optional<AheadDigest> digest = std::move(*early);
  if (Status confirmed = co_await confirm_unacked(unacked); !confirmed) co_return confirmed;
  if (!digest) {
    auto settled = co_await settle_and_announce(item, hashing);
    if (!settled) co_return std::move(settled).take_error();
    digest.emplace(std::move(*settled));
  }
  auto streamed = co_await answer_and_stream(item, *digest);
  if (!streamed) co_return std::move(streamed).take_error();
  if (!*streamed) co_return Status{};
  if (item.size < kPipelinedFileSize) {
    unacked = UnackedFile{&item, digest->sha256};
    co_return Status{};
  }
  co_return co_await confirm(item, digest->sha256);
}

// After a small file's FileEnd, a small next file whose digest is at hand and still stands is
// announced before the FileAck is read, unless a pause, a cancel or a disabled connection is
// pending (check_transfer_cancelled would pass at once): the answers are read in order.
asio::awaitable<Result<std::optional<AheadDigest>>> FileSender::announce_before_ack(const ManifestItem &item,
                                                                                   ManifestHashing &hashing,
                                                                                   const UnackedFile &unacked) {
  std::optional<AheadDigest> digest;
  if (unacked.file == nullptr || item.size >= kPipelinedFileSize || !no_stop_or_pause() || !hashing.current().ready())
    co_return digest;
  auto early = co_await hashing.current().result(hashing.next_index());
  if (!early || !digest_still_valid(item.source_path, *early)) co_return digest;
  digest.emplace(std::move(*early));
  hashing.take_next();
  hashing.start_following();
  if (Status announced = co_await announce(item, *digest); !announced) co_return std::move(announced).take_error();
  co_return digest;
}

asio::awaitable<Result<AheadDigest>> FileSender::settle_and_announce(const ManifestItem &item,
                                                                     ManifestHashing &hashing) {
  Status go_on = co_await check_cancelled();
  if (!go_on) co_return std::move(go_on).take_error();
  auto settled = co_await expected_digest(item, &hashing.current(), hashing.take_next());
  if (!settled) co_return std::move(settled).take_error();
  hashing.start_following();
  if (Status announced = co_await announce(item, *settled); !announced) co_return std::move(announced).take_error();
  co_return std::move(*settled);
}

asio::awaitable<Status> FileSender::confirm_unacked(UnackedFile &unacked) {
  if (unacked.file == nullptr) co_return Status{};
  const ManifestItem &file = *std::exchange(unacked.file, nullptr);
  co_return co_await confirm(file, unacked.digest);
}

bool FileSender::no_stop_or_pause() const {
  return !job_.control.connection_disabled->load() && !job_.control.cancelled->load() &&
         !job_.control.paused->load();
}

asio::awaitable<Status> send_files(FileSending job, const std::vector<ManifestItem> &items,
                                   std::optional<HashAhead> first_file) {
  TransferChannel channel(job.channel, job.runtime.clock());
  FileSender sender(job, channel);
  // One watch for the whole data phase times every message sent and every reply awaited.
  const sessions::SenderBody deliver_all = [&](sessions::PipelinedSender &bulk) -> asio::awaitable<Status> {
    sender.pipelined_sender_ = &bulk;
    Status delivered = co_await sender.send_all(items, std::move(first_file));
    sender.pipelined_sender_ = nullptr;
    co_return delivered;
  };
  auto in_bulk = [&]() -> asio::awaitable<Status> {
    co_return co_await sessions::with_pipelined_sender(job.channel.stream(), job.channel.transport(), deliver_all);
  };
  auto raced = co_await runtime::first_of(in_bulk(), sender.watch_steps());
  if (raced.index() == 1) co_return fail(std::move(std::get<1>(raced)));
  co_return std::move(std::get<0>(raced));
}

}  // namespace roro::transfer
