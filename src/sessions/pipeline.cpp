#include "sessions/pipeline.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"
#include "runtime/failure_marks.hpp"
#include "sessions/frames.hpp"
#include "sessions/transport_keys.hpp"

namespace roro::sessions {

namespace {

constexpr std::size_t kPrefixSize = 4;
// How long a task watches for its next piece of work before it parks. While a stream flows the
// next one is a seal or a write away (sealing one of the largest messages takes about 15 µs):
// watching costs less than parking and being woken through the scheduler for every message.
constexpr std::chrono::microseconds kWatch{50};
// The largest message the sender seals and writes itself when nothing is queued before it.
constexpr std::size_t kWriteHereLimit = 16 * 1024;
// Buffers of frames done with, kept for the next ones instead of being freed and allocated: a
// queue's worth of the largest messages. Freeing on one thread what another allocated makes the
// allocator hand memory back and fault it in again.
constexpr std::size_t spare_buffers_for(std::size_t queue_limit) { return queue_limit / (kNoiseMaxMessage + 4) + 2; }
constexpr std::size_t kSendSpareBuffers = spare_buffers_for(kSendQueueLimit);
constexpr std::size_t kReceiveSpareBuffers = spare_buffers_for(kReceiveQueueLimit);

// True once `counter` differs from `seen`; false if it did not within kWatch.
bool watch(const std::atomic<std::uint64_t> &counter, std::uint64_t seen) {
  const auto until = std::chrono::steady_clock::now() + kWatch;
  while (counter.load(std::memory_order_acquire) == seen) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A task's wait on `notify`, announced through `waiting` under `lock`: whoever changes what the
// task waits for clears the flag and notifies, so a wake-up is only sent to a task that waits.
asio::awaitable<void> park(std::unique_lock<std::mutex> &lock, bool &waiting, runtime::Notify &notify) {
  waiting = true;
  lock.unlock();
  co_await notify.notified();
  lock.lock();
}

// A task's wait for its next piece of work, with `lock` held on entry and on return: it watches
// `counter` for a move, then parks if the counter still has not moved and `idle()` holds.
template <class Idle>
asio::awaitable<void> wait_for_work(std::unique_lock<std::mutex> &lock, const std::atomic<std::uint64_t> &counter,
                                    bool &waiting, runtime::Notify &notify, Idle idle) {
  const std::uint64_t seen = counter.load(std::memory_order_relaxed);
  lock.unlock();
  const bool changed = watch(counter, seen);
  lock.lock();
  if (!changed && counter.load(std::memory_order_relaxed) == seen && idle()) co_await park(lock, waiting, notify);
}

void wake(bool &waiting, runtime::Notify &notify) {
  if (waiting) {
    waiting = false;
    notify.notify_one();
  }
}

}  // namespace

// ---- Sending ----------------------------------------------------------------------------------

struct SendSlot {
  OwnedFrame frame;  // length prefix, then the message: sealed once `ready`
  std::uint64_t nonce = 0;
  bool ready = false;
  bool taken = false;  // a task is sealing it
  // A borrowed message: its plaintext is the caller's, sealed from there into the frame; `borrowed`
  // is its place among the borrowed messages, counted from 1. Neither is set once it is sealed.
  const std::uint8_t *plaintext = nullptr;
  std::size_t plaintext_size = 0;
  std::uint64_t borrowed = 0;
  std::optional<std::string> failure;  // sealing failed: neither this frame nor any after it leaves
};

// Shared by the calling task, the writer and the sealer; all but the atomics under `mutex`.
struct SendQueue {
  std::mutex mutex;
  std::deque<SendSlot> slots;  // in the order of their counters; the writer takes ready ones from the front
  std::vector<OwnedFrame> spare;
  std::size_t queued = 0;                   // bytes queued or being written
  std::size_t limit = kSendQueueLeast;      // bytes queued at the most, set by the writer
  std::atomic<std::uint64_t> changes{0};    // slots ever made ready or handed over, watched by the writer
  std::atomic<std::uint64_t> handed{0};     // slots ever handed over, watched by the sealer
  std::size_t unsealed = 0;                 // slots handed over and not yet taken by the sealer or the writer
  std::uint64_t borrowed = 0;               // borrowed messages ever queued
  std::optional<MessageCipher> sender_key;  // the calling task's, for sealing handed slots while it waits
  bool closing = false;                     // nothing more comes: the writer ends once the queue is empty
  bool writing = false;                     // a frame is being written, by the writer or by the sender itself
  bool ended = false;                       // the writer has nothing more to do
  std::optional<std::string> failure;
  bool writer_waiting = false;
  bool sender_waiting = false;
  bool sealer_waiting = false;
  runtime::Notify work;  // for the writer: a ready frame, or closing
  runtime::Notify room;  // for the sender: room, or the writer's end
  runtime::Notify seal;  // for the sealer: a slot
};

// ---- Receiving --------------------------------------------------------------------------------

struct ReceiveSlot {
  enum class State { read, opening, opened, refused };
  OwnedFrame frame;
  std::uint64_t index = 0;  // place in the scope's stream: its counter is the scope's first plus this
  State state = State::read;
  std::string failure;  // of a refused frame
};

// Shared by the calling task, the reader and the opener; all but the atomics under `mutex`.
struct ReceiveQueue {
  std::mutex mutex;
  std::deque<ReceiveSlot> slots;
  std::optional<std::string> failure;  // of the stream, after every frame in `slots`
  std::optional<std::string> broken;   // a message that did not open: every later call returns it
  std::vector<OwnedFrame> spare;
  std::size_t queued = 0;
  std::uint64_t first_nonce = 0;
  std::optional<MessageCipher> receiver_key;  // the calling task's, for opening frames at their own counters
  std::atomic<std::uint64_t> frames_read{0};  // frames ever read, watched by the opener
  std::atomic<std::uint64_t> events{0};       // frames read or opened, the stream's end: watched by the receiver
  bool reader_waiting = false;
  bool receiver_waiting = false;
  bool opener_waiting = false;
  runtime::Notify arrived;  // for the receiver
  runtime::Notify room;     // for the reader
  runtime::Notify work;     // for the opener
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

void keep_spare(std::vector<OwnedFrame> &spare, OwnedFrame frame, std::size_t most) {
  if (frame.bytes && spare.size() < most) spare.push_back(std::move(frame));
}

// The oldest slot handed over that nobody seals yet, marked as taken, or null. Called under the
// lock; the slot stays where it is until it is ready, since the writer only takes ready ones.
SendSlot *take_unsealed(SendQueue &queue) {
  if (queue.unsealed == 0) return nullptr;
  for (SendSlot &slot : queue.slots) {
    if (!slot.ready && !slot.taken) {
      slot.taken = true;
      queue.unsealed -= 1;
      return &slot;
    }
  }
  return nullptr;
}

// Seals `slot` (taken with take_unsealed) with `lock` released; then it is ready for the writer.
void seal_taken(SendQueue &queue, std::unique_lock<std::mutex> &lock, SendSlot &slot, MessageCipher &cipher) {
  lock.unlock();
  const std::span message(slot.frame.bytes.get() + kPrefixSize, slot.frame.size - kPrefixSize);
  Status sealed = slot.plaintext != nullptr
                      ? cipher.seal_into(slot.nonce, ByteView(slot.plaintext, slot.plaintext_size), message)
                      : cipher.seal_in_place(slot.nonce, message);
  lock.lock();
  if (!sealed) {
    slot.failure = sealed.error();
    if (!queue.failure) queue.failure = sealed.error();
  }
  slot.ready = true;
  if (slot.borrowed != 0) {
    // The caller may be waiting to use its bytes again.
    slot.plaintext = nullptr;
    slot.borrowed = 0;
    wake(queue.sender_waiting, queue.room);
  }
  queue.changes.fetch_add(1, std::memory_order_release);
  wake(queue.writer_waiting, queue.work);
}

// The connection's speed, as the writer's own writes show it: bytes written over the time spent
// writing them (a write waits while the socket is full), so the time the writer waits for work
// does not count. Each measure covers kSendQueueLimit bytes or 50 ms of writing.
class WriteRate {
 public:
  // After each write: the queue's new limit once a measure is complete.
  std::optional<std::size_t> wrote(std::size_t bytes, std::chrono::steady_clock::duration took) {
    bytes_ += bytes;
    spent_ += took;
    if (bytes_ < kSendQueueLimit && spent_ < std::chrono::milliseconds(50)) return std::nullopt;
    // What the connection takes in a second, as the measure shows it.
    const double seconds = std::chrono::duration<double>(spent_).count();
    const double measured = static_cast<double>(bytes_);
    bytes_ = 0;
    spent_ = {};
    if (measured >= seconds * static_cast<double>(kSendQueueLimit)) return kSendQueueLimit;
    return std::max(kSendQueueLeast, static_cast<std::size_t>(measured / seconds));
  }

