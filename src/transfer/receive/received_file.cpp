#include "transfer/receive/received_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "sessions/frames.hpp"
#include "sessions/pipeline.hpp"
#include "transfer/byte_size.hpp"
#include "transfer/disk/destination_file.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/disk/hash_ahead.hpp"
#include "transfer/disk/pretransfer_checks.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/log_target.hpp"
#include "transfer/protocol/file_exchange.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/protocol/transfer_connection.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/file_commit.hpp"
#include "transfer/receive/file_slot.hpp"
#include "transfer/receive/running_digest.hpp"
#include "transfer/receive/staged_commit.hpp"

// One received file, in full:
//
// The receiver's work on one file of an admitted transfer: the announced identity, the entry in the receive checkpoint,
// a file found complete on disk, the data written into its temporary file with a running SHA-256, the verification at
// its end and the commit or the staging for review.
//
// Promises:
// - every file the sender names is reached beneath the receive root without following a link at any component (the
//   temporary file is opened in the folder its relative path names, with no link on the way and none at its own name),
//   so a link planted in the receive folder between a check and a write never redirects the write, and a move or
//   removal never leaves the root;
// - a file found complete (kept or committed earlier, with the announced identity and size, its digest proven again) is
//   answered EntryReady {size, completed: true}; EntryReused is never sent;
// - a saved prefix is hashed again from disk, never sent again; the temporary file is cut to the resume offset first,
//   so bytes past what was known to be on disk are requested again;
// - the file is synced before its digest is answered, before the data phase returns after a lost wait or a disabled
//   connection, and once more by a background task on every way out but the one where the whole file was synced, which
//   holds the transfer's session until the file is on disk (so a reconnect waits for it); each sync's length is saved
//   as the entry's synced length, and a resume never trusts more;
// - the work at a file's end (its sync, the commit's saves and the move) runs in the connection's task for a file under
//   1 MiB and in one trip to the blocking pool for a larger one;
// - the data of a file with 1 MiB or more still to come is gathered in batches of 1 MiB, written one after the other by
//   one job on the blocking pool beside another that hashes them; whatever ends the data phase, what was gathered is
//   written before the file is synced, and a synced length never counts bytes whose write had not ended;
// - a resumed file whose digest does not match loses its temporary file and ends the attempt with a retryable failure
//   and no FileAck, so the next attempt receives it from byte 0;
// - the identity closing a file is compared in lower case, one rule with the message layer;
// - a file that needs no review is committed at once under its name, or the next free numbered name when that is taken,
//   by a move that never replaces; a file waiting for the same-name review stays staged in its temporary file;
// - what ends the transfer: "Transfer cancelled by sender" (the loop records the cancellation), retryable and attention
//   failures (no FileAck; the temporary file and checkpoint stay), any other failure (the temporary file is removed,
//   FileAck {accepted: false} sent).

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using records::ReceiveCheckpointEntry;

// The least data of a file received through a pipelined scope, and written in batches.
constexpr std::uint64_t kBulkDataSize = 1 << 20;

asio::awaitable<Status> send(ReceiveContext &receive, records::TransferControl message) {
  if (!receive.watch) co_return co_await send_control_message(receive.channel, receive.clock, message);
  const std::string payload = encode_control_message(message);
  receive.watch->begin(kSendTimedOut, kTransferStepLimit);
  Status sent = co_await receive.channel.send(platform::as_bytes(payload));
  receive.watch->end();
  co_return sent;
}

void report(const ReceivedProgress &progress, std::string_view status, std::string_view message,
            std::uint64_t bytes) {
  if (progress.report) progress.report(status, message, bytes);
}

