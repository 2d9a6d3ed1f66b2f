#include "sessions/pipeline.hpp"

#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"
#include "sessions/failure_marks.hpp"
#include "sessions/frames.hpp"

namespace roro::sessions {

namespace {

constexpr std::size_t kPrefixSize = 4;
// How long the writer watches for the next frame before it parks. Sealing one of the largest
// messages takes about 15 µs.
constexpr std::chrono::microseconds kWriterWatch{50};
// Buffers of frames done with, kept for the next ones instead of being freed and allocated: a
// queue's worth of the largest messages. Freeing on one thread what another allocated makes the
// allocator hand memory back and fault it in again.
constexpr std::size_t kSpareBuffers = kPipelineQueueLimit / (kNoiseMaxMessage + 4) + 2;

}  // namespace

// Shared by the calling task and the writer; every field but `pushed` under `mutex`. Each `*_waiting` flag is
// set by a task just before it waits on its Notify and cleared by the one that wakes it, so a
// wake-up is only sent to a task that waits (or is about to).
struct SendQueue {
  std::mutex mutex;
  std::deque<OwnedFrame> frames;
  std::vector<OwnedFrame> spare;
  std::size_t queued = 0;                // bytes queued or being written
  std::atomic<std::uint64_t> pushed{0};  // frames ever queued, read by the writer without the lock
  bool closing = false;                  // nothing more comes: the writer ends once the queue is empty
  bool ended = false;                    // the writer has nothing more to do
  std::optional<std::string> failure;
  bool writer_waiting = false;
  bool sender_waiting = false;
  runtime::Notify work;  // for the writer: a frame, or closing
  runtime::Notify room;  // for the sender: room, or the writer's end

  void wake_writer() {
    if (writer_waiting) {
      writer_waiting = false;
      work.notify_one();
    }
  }
  void wake_sender() {
    if (sender_waiting) {
      sender_waiting = false;
      room.notify_one();
    }
  }
};

struct ReceiveQueue {
  std::mutex mutex;
  std::deque<OwnedFrame> frames;
  std::optional<std::string> failure;  // after every frame in `frames`
  std::vector<OwnedFrame> spare;
  std::size_t queued = 0;
  bool reader_waiting = false;
  bool receiver_waiting = false;
  runtime::Notify arrived;  // for the receiver
  runtime::Notify room;     // for the reader
};

namespace {

// A spare buffer of at least `size` bytes, or a new one. Every byte up to `size` is overwritten
// by its user, so a new buffer is not zeroed first. Called under the queue's lock.
OwnedFrame buffer_for(std::vector<OwnedFrame> &spare, std::size_t size) {
  while (!spare.empty()) {
    OwnedFrame frame = std::move(spare.back());
    spare.pop_back();
    if (frame.capacity >= size) {
      frame.size = size;
      return frame;
    }
  }
  return OwnedFrame{std::make_unique_for_overwrite<std::uint8_t[]>(size), size, size};
}

void keep_spare(std::vector<OwnedFrame> &spare, OwnedFrame frame) {
  if (frame.bytes && spare.size() < kSpareBuffers) spare.push_back(std::move(frame));
}

asio::awaitable<void> write_queued(ByteStream &stream, std::shared_ptr<SendQueue> queue) {
  std::uint64_t popped = 0;  // frames taken out, to compare with `pushed` without the lock
  std::unique_lock lock(queue->mutex);
  for (;;) {
    if (queue->frames.empty() && !queue->closing) {
      // While a stream flows the next frame is a seal away: watching for it a little while costs
      // less than parking and being woken through the scheduler for every frame.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWriterWatch;
      while (queue->pushed.load(std::memory_order_acquire) == popped && std::chrono::steady_clock::now() < until) {
      }
      lock.lock();
    }
    if (queue->frames.empty()) {
      if (queue->closing) break;
      queue->writer_waiting = true;
      lock.unlock();
      co_await queue->work.notified();
      lock.lock();
      continue;
    }
    // One frame per write: gathering several into one larger write measured slower on loopback.
    OwnedFrame frame = std::move(queue->frames.front());
    queue->frames.pop_front();
    ++popped;
    lock.unlock();
    Status written = co_await write_all(stream, ByteView(frame.bytes.get(), frame.size));
    lock.lock();
    if (!written) {
      queue->failure = retryable_error(written.error());
      break;
    }
    queue->queued -= frame.size;
    keep_spare(queue->spare, std::move(frame));
    // Half-empty before the sender goes on, so it wakes once per several frames, not per frame.
    if (queue->queued <= kPipelineQueueLimit / 2) queue->wake_sender();
  }
  queue->ended = true;
  queue->wake_sender();
}

asio::awaitable<void> read_ahead(ByteStream &stream, std::shared_ptr<ReceiveQueue> queue) {
  std::unique_lock lock(queue->mutex, std::defer_lock);
  OwnedFrame frame;
  const std::function<std::span<std::uint8_t>(std::size_t)> room_for = [&](std::size_t length) {
    std::lock_guard spare_lock(queue->mutex);
    frame = buffer_for(queue->spare, length);
    return std::span<std::uint8_t>(frame.bytes.get(), length);
  };
  for (;;) {
    auto read = co_await read_frame_into(stream, room_for);
    lock.lock();
    if (read) {
      queue->queued += frame.size;
      queue->frames.push_back(std::move(frame));
    } else {
      queue->failure = read.error();
    }
    if (queue->receiver_waiting) {
      queue->receiver_waiting = false;
      queue->arrived.notify_one();
    }
    if (!read) co_return;
    while (queue->queued >= kPipelineQueueLimit) {
      queue->reader_waiting = true;
      lock.unlock();
      co_await queue->room.notified();
      lock.lock();
    }
    lock.unlock();
  }
}

// The sender's wait until `done()` holds, checked under `lock`; then the failure of a write, if any.
template <class Done>
asio::awaitable<Status> wait_for_writer(SendQueue &queue, std::unique_lock<std::mutex> &lock, Done done) {
  while (!done()) {
    queue.sender_waiting = true;
    lock.unlock();
    co_await queue.room.notified();
    lock.lock();
  }
  if (queue.failure) co_return fail(*queue.failure);
  co_return Status{};
}

// Runs `body`, then stops `helper` and waits for it however the body ended. The caller's abort,
// before or during the wait, is its end once the helper has ended.
asio::awaitable<Status> run_beside(runtime::JoinHandle<void> helper, std::function<asio::awaitable<Status>()> body) {
  Status result;
  std::exception_ptr thrown;
  try {
    result = co_await body();
  } catch (...) {
    thrown = std::current_exception();
  }
  helper.abort();
  const bool checks = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await runtime::detail::join_through_aborts(helper);
  co_await runtime::detail::end_abort_shield(checks);
  if (thrown) std::rethrow_exception(thrown);
  co_return result;
}

}  // namespace

asio::awaitable<Status> PipelinedSender::send(ByteView plaintext) {
  if (plaintext.size() > kNoiseMaxPlaintext) co_return fail(std::string(kNoiseInputError));
  const std::size_t sealed_size = plaintext.size() + kNoiseTagSize;
  OwnedFrame frame;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->failure) co_return fail(*queue_->failure);
    frame = buffer_for(queue_->spare, kPrefixSize + sealed_size);
  }
  const auto prefix = frame_length_prefix(static_cast<std::uint32_t>(sealed_size));
  std::memcpy(frame.bytes.get(), prefix.data(), kPrefixSize);
  if (auto sealed = transport_.encrypt_into(plaintext, std::span(frame.bytes.get() + kPrefixSize, sealed_size));
      !sealed)
    co_return sealed;

  std::unique_lock lock(queue_->mutex);
  queue_->queued += frame.size;
  queue_->frames.push_back(std::move(frame));
  queue_->pushed.fetch_add(1, std::memory_order_release);
  queue_->wake_writer();
  co_return co_await wait_for_writer(*queue_, lock,
                                     [&] { return queue_->queued < kPipelineQueueLimit || queue_->ended; });
}

