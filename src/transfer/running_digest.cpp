#include "transfer/running_digest.hpp"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "runtime/sync.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/hash_ahead.hpp"

namespace roro::transfer {
namespace {

constexpr std::string_view kBackgroundTaskFailed = "background task failed";

}  // namespace

namespace {

Error write_failed(const std::string &error) {
  return fail(needs_attention("Destination write failed: " + error + ". Fix storage/access and retry."));
}

}  // namespace

Status write_at(int fd, const std::uint8_t *data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return write_failed(n < 0 ? platform::last_os_error_text() : "Could not write the whole file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

struct RunningDigest::Piece {
  std::shared_ptr<const void> owner;
  const std::uint8_t *data = nullptr;
  std::size_t size = 0;
};

namespace {

// Writes the pieces one after the other from `offset` on, as few system calls as they allow.
template <class Piece>
Status write_pieces(int fd, const std::vector<Piece> &pieces, std::uint64_t offset) {
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (const Piece &piece : pieces) vectors.push_back(iovec{const_cast<std::uint8_t *>(piece.data), piece.size});
  std::span<iovec> left(vectors);
  while (!left.empty()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size(), IOV_MAX));
    ssize_t n = ::pwritev(fd, left.data(), count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return write_failed(n < 0 ? platform::last_os_error_text() : "Could not write the whole file");
    offset += static_cast<std::uint64_t>(n);
    auto written = static_cast<std::size_t>(n);
    while (!left.empty() && written >= left.front().iov_len) {
      written -= left.front().iov_len;
      left = left.subspan(1);
    }
    if (written > 0) {
      left.front().iov_base = static_cast<std::uint8_t *>(left.front().iov_base) + written;
      left.front().iov_len -= written;
    }
  }
  return {};
}

}  // namespace

// The pieces and the file are used by the jobs on the pool; the rest only by the receiving task,
// one step at a time.
struct RunningDigest::Shared {
  explicit Shared(runtime::Runtime &runtime) : writing(runtime) {}
  struct Write {
    runtime::OneShotReceiver<Status> done;
    std::size_t batch = 0;
    std::uint64_t end = 0;  // the file's length once it is done
  };
  std::vector<Piece> gathered;  // the batch being gathered
  // For each batch, its hash's end while it is handed over and not yet known to be hashed.
  std::vector<std::optional<runtime::OneShotReceiver<bool>>> hashes;
  std::shared_ptr<platform::FileDescriptor> file;
  std::size_t capacity = 0;
  std::size_t turn = 0;            // the batch being gathered
  std::size_t last = 0;            // the batch handed over last
  std::size_t filled = 0;          // its bytes
  std::size_t flushed = 0;         // its pieces already written by a flush
  std::size_t flushed_bytes = 0;   // and their bytes
  std::uint64_t batch_offset = 0;  // where it starts in the file
  std::uint64_t written = 0;
  // The file's writes, one after the other: writers of one file wait for each other in the
  // kernel, so writes run at once would only spin on its lock.
  OrderedJobs<Status> writing;
  std::deque<Write> writes;  // in the order they were queued
};

RunningDigest::RunningDigest(runtime::Runtime &runtime, std::uint64_t expected)
    : expected_(expected), hashing_(runtime), shared_(std::make_shared<Shared>(runtime)) {}

void RunningDigest::update_now(sessions::ByteView data) { hashing_.digest().update(data); }

void RunningDigest::write_through(std::shared_ptr<platform::FileDescriptor> file, std::uint64_t offset) {
  shared_->file = std::move(file);
  shared_->batch_offset = offset;
  shared_->written = offset;
}

std::uint64_t RunningDigest::written() const { return shared_->written; }

asio::awaitable<Status> RunningDigest::update(sessions::ByteView data, std::shared_ptr<const void> owner) {
  Shared &state = *shared_;
  if (!state.file && expected_ < kHashBatchSize) {
    // All of a small file's data would fit one batch, hashed here when full: it is hashed as it
    // comes instead, with no batch to gather it in.
    hashing_.digest().update(data);
    co_return Status{};
  }
  if (data.empty()) co_return Status{};
  if (state.capacity == 0) start_batches();
  if (!owner) {
    auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(data.size());
    std::memcpy(copy.get(), data.data(), data.size());
    data = sessions::ByteView(copy.get(), data.size());
    owner = std::move(copy);
  }
  state.gathered.push_back(Piece{std::move(owner), data.data(), data.size()});
  state.filled += data.size();
  if (state.filled >= state.capacity) co_return co_await hand_over();
  co_return Status{};
}

asio::awaitable<Status> RunningDigest::flush() {
  auto written = co_await flush_all(shared_);
  if (!written) co_return std::move(written).take_error();
  co_return Status{};
}

std::shared_ptr<const WrittenFlush> RunningDigest::flusher() {
  if (!flusher_) {
    flusher_ = std::make_shared<const WrittenFlush>(
        [shared = shared_]() { return flush_all(shared); });
  }
  return flusher_;
}

asio::awaitable<Result<platform::Digest>> RunningDigest::finish() {
  Shared &state = *shared_;
  // Without a file there is nothing to write.
  if (state.file) {
    if (auto written = co_await flush(); !written) co_return std::move(written).take_error();
  }
  // The batches are hashed in order: the last one handed over ends the chain.
  if (!state.hashes.empty()) {
    if (auto previous = co_await hashed(state.last); !previous) co_return std::move(previous).take_error();
  }
  for (const Piece &piece : state.gathered) hashing_.digest().update(sessions::ByteView(piece.data, piece.size));
  state.gathered.clear();
  state.filled = 0;
  co_return hashing_.digest().finish();
}

// Batches no larger than the file's data; with writes, enough of them that gathering goes on while
// earlier ones are hashed and written.
void RunningDigest::start_batches() {
  Shared &state = *shared_;
  state.capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(expected_, 1, kHashBatchSize));
  state.hashes.resize(state.file ? kWrittenBatches : 2);
}

// The full batch is queued for hashing right away (after the batches before it, by one job that
// takes them in order) and written beside. The next batch to gather waits for the batch that had
// its turn before to be done with both.
asio::awaitable<Status> RunningDigest::hand_over() {
  Shared &state = *shared_;
  std::vector<Piece> pieces = std::move(state.gathered);
  state.gathered.clear();
  if (state.file && pieces.size() > state.flushed) start_write(state, pieces);
  auto hash_batch = [pieces = std::move(pieces)](platform::Sha256 &digest) {
    for (const Piece &piece : pieces) digest.update(sessions::ByteView(piece.data, piece.size));
  };
  state.hashes[state.turn].emplace(hashing_.queue(std::move(hash_batch)));
  state.last = state.turn;
  state.batch_offset += state.filled;
  state.turn = (state.turn + 1) % state.hashes.size();
  state.filled = 0;
  state.flushed = 0;
  state.flushed_bytes = 0;
  const auto reused = [&] {
    return std::any_of(state.writes.begin(), state.writes.end(),
                       [&](const Shared::Write &write) { return write.batch == state.turn; });
  };
  while (reused()) {
    if (auto done = co_await joined_write(state); !done) co_return done;
  }
  co_return co_await hashed(state.turn);
}

// Queues the write of the pieces of the batch (`pieces`) not yet written, at their place in the file.
void RunningDigest::start_write(Shared &state, const std::vector<Piece> &pieces) {
  std::vector<Piece> unwritten(pieces.begin() + static_cast<std::ptrdiff_t>(state.flushed), pieces.end());
  const std::uint64_t at = state.batch_offset + state.flushed_bytes;
  auto write = [file = state.file, unwritten = std::move(unwritten), at]() -> Status {
    return write_pieces(file->get(), unwritten, at);
  };
  state.writes.push_back(Shared::Write{state.writing.queue(std::move(write)), state.turn, state.batch_offset + state.filled});
  state.flushed = pieces.size();
  state.flushed_bytes = state.filled;
}

// The oldest write still running, waited for.
asio::awaitable<Status> RunningDigest::joined_write(Shared &state) {
  Shared::Write oldest = std::move(state.writes.front());
  state.writes.pop_front();
  auto done = co_await oldest.done.receive();
  if (!done) co_return fail(std::string(kBackgroundTaskFailed));
  if (!*done) co_return std::move(*done);
  state.written = oldest.end;
  co_return Status{};
}

asio::awaitable<Result<std::uint64_t>> RunningDigest::flush_all(std::shared_ptr<Shared> shared) {
  Shared &state = *shared;
  if (!state.file) co_return state.written;
  if (state.gathered.size() > state.flushed) start_write(state, state.gathered);
  while (!state.writes.empty()) {
    if (auto done = co_await joined_write(state); !done) co_return std::move(done).take_error();
  }
  co_return state.written;
}

// Waits until `batch`, if it was handed over, is hashed.
asio::awaitable<Status> RunningDigest::hashed(std::size_t batch) {
  auto &hash = shared_->hashes[batch];
  if (!hash) co_return Status{};
  auto done = co_await hash->receive();
  hash.reset();
  if (!done) co_return fail(std::string(kDigestJobFailed));
  co_return Status{};
}

}  // namespace roro::transfer