// Where a file of the manifest lives beneath the receive root: its folder's relative path.
std::string folder_of(std::string_view relative) {
  auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

// The temporary file, opened for reading and writing in its folder beneath the root (`opened`, the
// folder the preparation of the file just found and checked, else looked up again), created when
// missing and cut to `offset` when it holds anything else; no link is followed on the way or at the
// name itself, and nothing but a plain file is kept open. The preparation looked at the name just
// before (what check_destination_file refuses); an open that fails looks again, so what was
// planted at the name since is refused with the same text. Answers the open file and its identity
// as its descriptor showed it on opening (device and inode stay; the rest changes with the data).
struct OpenTemporary {
  platform::FileDescriptor file;
  platform::FileIdentity held;
};

Result<OpenTemporary> open_temporary(ReceiveFolders &folders, const std::string &folder, const std::string &temporary,
                                     std::uint64_t offset, const platform::FileDescriptor *opened) {
  if (!opened) {
    auto holder = folders.folder(folder);
    if (!holder) return std::move(holder).take_error();
    opened = *holder;
  }
  const std::string name = name_of(temporary);
  int fd = ::openat(opened->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    kNewFileMode);
  if (fd < 0) {
    const int open_error = errno;
    struct stat standing {};
    if (::fstatat(opened->get(), name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        return fail(needs_attention("Cannot inspect destination file: " + platform::last_os_error_text()));
      }
    } else if (!S_ISREG(standing.st_mode)) {
      return fail(needs_attention("Unsafe file/link at " + temporary));
    }
    if (open_error == ELOOP) return fail("Refused a path through a symbolic link: " + temporary);
    return fail(platform::os_error_text(open_error));
  }
  platform::FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(platform::last_os_error_text());
  if (!S_ISREG(info.st_mode)) return fail(needs_attention("Unsafe file/link at " + temporary));
  if (static_cast<std::uint64_t>(info.st_size) != offset && ::ftruncate(file.get(), static_cast<off_t>(offset)) != 0) {
    return fail(platform::last_os_error_text());
  }
  return OpenTemporary{std::move(file), platform::identity_from(info)};
}

// Owns the open temporary file during the data phase. However the phase ends, the file is synced
// once more by a task of its own, which keeps the session registered until the data is on disk.
class SavedPrefixGuard {
 public:
  SavedPrefixGuard(runtime::Runtime &runtime, platform::FileDescriptor file,
                   std::shared_ptr<state::TransferSession> session)
      : runtime_(runtime), file_(std::make_shared<platform::FileDescriptor>(std::move(file))),
        session_(std::move(session)) {}
  SavedPrefixGuard(const SavedPrefixGuard &) = delete;
  SavedPrefixGuard &operator=(const SavedPrefixGuard &) = delete;
  ~SavedPrefixGuard() {
    if (settled_ || !session_) return;  // the file closes with its last holder
    runtime_.spawn(sync_saved_prefix(runtime_, std::move(file_), std::move(session_)));
  }
  int fd() const { return file_->get(); }
  const std::shared_ptr<platform::FileDescriptor> &file() const { return file_; }
  // Everything written is on disk: no sync is left to do.
  void settle() { settled_ = true; }

 private:
  static asio::awaitable<void> sync_saved_prefix(runtime::Runtime &runtime,
                                                 std::shared_ptr<platform::FileDescriptor> file,
                                                 std::shared_ptr<state::TransferSession> session) {
    // A named job: GCC 12 destroys a temporary of a co_await expression twice.
    auto sync = [file]() { return platform::sync_file(*file); };
    Status synced = co_await runtime.blocking(std::move(sync));
    if (!synced) log::warn(kLogTarget, "Could not sync saved receive prefix: " + synced.error());
    file.reset();
    session.reset();
  }

  runtime::Runtime &runtime_;
  std::shared_ptr<platform::FileDescriptor> file_;
  std::shared_ptr<state::TransferSession> session_;
  bool settled_ = false;
};

struct IncomingFile {
  std::string name;  // the entry path, as the sender announced it
  std::uint64_t size = 0;
  std::string temporary_path;
  std::string folder;  // the entry's folder below the receive root
  std::uint64_t resume_offset = 0;
  const platform::FileDescriptor *opened_folder = nullptr;  // that folder, as its preparation found it
};

// The data phase's outcome: the digest or the failure, and how many bytes are known on disk.
struct StreamOutcome {
  Result<std::string> digest;
  std::optional<std::uint64_t> synced;
};

class FileStream {
 public:
  // `mark_synced` saves a durable length reached in the middle of a long file.
  using MarkSynced = std::function<Status(std::uint64_t)>;
  FileStream(ReceiveContext &receive, ReceiveFolders &folders, const IncomingFile &file, SavedCounters &saved,
             const ReceivedProgress &progress, MarkSynced mark_synced)
      : receive_(receive),
        folders_(folders),
        file_(file),
        saved_(saved),
        progress_(progress),
        mark_synced_(std::move(mark_synced)) {}

  // The digest of a whole file comes back before the file is synced: the caller syncs it in the
  // same trip to the pool as the work that follows.
  asio::awaitable<StreamOutcome> run() {
    auto digest = co_await stream();
    co_return StreamOutcome{std::move(digest), synced_};
  }

  // The temporary file, open once the data phase has begun.
  std::shared_ptr<platform::FileDescriptor> file() const {
    return guard_ ? guard_->file() : std::shared_ptr<platform::FileDescriptor>();
  }
  // The temporary file's device and inode, as its descriptor showed them.
  const platform::FileIdentity &held() const { return held_; }
  // The whole file is on disk.
  void settle() {
    synced_ = position_;
    if (guard_) guard_->settle();
  }

 private:
  asio::awaitable<Result<std::string>> stream() {
    const std::uint64_t offset = file_.resume_offset;
    auto opened = open_temporary(folders_, file_.folder, file_.temporary_path, offset, file_.opened_folder);
    if (!opened) co_return std::move(opened).take_error();
    held_ = opened->held;
    guard_.emplace(receive_.runtime, std::move(opened->file), receive_.session);

    if (auto rehashed = co_await rehash_prefix(); !rehashed) co_return std::move(rehashed).take_error();
    position_ = offset;
    last_space_check_ = offset;
    if (bulk()) digest_.write_through(guard_->file(), offset);
    records::TransferControl ready{records::ControlEntryReady{offset, false}};
    if (auto sent = co_await send(receive_, ready); !sent) co_return std::move(sent).take_error();
    co_return co_await frames();
  }

  asio::awaitable<Status> rehash_prefix() {
    std::uint64_t left = file_.resume_offset;
    if (left == 0) co_return Status{};
    std::vector<std::uint8_t> buffer(kPrefixReadSize);
    auto noted = receive_.clock.now();
    std::uint64_t read_so_far = 0;
    while (left > 0) {
      if (auto guard = check_connection_enabled(receive_); !guard) co_return guard;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      int fd = guard_->fd();
      auto got = co_await receive_.runtime.blocking([&]() -> Result<std::size_t> {
        while (true) {
          ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(read_so_far));
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return fail(platform::last_os_error_text());
        }
      });
      if (!got) co_return std::move(got).take_error();
      if (*got == 0) co_return fail(file_.name + " has an unreadable saved checkpoint");
      digest_.update_now(sessions::ByteView(buffer.data(), *got));
      left -= *got;
      read_so_far += *got;
      if (receive_.clock.now() - noted >= std::chrono::seconds(1)) {
        std::string message = "Receiver verifying saved prefix: " + format_byte_size(read_so_far) + " of " +
                              format_byte_size(file_.resume_offset) + " checked \u2014 no retransmission";
        report(progress_, "Checking", message, saved_.bytes);
        records::TransferControl note{records::ControlPreparationProgress{message}};
        if (auto sent = co_await send(receive_, note); !sent) co_return sent;
        noted = receive_.clock.now();
      }
    }
    // What was read back is on disk as far as this receiver can tell.
    synced_ = file_.resume_offset;
    co_return Status{};
  }

  using NextPayload = std::function<asio::awaitable<Result<sessions::ByteView>>()>;

  // A file of some size is received in a pipelined receiving scope: frames are read ahead and
  // opened on other cores while this task writes. The sender sends nothing after FileEnd until it
  // has the answer, so when the scope ends nothing of a later message has been read. A smaller
  // file is read straight from the channel: a scope costs more than it saves over a few frames.
  // One watch for the whole phase stands in for a time limit per frame: it is cheap beside a frame.
  asio::awaitable<Result<std::string>> frames() {
    Result<std::string> outcome = fail(std::string(kFileDataTimedOut));
    if (file_.size - file_.resume_offset < kBulkDataSize) {
      const NextPayload direct = [this]() -> asio::awaitable<Result<sessions::ByteView>> {
        auto received = co_await receive_.channel.receive();
        if (!received) co_return std::move(received).take_error();
        incoming_ = std::move(*received);
        co_return sessions::ByteView(incoming_);
      };
      outcome = co_await watched(direct);
    } else {
      const sessions::ReceiverBody body = [&](sessions::PipelinedReceiver &receiver) -> asio::awaitable<Status> {
        const NextPayload pipelined = [&receiver]() { return receiver.receive(); };
        outcome = co_await watched(pipelined);
        co_return Status{};
      };
      Status scope = co_await sessions::with_pipelined_receiver(receive_.channel.stream(),
                                                                receive_.channel.transport(), body);
      if (!scope) outcome = fail(scope.error());
    }
    if (!outcome && frame_failed_) {
      if (auto synced = co_await make_durable(); !synced) co_return std::move(synced).take_error();
    }
    co_return outcome;
  }

  // The data phase raced against its watch, or under the receive's watch when it has one.
  asio::awaitable<Result<std::string>> watched(const NextPayload &next_payload) {
    if (receive_.watch) co_return co_await data_phase(next_payload);
    auto raced = co_await runtime::first_of(data_phase(next_payload), watch_data());
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return fail(std::get<1>(raced).error());
  }

  asio::awaitable<Result<std::string>> data_phase(const NextPayload &next_payload) {
    while (true) {
      auto next = co_await next_frame(next_payload);
      if (!next) {
        frame_failed_ = true;
        co_return std::move(next).take_error();
      }
      const sessions::ByteView frame = *next;
      if (!frame.empty() && frame.front() == static_cast<std::uint8_t>(kFileDataKind)) {
        if (auto written = co_await write(frame.subspan(1)); !written) co_return std::move(written).take_error();
        continue;
      }
      auto message = parse_control_message(sessions::text_of(frame));
      if (!message) co_return std::move(message).take_error();
      if (auto *end = std::get_if<records::ControlFileEnd>(&message->value)) co_return co_await finish(end->sha256);
      if (std::holds_alternative<records::ControlKeepAlive>(message->value)) continue;
      if (auto *paused = std::get_if<records::ControlSenderPaused>(&message->value)) {
        if (paused->paused) report(progress_, "Paused", "Paused by sender \u2014 saved progress is kept", saved_.bytes);
        else report(progress_, "Checking", "Sender resumed \u2014 waiting for file data", saved_.bytes);
        continue;
      }
      if (std::holds_alternative<records::ControlCancel>(message->value)) {
        co_return fail(std::string(kCancelledBySender));
      }
      co_return fail("Unexpected data while receiving a file");
    }
  }

  // The next frame; a disabled connection wins, looked at before and after (and by watch_data
  // while the frame is awaited).
  asio::awaitable<Result<sessions::ByteView>> next_frame(const NextPayload &next_payload) {
    if (auto guard = check_connection_enabled(receive_); !guard) co_return std::move(guard).take_error();
    if (receive_.watch) {
      receive_.watch->begin(kFileDataTimedOut, kFileDataLimit,
                            ReceiveWatch::OpenFile{file_.name, guard_->file(), written(),
                                                   bulk() ? digest_.flusher() : nullptr});
    } else {
      waiting_since_ = receive_.clock.now();
    }
    auto frame = co_await next_payload();
    if (receive_.watch) receive_.watch->end();
    waiting_since_.reset();
    if (!frame) co_return frame;
    if (auto guard = check_connection_enabled(receive_); !guard) co_return std::move(guard).take_error();
    co_return frame;
  }

  // Ends only while a frame is awaited: when the connection is disabled (looked at every 150 ms)
  // or the frame has not come within 12 seconds. The branch of the race beside data_phase.
  asio::awaitable<Status> watch_data() {
    while (true) {
      const runtime::SteadyTime now = receive_.clock.now();
      runtime::SteadyTime next = now + state::kConnectionCheckPeriod;
      if (waiting_since_) {
        if (receive_.connection_disabled && receive_.connection_disabled->load()) {
          frame_failed_ = true;
          co_return fail(retryable_error(kConnectionDisabledText));
        }
        const runtime::SteadyTime deadline = *waiting_since_ + kFileDataLimit;
        if (now >= deadline) {
          frame_failed_ = true;
          co_return fail(retryable_error(kFileDataTimedOut));
        }
        next = std::min(next, deadline);
      }
      co_await runtime::sleep_until(receive_.clock, next);
    }
  }

  asio::awaitable<Status> write(sessions::ByteView data) {
    if (position_ + data.size() > file_.size) co_return fail(file_.name + " exceeded its announced size");
    if (position_ - last_space_check_ >= kFreeSpaceCheckStride) {
      const fs::path temporary(file_.temporary_path);
      if (!temporary.has_parent_path()) co_return fail(std::string(kMissingDestinationParent));
      if (auto space = check_free_space(temporary.parent_path(), 0); !space) co_return space;
      last_space_check_ = position_;
      // A long file leaves a durable mark now and then, so a crash loses at most this stretch.
      if (auto synced = co_await make_durable(); !synced) co_return synced;
      if (auto marked = mark_synced_(position_); !marked) co_return marked;
    }
    // A larger file's data is written with its batches.
    if (!bulk()) {
      if (Status written = write_at(guard_->fd(), data.data(), data.size(), position_); !written) co_return written;
    }
    if (auto hashed = co_await digest_.update(data); !hashed) co_return hashed;
    position_ += data.size();
    saved_.bytes += data.size();
    report(progress_, "Transferring", "Decrypting and verifying each file", saved_.bytes);
    co_return Status{};
  }

  asio::awaitable<Result<std::string>> finish(const std::string &announced) {
    if (position_ != file_.size) co_return fail(file_.name + " was incomplete");
    auto digest = co_await digest_.finish();
    if (!digest) co_return std::move(digest).take_error();
    std::string text = platform::to_hex(*digest);
    if (text != announced) co_return fail(file_.name + " failed checksum verification");
    co_return text;
  }

  // Whether the file's data is gathered and written in batches on the pool.
  bool bulk() const { return file_.size - file_.resume_offset >= kBulkDataSize; }

  // The bytes at the start of the file that are written: all taken in, or with batches all but
  // those still on their way.
  std::uint64_t written() const { return bulk() ? digest_.written() : position_; }

  asio::awaitable<Status> make_durable() {
    if (!guard_) co_return Status{};
    if (auto written = co_await digest_.flush(); !written) co_return written;
    int fd = guard_->fd();
    std::uint64_t length = position_;
    Status synced = co_await receive_.runtime.blocking([fd]() -> Status {
      if (::fsync(fd) != 0) return fail(platform::last_os_error_text());
      return {};
    });
    if (synced) synced_ = length;
    co_return synced;
  }

  ReceiveContext &receive_;
  ReceiveFolders &folders_;
  const IncomingFile &file_;
  SavedCounters &saved_;
  const ReceivedProgress &progress_;
  MarkSynced mark_synced_;
  std::optional<SavedPrefixGuard> guard_;
  platform::FileIdentity held_;
  RunningDigest digest_{receive_.runtime, file_.size - file_.resume_offset};
  std::uint64_t position_ = 0;
  std::uint64_t last_space_check_ = 0;
  std::optional<std::uint64_t> synced_;
  std::optional<runtime::SteadyTime> waiting_since_;  // while data_phase awaits a frame
  bool frame_failed_ = false;  // the phase ended waiting for a frame: what arrived is made durable
  sessions::Bytes incoming_;   // the last frame read straight from the channel
};

