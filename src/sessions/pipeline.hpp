// Streams of encrypted messages with one side's crypto beside its I/O, for the bulk data of a
// connection. In a sender's scope a task of the scope writes the frames in order while messages
// after them are sealed; in a receiver's scope a task of the scope reads frames ahead while the
// ones before them are opened. The scope's tasks run on the runtime's bulk threads
// (runtime::bulk_executor), beside the task workers. The crypto of a stream is spread over the
// tasks that have time for it, so it runs on more than one core:
// - the sender hands a message over (copying its plaintext into its frame) when no other waits to
//   be taken, and else seals it itself; a borrowed message (send_borrowed) is always handed over,
//   and sealed from the caller's bytes. A sealing task of the scope, the writer while the next
//   frame is not ready, and the sender while it waits for room each seal the oldest message
//   handed over that nobody seals yet;
// - an opening task of the scope, the receiver while the next message is not opened, and the
//   reader while the queue is full each open the oldest frame nobody opens yet.
// Each message keeps the counter of its place in the stream, so the bytes on the wire are those
// of send_encrypted and recv_encrypted and a peer cannot tell the difference.
//
// Promises:
// - messages leave, and are handed out, in the order they were sent;
// - PipelinedSender::send returns once the message is sealed (or handed over) and queued,
//   waiting only while the queue is full; a small message sent while nothing is queued or being
//   written is sealed and written by the calling task itself, and send returns once it is
//   written; a failed write of an earlier message is returned (marked retryable, as write_frame
//   marks it) by the next send, and nothing after it is written;
// - such a small message sent with Leave::with_next is sealed and kept instead, and leaves in one
//   write with the messages sent after it: with the next one written by the calling task, before
//   the next one queued, at release() or at the scope's end. Its caller sends the next message or
//   calls release() before it waits for anything, the peer's answer above all;
// - with_pipelined_sender writes everything queued before it returns, also when the body failed
//   (so a last message such as a cancellation still leaves); its result is the body's failure,
//   else the failure of a write;
// - a body that fails with a retryable failure has given the connection up (a peer that stopped
//   reading, a wait that timed out): the scope then returns at once with that failure, the write
//   in progress is stopped at its wait and nothing queued leaves. A frame may be cut short on the
//   wire, so the caller sends nothing more on that stream;
// - PipelinedSender queues at most kSendQueueLimit bytes of frames, fewer on a slower connection
//   (a message that finds the queue full waits for room); PipelinedReceiver reads at most
//   kReceiveQueueLimit bytes of frames ahead; a failure of the stream or of a frame is returned
//   after every frame before it, and again by every later call; frames read ahead when the scope
//   ends are dropped, so the scope holds the rest of the connection's reading;
// - a message that does not open ("decrypt error") is returned after every message before it,
//   and again by every later call;
// - each scope ends only after its own tasks have ended, on every path, including an abort of the
//   calling task (which then ends with its abort);
// - the calling task alone uses the transport; the stream must allow one task reading beside one
//   task writing (TcpStream does), so the body may still receive in a sender's scope and send in
//   a receiver's.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/crypto.hpp"
#include "runtime/result.hpp"
#include "sessions/noise.hpp"
#include "sessions/stream.hpp"

namespace roro::sessions {

// Bytes of sealed frames a sender's scope holds for its writer: what the connection takes in
// about a second, from kSendQueueLeast (about eight of the largest data messages, where every
// scope starts) up to kSendQueueLimit (about 64). On a fast connection the sending task goes on
// sealing while the peer or the socket falls behind for a moment, instead of parking at once,
// and the writer finds frames ready when the socket takes more: with room for only eight the
// sending task parked and was woken again every few frames, and a long send over loopback took
// about a fifth longer where waking a parked thread is slow. On a slow one what was queued leaves
// within about a second, so a cancellation or the wait for an answer is not held up behind it.
inline constexpr std::size_t kSendQueueLeast = 512 * 1024;
inline constexpr std::size_t kSendQueueLimit = 4 * 1024 * 1024;
// Bytes of frames a receiver's scope reads ahead of its caller: about eight of the largest data
// messages, enough to keep both sides busy (smaller and larger queues both measured slower, 8 MiB
// too on the machine where the sender's larger queue helped).
inline constexpr std::size_t kReceiveQueueLimit = 512 * 1024;

struct SendQueue;
struct ReceiveQueue;

// A frame's bytes, length prefix included on the sending side, in a buffer the pipeline reuses.
struct OwnedFrame {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

class PipelinedSender {
 public:
  PipelinedSender(ByteStream &stream, NoiseTransport &transport, std::shared_ptr<SendQueue> queue)
      : stream_(stream), transport_(transport), queue_(std::move(queue)) {}
  // Whether a message leaves as soon as it can or may wait for the messages sent after it.
  enum class Leave { now, with_next };
  // Seals (or hands over for sealing) and queues one message; "input error" for a plaintext above
  // 65,519 bytes.
  asio::awaitable<Status> send(ByteView plaintext, Leave leave = Leave::now);
  // As send, for a message whose bytes stay the caller's: they are sealed on another thread from
  // where they are, without a copy, and must stay unchanged until sealed_through() with
  // borrowed() (taken after this returns) has returned. Such a message never waits to leave with
  // the next ones.
  asio::awaitable<Status> send_borrowed(ByteView plaintext);
  // How many borrowed messages were queued so far.
  std::uint64_t borrowed() const;
  // Waits until no task reads, or will read, the bytes of the first `count` borrowed messages any
  // more; then the failure of a write or a seal, if any.
  asio::awaitable<Status> sealed_through(std::uint64_t count);
  // Writes the messages kept to leave with the next ones, if any.
  asio::awaitable<Status> release();
  // Waits until everything queued is written (or a write failed).
  asio::awaitable<Status> finish();

 private:
  asio::awaitable<Status> queue_message(ByteView plaintext, Leave leave, bool borrow);
  asio::awaitable<Status> write_here_now(ByteView plaintext, Leave leave);

  ByteStream &stream_;
  NoiseTransport &transport_;
  std::shared_ptr<SendQueue> queue_;
  // Frames written by the calling task itself, back to back: those kept to leave with the next
  // ones, then the one that takes them along. The buffer is reused.
  OwnedFrame here_;
};

class PipelinedReceiver {
 public:
  PipelinedReceiver(NoiseTransport &transport, std::shared_ptr<ReceiveQueue> queue)
      : transport_(transport), queue_(std::move(queue)) {}
  // The next message, opened; the texts are recv_encrypted's. The bytes stay valid until the next
  // call or the end of the scope.
  asio::awaitable<Result<ByteView>> receive();

 private:
  NoiseTransport &transport_;
  std::shared_ptr<ReceiveQueue> queue_;
  OwnedFrame current_;
};

struct PipelineOptions {
  // The scope's own sealing (or opening) task. Without it the calling task and the writer (or the
  // reader) share the crypto alone; a sender's first message is then sealed by the writer.
  bool crypto_task = true;
};

using SenderBody = std::function<asio::awaitable<Status>(PipelinedSender &)>;
using ReceiverBody = std::function<asio::awaitable<Status>(PipelinedReceiver &)>;

asio::awaitable<Status> with_pipelined_sender(ByteStream &stream, NoiseTransport &transport, SenderBody body,
                                              PipelineOptions options = {});
asio::awaitable<Status> with_pipelined_receiver(ByteStream &stream, NoiseTransport &transport, ReceiverBody body,
                                                PipelineOptions options = {});

}  // namespace roro::sessions