 private:
  std::size_t bytes_ = 0;
  std::chrono::steady_clock::duration spent_{};
};

// Writes the ready frames in order; while the next one is not ready it seals the oldest one handed
// over that nobody seals yet.
asio::awaitable<void> write_queued(ByteStream &stream, std::shared_ptr<SendQueue> queue, MessageCipher cipher) {
  std::unique_lock lock(queue->mutex);
  WriteRate rate;
  for (;;) {
    if (queue->slots.empty() || !queue->slots.front().ready) {
      if (queue->slots.empty() && queue->closing) break;
      if (SendSlot *next = take_unsealed(*queue)) {
        seal_taken(*queue, lock, *next, cipher);
        continue;
      }
      co_await wait_for_work(lock, queue->changes, queue->writer_waiting, queue->work, [&] {
        const bool front_ready = !queue->slots.empty() && queue->slots.front().ready;
        return !front_ready && queue->unsealed == 0 && !(queue->slots.empty() && queue->closing);
      });
      continue;
    }
    if (queue->slots.front().failure) break;  // the failure is the queue's already
    // One frame per write: gathering several into one larger write measured slower on loopback.
    OwnedFrame frame = std::move(queue->slots.front().frame);
    queue->slots.pop_front();
    queue->writing = true;
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    Status written = co_await write_all(stream, ByteView(frame.bytes.get(), frame.size));
    const auto limit = rate.wrote(frame.size, std::chrono::steady_clock::now() - started);
    lock.lock();
    queue->writing = false;
    if (!written) {
      queue->failure = retryable_error(written.error());
      break;
    }
    if (limit) queue->limit = *limit;
    queue->queued -= frame.size;
    keep_spare(queue->spare, std::move(frame), kSendSpareBuffers);
    // Half-empty before the sender goes on, so it wakes once per several frames, not per frame.
    if (queue->queued <= queue->limit / 2) wake(queue->sender_waiting, queue->room);
  }
  queue->ended = true;
  wake(queue->sender_waiting, queue->room);
}

// Seals the slots handed over, one at a time, until the scope stops it.
asio::awaitable<void> seal_handed(std::shared_ptr<SendQueue> queue, MessageCipher cipher) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    if (SendSlot *next = take_unsealed(*queue)) {
      seal_taken(*queue, lock, *next, cipher);
      continue;
    }
    co_await wait_for_work(lock, queue->handed, queue->sealer_waiting, queue->seal,
                           [&] { return queue->unsealed == 0; });
  }
}

// The oldest frame nobody opens yet, marked as being opened, or null. Called under the lock; the
// slot stays where it is until it is opened, since the receiver only takes opened ones.
ReceiveSlot *take_unopened(ReceiveQueue &queue) {
  for (ReceiveSlot &slot : queue.slots) {
    if (slot.state == ReceiveSlot::State::read) {
      slot.state = ReceiveSlot::State::opening;
      return &slot;
    }
  }
  return nullptr;
}

// Opens `slot` (taken with take_unopened) with `lock` released, then marks it and tells the receiver.
void open_taken(ReceiveQueue &queue, std::unique_lock<std::mutex> &lock, ReceiveSlot &slot, MessageCipher &cipher) {
  lock.unlock();
  Status opened =
      cipher.open_in_place(queue.first_nonce + slot.index, std::span(slot.frame.bytes.get(), slot.frame.size));
  lock.lock();
  if (opened) {
    slot.state = ReceiveSlot::State::opened;
  } else {
    slot.state = ReceiveSlot::State::refused;
    slot.failure = opened.error();
  }
  queue.events.fetch_add(1, std::memory_order_release);
  wake(queue.receiver_waiting, queue.arrived);
}

asio::awaitable<void> read_ahead(ByteStream &stream, std::shared_ptr<ReceiveQueue> queue, MessageCipher cipher) {
  std::unique_lock lock(queue->mutex, std::defer_lock);
  OwnedFrame frame;
  const std::function<std::span<std::uint8_t>(std::size_t)> room_for = [&](std::size_t length) {
    std::lock_guard spare_lock(queue->mutex);
    frame = buffer_for(queue->spare, length);
    return std::span<std::uint8_t>(frame.bytes.get(), length);
  };
  for (std::uint64_t index = 0;; ++index) {
    auto read = co_await read_frame_into(stream, room_for);
    lock.lock();
    if (read) {
      queue->queued += frame.size;
      queue->slots.push_back(ReceiveSlot{std::move(frame), index});
      queue->frames_read.fetch_add(1, std::memory_order_release);
      wake(queue->opener_waiting, queue->work);
    } else {
      queue->failure = read.error();
    }
    queue->events.fetch_add(1, std::memory_order_release);
    wake(queue->receiver_waiting, queue->arrived);
    if (!read) co_return;
    // With the queue full, opening a frame is the way on.
    while (queue->queued >= kReceiveQueueLimit) {
      if (ReceiveSlot *next = take_unopened(*queue))
        open_taken(*queue, lock, *next, cipher);
      else
        co_await park(lock, queue->reader_waiting, queue->room);
    }
    lock.unlock();
  }
}

// Opens the oldest frame nobody opens yet, one at a time, until the scope stops it.
asio::awaitable<void> open_ahead(std::shared_ptr<ReceiveQueue> queue, MessageCipher cipher) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    if (ReceiveSlot *next = take_unopened(*queue)) {
      open_taken(*queue, lock, *next, cipher);
      continue;
    }
    co_await wait_for_work(lock, queue->frames_read, queue->opener_waiting, queue->work, [] { return true; });
  }
}