bool keeps_partial_data(std::string_view error) {
  return is_retryable_message(error) || error.starts_with(kAttentionPrefix);
}

// Whether the work at the end of a file runs in the connection's task, like the journal's saves:
// the sync of a small file's data costs no more than theirs. A larger file's goes to the pool.
bool ends_in_task(const IncomingFile &file) { return file.size - file.resume_offset < kBulkDataSize; }

// A kept or committed file, proven again from disk: with the announced identity, or for a file
// the user chose to keep, with its own recorded digest (the user's choice stands).
asio::awaitable<Result<bool>> already_held(ReceiveContext &receive, const std::string &path,
                                           const std::string &identity, std::uint64_t size) {
  auto &entry = receive.checkpoint.entries.at(path);
  if (!entry.completed || entry.size != size) co_return false;
  const std::string expected = entry.kept_existing ? entry.sha256.value_or("") : identity;
  if (entry.sha256 == expected) {
    auto digest = co_await digest_on_disk(receive, entry.final_path, size);
    if (digest && *digest == expected) co_return true;
    if (!digest && is_retryable_message(digest.error())) co_return std::move(digest).take_error();
  }
  // Changed since: received again, and committed beside whatever stands there now.
  entry.completed = false;
  entry.reused = false;
  entry.kept_existing = false;
  entry.sha256.reset();
  entry.identity.reset();
  entry.synced_length.reset();
  if (auto saved = save_checkpoint(receive, path); !saved) co_return std::move(saved).take_error();
  co_return false;
}

}  // namespace

