// The transfer channel as the send and receive engines use it once the connection is open: send
// a control message, send a piece of file data, receive the next message of either kind. Bulk
// phases run inside a pipelined scope, which spreads the channel's crypto over several cores;
// the calls stay the same inside and outside one.
//
// Promises:
// - the bytes on the wire are those of send_control_message and of a plain encrypted send of
//   "D" followed by the data, whichever way a message leaves, and messages leave in the order
//   they were sent;
// - each control message sent and each message awaited has the step limit of
//   transfer_connection.hpp, with its sentences; file data has none of its own (the engine
//   watches a stalled transfer);
// - receive hands out every message as it comes, keep-alives included: what a message means at
//   that point of the transfer is the engine's to judge (file_exchange.hpp);
// - inside a sending scope receives read the connection directly; inside a receiving scope sends
//   write it directly; the scopes' own promises are sessions/pipeline.hpp's.
// One task uses a channel at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <span>
#include <variant>

#include "records/wire_transfer.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sessions/pipeline.hpp"
#include "sessions/secure_session.hpp"

namespace roro::transfer {

// A piece of a file's data as it arrived, without its kind byte; valid until the next receive.
struct FileData {
  sessions::ByteView bytes;
};

using ChannelMessage = std::variant<records::TransferControl, FileData>;

class TransferChannel {
 public:
  TransferChannel(sessions::SecureChannel &channel, runtime::Clock &clock) : channel_(channel), clock_(clock) {}

  asio::awaitable<Status> send_control(const records::TransferControl &message);
  asio::awaitable<Status> send_file_data(sessions::ByteView data);
  // The same message from a buffer that keeps one byte of room before the data: the kind byte is
  // written there (overwriting it) and the data is sealed where it lies, never copied first.
  asio::awaitable<Status> send_file_data_in_place(std::span<std::uint8_t> room_and_data);
  // A control frame that does not read fails with transfer_codec.hpp's sentences.
  asio::awaitable<Result<ChannelMessage>> receive();

  // Runs `body` with this channel's sends going through a pipelined sender (or its receives
  // through a pipelined receiver) until the body ends; the result is the scope's.
  using Body = std::function<asio::awaitable<Status>()>;
  asio::awaitable<Status> sending_in_bulk(Body body);
  asio::awaitable<Status> receiving_in_bulk(Body body);

 private:
  asio::awaitable<Status> send(sessions::ByteView payload);
  asio::awaitable<Result<sessions::ByteView>> next_payload();

  sessions::SecureChannel &channel_;
  runtime::Clock &clock_;
  sessions::PipelinedSender *sender_ = nullptr;      // set inside a sending scope
  sessions::PipelinedReceiver *receiver_ = nullptr;  // set inside a receiving scope
  sessions::Bytes outgoing_;  // "D" and the data, reused
  sessions::Bytes incoming_;  // the last message received outside a receiving scope
};

}  // namespace roro::transfer