// The sender's wait until `done()` holds, checked under `lock`, sealing what was handed over
// meanwhile; then the failure of a write, if any.
template <class Done>
asio::awaitable<Status> wait_for_writer(SendQueue &queue, std::unique_lock<std::mutex> &lock, Done done) {
  while (!done()) {
    // While the queue is full, sealing a frame is the way on.
    if (SendSlot *next = take_unsealed(queue)) {
      seal_taken(queue, lock, *next, *queue.sender_key);
      continue;
    }
    co_await park(lock, queue.sender_waiting, queue.room);
  }
  if (queue.failure) co_return fail(*queue.failure);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> PipelinedSender::send(ByteView plaintext, Leave leave) {
  co_return co_await queue_message(plaintext, leave, false);
}

asio::awaitable<Status> PipelinedSender::send_borrowed(ByteView plaintext) {
  co_return co_await queue_message(plaintext, Leave::now, !plaintext.empty());
}

asio::awaitable<Status> PipelinedSender::queue_message(ByteView plaintext, Leave leave, bool borrow) {
  if (plaintext.size() > kNoiseMaxPlaintext) co_return fail(std::string(kNoiseInputError));
  const std::size_t sealed_size = plaintext.size() + kNoiseTagSize;
  OwnedFrame frame;
  bool hand_over = false;
  bool write_here = false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->failure) co_return fail(*queue_->failure);
    // A small message into an idle pipeline leaves from here: nothing is queued before it, and two
    // thread hand-offs would cost more than sealing and writing it.
    write_here = !borrow && plaintext.size() <= kWriteHereLimit && queue_->slots.empty() && !queue_->writing &&
                 !queue_->closing;
    if (write_here) {
      queue_->writing = true;
    } else {
      frame = buffer_for(queue_->spare, kPrefixSize + sealed_size);
      // A message of its own is copied for a sealer only while no other waits for one; else this
      // task seals it itself. A borrowed one is always left to the sealers.
      hand_over = borrow || queue_->unsealed == 0;
    }
  }
  if (write_here) co_return co_await write_here_now(plaintext, leave);
  // Messages kept were sent while nothing was queued, and nothing was queued since: they go first.
  if (here_.size != 0) {
    if (Status released = co_await release(); !released) co_return released;
  }
  const auto prefix = frame_length_prefix(static_cast<std::uint32_t>(sealed_size));
  std::memcpy(frame.bytes.get(), prefix.data(), kPrefixSize);
  std::uint8_t *const message = frame.bytes.get() + kPrefixSize;
  std::uint64_t nonce = 0;
  if (hand_over) {
    auto claimed = TransportKeys::claim_send(transport_);
    if (!claimed) co_return std::move(claimed).take_error();
    nonce = *claimed;
    if (!borrow && !plaintext.empty()) std::memcpy(message, plaintext.data(), plaintext.size());
  } else if (auto sealed = transport_.encrypt_into(plaintext, std::span(message, sealed_size)); !sealed) {
    co_return sealed;
  }

  std::unique_lock lock(queue_->mutex);
  queue_->queued += frame.size;
  SendSlot slot{.frame = std::move(frame), .nonce = nonce, .ready = !hand_over};
  if (borrow) {
    slot.plaintext = plaintext.data();
    slot.plaintext_size = plaintext.size();
    slot.borrowed = ++queue_->borrowed;
  }
  queue_->slots.push_back(std::move(slot));
  if (hand_over) {
    queue_->unsealed += 1;
    queue_->handed.fetch_add(1, std::memory_order_release);
    wake(queue_->sealer_waiting, queue_->seal);
  }
  queue_->changes.fetch_add(1, std::memory_order_release);
  wake(queue_->writer_waiting, queue_->work);
  co_return co_await wait_for_writer(*queue_, lock,
                                     [&] { return queue_->queued < queue_->limit || queue_->ended; });
}

