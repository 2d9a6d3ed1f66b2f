/*
 * Moves control messages and file data over one encrypted channel, telling the two apart by the
 * first byte of the payload. Sends and receives pass through two private helpers, which use a
 * pipelined sender or receiver while its pointer is set and the channel itself otherwise. The bulk
 * scopes set those pointers for as long as their body runs.
 */
#include "transfer/protocol/channel.hpp"

#include "runtime/failure_marks.hpp"
#include "runtime/time.hpp"
#include "sessions/frames.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/protocol/transfer_connection.hpp"

namespace roro::transfer {
namespace {

// Points `slot` at `value` while a scope's body runs, and clears it however the body ends.
template <class T>
class ScopedPointer {
 public:
  // The slot is reset to null, not to its earlier value, so scopes over the same slot must not be
  // nested.
  ScopedPointer(T *&slot, T &value) : slot_(slot) { slot_ = &value; }
  ~ScopedPointer() { slot_ = nullptr; }
  ScopedPointer(const ScopedPointer &) = delete;
  ScopedPointer &operator=(const ScopedPointer &) = delete;

 private:
  T *&slot_;
};

}  // namespace

asio::awaitable<Status> TransferChannel::send_control(const records::TransferControl &message) {
  if (sender_ == nullptr) co_return co_await send_control_message(channel_, clock_, message);
  const std::string payload = encode_control_message(message);
  // `payload` lives in this coroutine's frame, so the view of it holds until the send ends. An
  // empty `sent` means the time ran out; otherwise it holds the send's own status.
  auto sent = co_await runtime::with_timeout(clock_, send(platform::as_bytes(payload)), kTransferStepLimit);
  if (!sent) co_return fail(retryable_error(kSendTimedOut));
  co_return std::move(*sent);
}

asio::awaitable<Status> TransferChannel::send_file_data(sessions::ByteView data) {
  // The buffer is a member so that its capacity is reused from chunk to chunk. It must stay
  // untouched until the send has finished, which is why a second send must not start meanwhile.
  outgoing_.resize(1 + data.size());
  outgoing_[0] = static_cast<std::uint8_t>(kFileDataKind);
  std::copy(data.begin(), data.end(), outgoing_.begin() + 1);
  co_return co_await send(outgoing_);
}

asio::awaitable<Status> TransferChannel::send_file_data_in_place(std::span<std::uint8_t> room_and_data) {
  // The span must hold at least this one byte.
  room_and_data[0] = static_cast<std::uint8_t>(kFileDataKind);
  co_return co_await send(room_and_data);
}

asio::awaitable<Result<ChannelMessage>> TransferChannel::receive() {
  auto payload = co_await runtime::with_timeout(clock_, next_payload(), kTransferStepLimit);
  if (!payload) co_return fail(retryable_error(kWaitTimedOut));
  if (!*payload) co_return std::move(*payload).take_error();
  const sessions::ByteView bytes = **payload;
  // The emptiness test guards front(); an empty payload goes on to the control parser. A payload
  // of just the kind byte becomes a FileData with no bytes.
  if (!bytes.empty() && bytes.front() == static_cast<std::uint8_t>(kFileDataKind)) {
    co_return ChannelMessage{FileData{bytes.subspan(1)}};
  }
  auto message = parse_control_message(sessions::text_of(bytes));
  if (!message) co_return std::move(message).take_error();
  co_return ChannelMessage{std::move(*message)};
}

asio::awaitable<Status> TransferChannel::sending_in_bulk(Body body) {
  co_return co_await sessions::with_pipelined_sender(
      channel_.stream(), channel_.transport(), [&](sessions::PipelinedSender &sender) -> asio::awaitable<Status> {
        // Lives in the lambda's coroutine frame, so the pointer is cleared once the body has
        // ended, also by an exception, and later sends don't reach a sender that is gone.
        ScopedPointer in_scope(sender_, sender);
        co_return co_await body();
      });
}

asio::awaitable<Status> TransferChannel::receiving_in_bulk(Body body) {
  co_return co_await sessions::with_pipelined_receiver(
      channel_.stream(), channel_.transport(), [&](sessions::PipelinedReceiver &receiver) -> asio::awaitable<Status> {
        ScopedPointer in_scope(receiver_, receiver);
        co_return co_await body();
      });
}

asio::awaitable<Status> TransferChannel::send(sessions::ByteView payload) {
  if (sender_ != nullptr) co_return co_await sender_->send(payload);
  co_return co_await channel_.send(payload);
}

asio::awaitable<Result<sessions::ByteView>> TransferChannel::next_payload() {
  if (receiver_ != nullptr) co_return co_await receiver_->receive();
  auto received = co_await channel_.receive();
  if (!received) co_return std::move(received).take_error();
  // The message is moved into a member because the returned view needs an owner that outlasts this
  // coroutine; the next direct receive overwrites it.
  incoming_ = std::move(*received);
  co_return sessions::ByteView(incoming_);
}

}  // namespace roro::transfer
