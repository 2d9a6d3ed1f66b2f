#include "transfer/receive/running_digest.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "runtime/sync.hpp"
#include "transfer/disk/hash_ahead.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::transfer {
namespace {

constexpr std::string_view kBackgroundTaskFailed = "background task failed";

}  // namespace

Status write_at(int fd, const std::uint8_t *data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = n < 0 ? platform::last_os_error_text() : "Could not write the whole file";
      return fail(needs_attention("Destination write failed: " + error + ". Fix storage/access and retry."));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The batches and the file are used by the jobs on the pool; the rest only by the receiving task,
// one step at a time.
struct RunningDigest::Shared {
  explicit Shared(runtime::Runtime &runtime) : writing(runtime) {}
  struct Write {
    runtime::OneShotReceiver<Status> done;
    std::size_t batch = 0;
    std::uint64_t end = 0;  // the file's length once it is done
  };
  std::vector<std::shared_ptr<std::uint8_t[]>> batches;
  // For each batch, its hash's end while it is handed over and not yet known to be hashed.
  std::vector<std::optional<runtime::OneShotReceiver<bool>>> hashes;
  std::shared_ptr<platform::FileDescriptor> file;
  std::size_t capacity = 0;
  std::size_t turn = 0;            // the batch being gathered
  std::size_t last = 0;            // the batch handed over last
  std::size_t filled = 0;          // its bytes
  std::size_t flushed = 0;         // its bytes already written by a flush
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

asio::awaitable<Status> RunningDigest::update(sessions::ByteView data) {
  Shared &state = *shared_;
  if (!state.file && expected_ < kHashBatchSize) {
    // All of a small file's data would fit one batch, hashed here when full: it is hashed as it
    // comes instead, with no batch to gather it in.
    hashing_.digest().update(data);
    co_return Status{};
  }
  while (!data.empty()) {
    if (state.capacity == 0) start_batches();
    const std::size_t take = std::min(data.size(), state.capacity - state.filled);
    std::memcpy(state.batches[state.turn].get() + state.filled, data.data(), take);
    state.filled += take;
    data = data.subspan(take);
    if (state.filled < state.capacity) break;
    if (auto passed = co_await hand_over(); !passed) co_return passed;
  }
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
  if (state.filled > 0) hashing_.digest().update(sessions::ByteView(state.batches[state.turn].get(), state.filled));
  state.filled = 0;
  co_return hashing_.digest().finish();
}

// Batches no larger than the file's data, so a small file costs a small buffer; with writes,
// enough of them that gathering goes on while earlier ones are hashed and written.
void RunningDigest::start_batches() {
  Shared &state = *shared_;
  state.capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(expected_, 1, kHashBatchSize));
  const std::size_t count = state.file ? kWrittenBatches : 2;
  state.batches.resize(count);
  state.hashes.resize(count);
  for (auto &batch : state.batches) batch = std::make_unique_for_overwrite<std::uint8_t[]>(state.capacity);
}

// The full batch is queued for hashing right away (after the batches before it, by one job that
// takes them in order) and written beside. The next batch to gather must be done with both.
asio::awaitable<Status> RunningDigest::hand_over() {
  Shared &state = *shared_;
  auto hash_batch = [batch = state.batches[state.turn], length = state.filled](platform::Sha256 &digest) {
    digest.update(sessions::ByteView(batch.get(), length));
  };
  state.hashes[state.turn].emplace(hashing_.queue(std::move(hash_batch)));
  if (state.file && state.filled > state.flushed) start_write(state);
  state.last = state.turn;
  state.batch_offset += state.filled;
  state.turn = (state.turn + 1) % state.batches.size();
  state.filled = 0;
  state.flushed = 0;
  const auto reused = [&] {
    return std::any_of(state.writes.begin(), state.writes.end(),
                       [&](const Shared::Write &write) { return write.batch == state.turn; });
  };
  while (reused()) {
    if (auto done = co_await joined_write(state); !done) co_return done;
  }
  co_return co_await hashed(state.turn);
}

// Queues the write of the gathered bytes of the batch not yet written, at their place in the file.
void RunningDigest::start_write(Shared &state) {
  const std::size_t from = state.flushed;
  const std::size_t to = state.filled;
  auto write = [file = state.file, batch = state.batches[state.turn], from, to,
                at = state.batch_offset + from]() -> Status {
    return write_at(file->get(), batch.get() + from, to - from, at);
  };
  state.writes.push_back(Shared::Write{state.writing.queue(std::move(write)), state.turn, state.batch_offset + to});
  state.flushed = to;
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
  if (state.filled > state.flushed) start_write(state);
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