std::uint64_t PipelinedSender::borrowed() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->borrowed;
}

asio::awaitable<Status> PipelinedSender::sealed_through(std::uint64_t count) {
  std::unique_lock lock(queue_->mutex);
  // Whether one of those messages is still to be sealed or being sealed. Once the writer is gone
  // their frames would never leave: those nobody seals yet are given up instead.
  const auto still_lent = [&] {
    bool lent = false;
    for (SendSlot &slot : queue_->slots) {
      if (slot.borrowed == 0 || slot.borrowed > count) continue;
      if (queue_->ended && !slot.taken) {
        slot.taken = true;
        slot.plaintext = nullptr;
        slot.borrowed = 0;
        queue_->unsealed -= 1;
      } else {
        lent = true;
      }
    }
    return lent;
  };
  co_return co_await wait_for_writer(*queue_, lock, [&] { return !still_lent(); });
}

asio::awaitable<Status> PipelinedSender::write_here_now(ByteView plaintext, Leave leave) {
  const std::size_t kept = here_.size;
  const std::size_t sealed_size = plaintext.size() + kNoiseTagSize;
  if (kept + kPrefixSize + sealed_size > here_.capacity) {
    const std::size_t capacity = std::max(kept + kPrefixSize + sealed_size, 2 * here_.capacity);
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (kept != 0) std::memcpy(bytes.get(), here_.bytes.get(), kept);
    here_.bytes = std::move(bytes);
    here_.capacity = capacity;
  }
  const auto prefix = frame_length_prefix(static_cast<std::uint32_t>(sealed_size));
  std::memcpy(here_.bytes.get() + kept, prefix.data(), kPrefixSize);
  Status sealed =
      transport_.encrypt_into(plaintext, std::span(here_.bytes.get() + kept + kPrefixSize, sealed_size));
  // A message that did not seal is not written; those kept before it are.
  here_.size = sealed ? kept + kPrefixSize + sealed_size : kept;
  Status written;
  if (!sealed || leave == Leave::now) {
    if (here_.size != 0) written = co_await write_all(stream_, ByteView(here_.bytes.get(), here_.size));
    here_.size = 0;
  }
  std::lock_guard lock(queue_->mutex);
  queue_->writing = false;
  // As a failure of the sealer's or the writer's: nothing after it leaves.
  if (!written) queue_->failure = retryable_error(written.error());
  else if (!sealed) queue_->failure = sealed.error();
  if (queue_->failure) co_return fail(*queue_->failure);
  co_return Status{};
}