asio::awaitable<Status> PipelinedSender::finish() {
  std::unique_lock lock(queue_->mutex);
  queue_->closing = true;
  queue_->wake_writer();
  co_return co_await wait_for_writer(*queue_, lock, [&] { return queue_->ended; });
}

asio::awaitable<Result<ByteView>> PipelinedReceiver::receive() {
  std::unique_lock lock(queue_->mutex);
  keep_spare(queue_->spare, std::move(current_));
  while (queue_->frames.empty() && !queue_->failure) {
    queue_->receiver_waiting = true;
    lock.unlock();
    co_await queue_->arrived.notified();
    lock.lock();
  }
  if (queue_->frames.empty()) co_return fail(*queue_->failure);
  current_ = std::move(queue_->frames.front());
  queue_->frames.pop_front();
  queue_->queued -= current_.size;
  if (queue_->reader_waiting && queue_->queued <= kPipelineQueueLimit / 2) {
    queue_->reader_waiting = false;
    queue_->room.notify_one();
  }
  lock.unlock();
  // Opened where it lies, as recv_encrypted does.
  const std::span<std::uint8_t> message(current_.bytes.get(), current_.size);
  if (auto opened = transport_.open_in_place(message); !opened) co_return std::move(opened).take_error();
  co_return ByteView(message.first(message.size() - kNoiseTagSize));
}

asio::awaitable<Status> with_pipelined_sender(ByteStream &stream, NoiseTransport &transport, SenderBody body) {
  auto queue = std::make_shared<SendQueue>();
  auto writer = runtime::spawn(runtime::pool_executor(co_await asio::this_coro::executor), write_queued(stream, queue));
  PipelinedSender sender(transport, queue);
  co_return co_await run_beside(writer, [&]() -> asio::awaitable<Status> {
    Status result = co_await body(sender);
    Status drained = co_await sender.finish();
    co_return result.ok() ? drained : result;
  });
}

asio::awaitable<Status> with_pipelined_receiver(ByteStream &stream, NoiseTransport &transport, ReceiverBody body) {
  auto queue = std::make_shared<ReceiveQueue>();
  auto reader = runtime::spawn(runtime::pool_executor(co_await asio::this_coro::executor), read_ahead(stream, queue));
  PipelinedReceiver receiver(transport, queue);
  co_return co_await run_beside(reader, [&]() -> asio::awaitable<Status> { co_return co_await body(receiver); });
}

}  // namespace roro::sessions
