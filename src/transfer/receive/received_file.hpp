// The receiver's work on one file of an admitted transfer: the announced identity, the entry in the receive
// checkpoint, a file found complete on disk, the data written into its temporary file with a running SHA-256, the
// verification at its end and the commit or the staging for review.
//
// Promises:
// - every file the sender names is reached beneath the receive root without following a link at any component;
// - a file found complete is answered EntryReady {size, completed: true}; EntryReused is never sent;
// - a saved prefix is hashed again from disk, never sent again; bytes past what was known to be on disk are
//   requested again; a synced length never counts bytes whose write had not ended;
// - a resumed file whose digest does not match loses its temporary file and ends the attempt with a retryable
//   failure and no FileAck, so the next attempt receives it from byte 0;
// - a file that needs no review is committed at once under its name, or the next free numbered name, by a move that
//   never replaces; a file waiting for the same-name review stays staged in its temporary file;
// - "Transfer cancelled by sender", retryable and attention failures end the transfer without FileAck; any other
//   failure removes the temporary file and sends FileAck {accepted: false}.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "records/wire_transfer.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "state/jobs.hpp"
#include "transfer/receive/staged_commit.hpp"

namespace roro::transfer {

inline constexpr std::size_t kPrefixReadSize = 1 << 20;
inline constexpr std::uint64_t kFreeSpaceCheckStride = 64ull << 20;
inline constexpr std::chrono::seconds kFileDataLimit{12};
inline constexpr std::string_view kFileDataTimedOut = "Transfer connection timed out while receiving file data";

// The saved totals of the whole transfer, raised as files are held and confirmed.
struct SavedCounters {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// How the file exchange reports to the receive's progress. `report` with "Transferring" only
// records the bytes done; any other status is shown at once. Either may be empty.
struct ReceivedProgress {
  std::function<void(std::string_view status, std::string_view message, std::uint64_t bytes_done)> report;
  std::function<void(std::string current_file, std::string status, std::string message)> set_detail;
};

// Writes what a file's data phase has taken in but not yet written, waits for the writes under
// way and answers the bytes at the start of the file that are then written.
using WrittenFlush = std::function<asio::awaitable<Result<std::uint64_t>>()>;

// One watch over every wait of a receive's file loop, run beside the loop for the whole loop
// instead of a race for each wait. While the loop waits (for a message, a frame of a file's data or
// a send to leave) the wait must end within its limit, and it ends at once when the connection is
// disabled (looked at every 150 ms); run() then ends with the retryable text of that wait, or the
// connection text, and the loop is aborted at that wait. A wait for a frame names the file whose
// data it interrupts, so what arrived can be made durable afterwards (settle_interrupted_file).
class ReceiveWatch {
 public:
  ReceiveWatch(runtime::Clock &clock, state::SharedFlag connection_disabled)
      : clock_(clock), disabled_(std::move(connection_disabled)) {}
  ReceiveWatch(const ReceiveWatch &) = delete;
  ReceiveWatch &operator=(const ReceiveWatch &) = delete;

  // The file whose data a wait for a frame interrupts, and the bytes written to it so far; for a
  // file whose data is written in batches, how to write what was taken in and wait for the
  // writes, answering the bytes then written.
  struct OpenFile {
    std::string path;
    std::shared_ptr<platform::FileDescriptor> file;
    std::uint64_t written = 0;
    std::shared_ptr<const WrittenFlush> flush;
  };

  void begin(std::string_view timed_out, runtime::Duration limit, std::optional<OpenFile> file = std::nullopt);
  void end();
  asio::awaitable<Status> run();
  // The file a wait was interrupting when run() ended it.
  const std::optional<OpenFile> &interrupted() const { return interrupted_; }

 private:
  struct Wait {
    std::string_view timed_out;
    runtime::SteadyTime deadline;
    std::optional<OpenFile> file;
  };
  runtime::Clock &clock_;
  state::SharedFlag disabled_;
  std::optional<Wait> wait_;
  std::optional<OpenFile> interrupted_;
};

// After the watch ended the loop in a wait for a frame: the file's data taken in so far is written
// and synced and saved as its synced length, as a data phase that ends waiting does itself. Answers a failed
// sync or save.
asio::awaitable<Status> settle_interrupted_file(ReceiveContext &receive, const ReceiveWatch &watch);

// One file from its InspectEntry to its FileAck (or EntryReady completed).
asio::awaitable<Status> receive_file(ReceiveContext &receive, const records::ControlInspectEntry &announcement,
                                     SavedCounters &saved, const ReceivedProgress &progress);

// The next frame of the transfer channel within 12 seconds, or the retryable "Transfer connection
// timed out while receiving file data"; channel failures come back unchanged.
asio::awaitable<Result<sessions::Bytes>> receive_file_data(sessions::SecureChannel &channel, runtime::Clock &clock);

}  // namespace roro::transfer