asio::awaitable<Status> PipelinedSender::release() {
  if (here_.size == 0) co_return Status{};
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->failure) {
      here_.size = 0;
      co_return fail(*queue_->failure);
    }
    queue_->writing = true;
  }
  Status written = co_await write_all(stream_, ByteView(here_.bytes.get(), here_.size));
  here_.size = 0;
  std::lock_guard lock(queue_->mutex);
  queue_->writing = false;
  if (!written) {
    queue_->failure = retryable_error(written.error());
    co_return fail(*queue_->failure);
  }
  co_return Status{};
}

asio::awaitable<Status> PipelinedSender::finish() {
  // A failed write of the messages kept is the queue's failure, returned below.
  (void)co_await release();
  std::unique_lock lock(queue_->mutex);
  queue_->closing = true;
  wake(queue_->writer_waiting, queue_->work);
  co_return co_await wait_for_writer(*queue_, lock, [&] { return queue_->ended; });
}

asio::awaitable<Result<ByteView>> PipelinedReceiver::receive() {
  std::unique_lock lock(queue_->mutex);
  keep_spare(queue_->spare, std::move(current_), kReceiveSpareBuffers);
  for (;;) {
    if (queue_->broken) co_return fail(*queue_->broken);
    if (!queue_->slots.empty()) {
      const auto state = queue_->slots.front().state;
      if (state == ReceiveSlot::State::opened || state == ReceiveSlot::State::refused) break;
    } else if (queue_->failure) {
      co_return fail(*queue_->failure);
    }
    // While another task opens the next frame, this one opens the oldest nobody opens yet.
    if (ReceiveSlot *next = take_unopened(*queue_)) {
      open_taken(*queue_, lock, *next, *queue_->receiver_key);
      continue;
    }
    // The next frame is not read yet, or another task is opening it: both are moments away while
    // the stream flows.
    co_await wait_for_work(lock, queue_->events, queue_->receiver_waiting, queue_->arrived, [] { return true; });
  }
  ReceiveSlot slot = std::move(queue_->slots.front());
  queue_->slots.pop_front();
  queue_->queued -= slot.frame.size;
  if (queue_->queued <= kReceiveQueueLimit / 2) wake(queue_->reader_waiting, queue_->room);
  // The message passes the transport's counter, as recv_encrypted's would; a refused one leaves it.
  std::optional<std::string> failure;
  if (slot.state == ReceiveSlot::State::refused) {
    failure = slot.failure;
  } else if (auto claimed = TransportKeys::claim_receive(transport_); !claimed) {
    failure = claimed.error();
  }
  current_ = std::move(slot.frame);
  if (failure) {
    queue_->broken = failure;
    co_return fail(*failure);
  }
  co_return ByteView(current_.bytes.get(), current_.size - kNoiseTagSize);
}