asio::awaitable<Result<sessions::Bytes>> receive_file_data(sessions::SecureChannel &channel, runtime::Clock &clock) {
  auto frame = co_await runtime::with_timeout(clock, channel.receive(), kFileDataLimit);
  if (!frame) co_return fail(retryable_error(kFileDataTimedOut));
  co_return std::move(*frame);
}

namespace {

// A completed entry whose file is still held, proven again from disk, is answered EntryReady and counted as saved:
// true then. Only a completed entry can be held already: the others need not be proven.
asio::awaitable<Result<bool>> answer_if_held(ReceiveContext &receive, const records::TransferEntry &entry,
                                             const std::string &identity, SavedCounters &saved) {
  if (!receive.checkpoint.entries.at(entry.path).completed) co_return false;
  auto held = co_await already_held(receive, entry.path, identity, entry.size);
  if (!held) co_return std::move(held).take_error();
  if (!*held) co_return false;
  auto &kept = receive.checkpoint.entries.at(entry.path);
  kept.reused = true;
  if (auto saved_entry = save_checkpoint(receive, entry.path); !saved_entry)
    co_return std::move(saved_entry).take_error();
  saved.bytes += entry.size;
  saved.files += 1;
  records::TransferControl ready{records::ControlEntryReady{entry.size, true}};
  if (auto sent = co_await send(receive, ready); !sent) co_return std::move(sent).take_error();
  co_return true;
}

// Before the data flows: room for what is still needed, then the saved prefix counted and the file's detail shown.
Status start_data(const ReceiveFolders &folders, const fs::path &root, const IncomingFile &file, SavedCounters &saved,
                  const ReceivedProgress &progress) {
  const std::uint64_t still_needed = file.size > file.resume_offset ? file.size - file.resume_offset : 0;
  // The root was opened by the preparation: its file system is asked without its name.
  const platform::FileDescriptor *root_folder = folders.open_root();
  if (auto space = root_folder ? check_free_space(*root_folder, still_needed) : check_free_space(root, still_needed);
      !space) {
    return space;
  }
  if (file.resume_offset != 0)
    report(progress, "Checking", "Verifying the saved checkpoint before resuming", saved.bytes);
  saved.bytes += file.resume_offset;
  if (progress.set_detail) {
    progress.set_detail(
        file.name, "Transferring",
        file.resume_offset == 0 ? "Receiving encrypted file data" : "Resuming from the sender's saved checkpoint");
  }
  return {};
}

// A verified file is staged for review or committed, then acknowledged. Answers the file's end, or none when its data
// could not be made durable: `digest` then holds that failure.
asio::awaitable<std::optional<Status>> finish_verified(ReceiveContext &receive, ReceiveFolders &folders,
                                                       const IncomingFile &file, FileStream &stream,
                                                       SavedCounters &saved, Result<std::string> &digest) {
  if (auto guard = check_connection_enabled(receive); !guard) co_return guard;
  auto &saved_entry = receive.checkpoint.entries.at(file.name);
  if (saved_entry.sha256 && *saved_entry.sha256 != *digest) {
    co_return fail(needs_attention("Source changed during transfer. Restart with a stable source."));
  }
  saved_entry.synced_length = file.size;
  const std::shared_ptr<platform::FileDescriptor> data = stream.file();
  if (saved_entry.needs_review) {
    auto sync = [data]() { return sync_data(*data); };
    // Not a conditional expression around the co_await: GCC 12 destroys its temporary twice.
    Status synced;
    if (ends_in_task(file)) {
      synced = sync();
    } else {
      synced = co_await receive.runtime.blocking(std::move(sync));
    }
    if (synced) {
      stream.settle();
      saved_entry.sha256 = *digest;
      saved.files += 1;
      if (auto persisted = save_checkpoint(receive, file.name); !persisted) co_return persisted;
      records::TransferControl ack{records::ControlFileAck{true, "Verified copy staged for recipient review"}};
      co_return co_await send(receive, ack);
    }
    digest = fail(synced.error());
    co_return std::nullopt;
  }
  const VerifiedFile verified{file.folder, file.temporary_path, *data, stream.held(), *digest, ends_in_task(file)};
  CommitOutcome committed = co_await commit_received_file(receive, folders, file.name, verified);
  if (!committed.unsynced) {
    stream.settle();
    if (!committed.done) co_return committed.done;
    saved.files += 1;
    records::TransferControl ack{records::ControlFileAck{true, "Verified"}};
    co_return co_await send(receive, ack);
  }
  digest = fail(std::move(*committed.unsynced));
  co_return std::nullopt;
}

// A file that ended in `error`: its durable prefix is kept for a retryable or attention failure; otherwise its data
// cannot be trusted and it starts again from nothing, refused with FileAck {accepted: false} unless only a resumed
// prefix failed its checksum.
asio::awaitable<Status> settle_failed_file(ReceiveContext &receive, const IncomingFile &file,
                                           std::optional<std::uint64_t> synced, const std::string &error) {
  if (error == kCancelledBySender) co_return fail(error);
  auto &saved_entry = receive.checkpoint.entries.at(file.name);
  if (keeps_partial_data(error)) {
    if (synced && synced != saved_entry.synced_length) {
      saved_entry.synced_length = synced;
      if (auto persisted = save_checkpoint(receive, file.name); !persisted) co_return persisted;
    }
    co_return fail(error);
  }

  const fs::path root(receive.checkpoint.receive_root);
  (void)co_await receive.runtime.blocking([&]() { return remove_receive_temporary(root, saved_entry.temporary_path); });
  saved_entry.completed = false;
  saved_entry.synced_length.reset();
  if (auto persisted = save_checkpoint(receive, file.name); !persisted) co_return persisted;
  if (file.resume_offset != 0 && error == file.name + " failed checksum verification") {
    // The saved prefix was not what the sender has; the next attempt receives the file whole.
    co_return fail(retryable_error(error));
  }
  records::TransferControl refused{records::ControlFileAck{false, error}};
  if (auto sent = co_await send(receive, refused); !sent) co_return sent;
  co_return fail(error);
}

}  // namespace