namespace {

// `count` copies of one direction's key, all made before any task of a scope starts, so a failure
// leaves no task behind.
Result<std::vector<MessageCipher>> key_copies(const NoiseTransport &transport, bool sending, std::size_t count) {
  std::vector<MessageCipher> keys;
  for (std::size_t i = 0; i < count; ++i) {
    auto key = sending ? TransportKeys::sending(transport) : TransportKeys::receiving(transport);
    RORO_TRY(key);
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace

asio::awaitable<Status> with_pipelined_sender(ByteStream &stream, NoiseTransport &transport, SenderBody body,
                                              PipelineOptions options) {
  auto keys = key_copies(transport, true, options.crypto_task ? 3 : 2);
  if (!keys) co_return std::move(keys).take_error();
  auto queue = std::make_shared<SendQueue>();
  queue->sender_key.emplace(std::move(keys->back()));
  const auto bulk = runtime::bulk_executor(co_await asio::this_coro::executor);
  PipelinedSender sender(stream, transport, queue);
  // The scope stops its tasks and waits for them however the body ends, the caller's abort included.
  co_return co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Status> {
    scope.spawn(bulk, write_queued(stream, queue, std::move((*keys)[0])));
    if (options.crypto_task) scope.spawn(bulk, seal_handed(queue, std::move((*keys)[1])));
    Status result = co_await body(sender);
    // Closing the scope stops the writer wherever it waits: a stalled peer would hold a drain forever.
    if (!result && result.error().starts_with(kRetryableMark)) co_return result;
    Status drained = co_await sender.finish();
    co_return result.ok() ? drained : result;
  });
}

asio::awaitable<Status> with_pipelined_receiver(ByteStream &stream, NoiseTransport &transport, ReceiverBody body,
                                                PipelineOptions options) {
  auto keys = key_copies(transport, false, options.crypto_task ? 3 : 2);
  if (!keys) co_return std::move(keys).take_error();
  auto queue = std::make_shared<ReceiveQueue>();
  queue->first_nonce = TransportKeys::next_receive(transport);
  queue->receiver_key.emplace(std::move((*keys)[0]));
  const auto bulk = runtime::bulk_executor(co_await asio::this_coro::executor);
  PipelinedReceiver receiver(transport, queue);
  co_return co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Status> {
    scope.spawn(bulk, read_ahead(stream, queue, std::move((*keys)[1])));
    if (options.crypto_task) scope.spawn(bulk, open_ahead(queue, std::move((*keys)[2])));
    co_return co_await body(receiver);
  });
}

}  // namespace roro::sessions