asio::awaitable<Status> receive_file(ReceiveContext &receive, const records::ControlInspectEntry &announcement,
                                     SavedCounters &saved, const ReceivedProgress &progress) {
  const records::TransferEntry &entry = announcement.entry;
  auto identity = content_identity(announcement.sha256);
  if (!identity || entry.directory) co_return fail("Invalid source content identity");
  if (auto guard = check_connection_enabled(receive); !guard) co_return guard;

  const std::string &root = receive.checkpoint.receive_root;
  std::optional<ReceiveFolders> own_folders;
  ReceiveFolders &folders = receive.folders ? *receive.folders : own_folders.emplace(fs::path(root));
  // The announced identity is saved in the same journal line as the entry it belongs to.
  auto slot = prepare_file_slot(receive.checkpoint, folders, entry, *identity,
                                [&](const std::string &path) { return save_checkpoint(receive, path); });
  if (!slot) co_return std::move(slot).take_error();
  if (receive.checkpoint.entries.find(entry.path) == receive.checkpoint.entries.end()) {
    co_return fail("Missing checkpoint");
  }
  auto held = co_await answer_if_held(receive, entry, *identity, saved);
  if (!held) co_return std::move(held).take_error();
  if (*held) co_return Status{};

  IncomingFile file;
  file.name = entry.path;
  file.size = entry.size;
  file.temporary_path = std::move(slot->temporary_path);
  file.folder = folder_of(entry.path);
  file.resume_offset = slot->completed ? 0 : std::min(slot->offset, entry.size);
  file.opened_folder = slot->folder;
  if (auto started = start_data(folders, fs::path(root), file, saved, progress); !started) co_return started;

  FileStream stream(receive, folders, file, saved, progress, [&](std::uint64_t length) {
    receive.checkpoint.entries.at(entry.path).synced_length = length;
    return save_checkpoint(receive, entry.path);
  });
  auto outcome = co_await stream.run();
  Result<std::string> digest = std::move(outcome.digest);
  if (digest) {
    auto finished = co_await finish_verified(receive, folders, file, stream, saved, digest);
    if (finished) co_return std::move(*finished);
  }
  const std::string error = digest.error();
  co_return co_await settle_failed_file(receive, file, outcome.synced, error);
}

void ReceiveWatch::begin(std::string_view timed_out, runtime::Duration limit, std::optional<OpenFile> file) {
  wait_.emplace(Wait{timed_out, clock_.now() + limit, std::move(file)});
}

void ReceiveWatch::end() { wait_.reset(); }

asio::awaitable<Status> ReceiveWatch::run() {
  while (true) {
    const runtime::SteadyTime now = clock_.now();
    runtime::SteadyTime next = now + state::kConnectionCheckPeriod;
    if (wait_) {
      if (disabled_ && disabled_->load()) {
        interrupted_ = std::move(wait_->file);
        co_return fail(retryable_error(kConnectionDisabledText));
      }
      if (now >= wait_->deadline) {
        interrupted_ = std::move(wait_->file);
        co_return fail(retryable_error(wait_->timed_out));
      }
      next = std::min(next, wait_->deadline);
    }
    co_await runtime::sleep_until(clock_, next);
  }
}

asio::awaitable<Status> settle_interrupted_file(ReceiveContext &receive, const ReceiveWatch &watch) {
  const auto &open = watch.interrupted();
  if (!open || !open->file) co_return Status{};
  std::uint64_t written = open->written;
  if (open->flush) {
    auto flushed = co_await (*open->flush)();
    if (!flushed) co_return std::move(flushed).take_error();
    written = *flushed;
  }
  auto sync = [file = open->file]() { return sync_data(*file); };
  if (Status synced = co_await receive.runtime.blocking(std::move(sync)); !synced) co_return synced;
  auto entry = receive.checkpoint.entries.find(open->path);
  if (entry == receive.checkpoint.entries.end() || entry->second.synced_length == written) co_return Status{};
  entry->second.synced_length = written;
  co_return save_checkpoint(receive, open->path);
}

}  // namespace roro::transfer
