/*
 * Plays the sending end of a transfer from a list of steps and runs it against a receiver body.
 * The step builders only fill in values; the loop in run acts on them in order and stops at the
 * first send, receive or parse that fails. A reply that announces an offset stores it in offset_,
 * and later file steps start there and move it on as they send. exchange runs both ends in one
 * runtime, and RecordingEvents keeps emitted events under a mutex so that other threads can read
 * them.
 */
#include "scripted_sender.hpp"

#include <algorithm>

#include "platform/crypto.hpp"
#include "runtime/harness.hpp"
#include "sessions/loopback.hpp"
#include "sessions/memory_stream.hpp"
#include "sessions/frames.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/protocol/transfer_connection.hpp"

namespace scripted_sender {

using namespace roro;

namespace {

// Largest piece of file content in one frame; the kind byte comes on top. A file of 100000 bytes
// sent from offset 0 goes as 61440 and then 38560 bytes.
constexpr std::size_t kFrameBytes = 61440;

// The payload is a local of the coroutine, so it outlives the send that reads it. bytes is only a
// view: the caller keeps its text alive.
asio::awaitable<Status> send_data_frame(sessions::SecureChannel &channel, std::string_view bytes) {
  std::string payload(1, transfer::kFileDataKind);
  payload.append(bytes);
  co_return co_await channel.send(platform::as_bytes(payload));
}

bool is_progress(const records::TransferControl &message) {
  return std::holds_alternative<records::ControlPreparationProgress>(message.value) ||
         std::holds_alternative<records::ControlKeepAlive>(message.value);
}

}  // namespace

Step await_reply() { return Step{}; }
Step control(records::TransferControl message) {
  Step step;
  step.kind = Step::Kind::send_control;
  step.control = std::move(message);
  return step;
}
Step data(std::string bytes) {
  Step step;
  step.kind = Step::Kind::send_data;
  step.bytes = std::move(bytes);
  return step;
}
Step file_from_offset(std::optional<std::uint64_t> limit) {
  Step step;
  step.kind = Step::Kind::send_file;
  step.limit = limit;
  return step;
}
Step file_content(std::string content, std::optional<std::uint64_t> limit) {
  Step step = file_from_offset(limit);
  step.content = std::move(content);
  return step;
}
Step file_end(std::string sha256) { return control(records::TransferControl{records::ControlFileEnd{std::move(sha256)}}); }

std::string sha256_hex(const std::string &bytes) { return platform::to_hex(*platform::sha256(platform::as_bytes(bytes))); }

asio::awaitable<Status> ScriptedSender::run(sessions::SecureChannel channel, runtime::Clock &clock) {
  for (const Step &step : steps_) {
    switch (step.kind) {
      case Step::Kind::await_reply: {
        while (true) {
          auto frame = co_await channel.receive();
          if (!frame) co_return std::move(frame).take_error();
          auto message = transfer::parse_control_message(sessions::text_of(*frame));
          if (!message) co_return std::move(message).take_error();
          received_.push_back(*message);
          if (is_progress(*message)) continue;
          // The offset has to be read before the message is moved into replies_ below.
          if (auto *ready = std::get_if<records::ControlEntryReady>(&message->value)) offset_ = ready->offset;
          replies_.push_back(std::move(*message));
          break;
        }
        break;
      }
      case Step::Kind::send_control: {
        auto sent = co_await transfer::send_control_message(channel, clock, step.control);
        if (!sent) co_return sent;
        break;
      }
      case Step::Kind::send_data: {
        auto sent = co_await send_data_frame(channel, step.bytes);
        if (!sent) co_return sent;
        data_bytes_sent_ += step.bytes.size();
        break;
      }
      case Step::Kind::send_file: {
        const std::string &file = step.content ? *step.content : file_;
        // limit is a position in the file, not a count: from offset 100 a limit of 150 sends 50
        // bytes, and a limit past the end stops at the file's size.
        std::uint64_t end = std::min<std::uint64_t>(step.limit.value_or(file.size()), file.size());
        // An offset at or beyond end sends nothing, which also keeps end - offset_ from wrapping
        // around.
        while (offset_ < end) {
          std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kFrameBytes, end - offset_));
          auto sent = co_await send_data_frame(channel, std::string_view(file).substr(offset_, piece));
          if (!sent) co_return sent;
          offset_ += piece;
          data_bytes_sent_ += piece;
        }
        break;
      }
    }
  }
  co_return Status{};
}

Status RecordingEvents::emit(std::string_view event, const nlohmann::json &payload) {
  {
    // The lock ends with this block, so on_emit can call count() or events() without locking the
    // mutex twice.
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  if (on_emit) on_emit(event);
  return {};
}

std::vector<std::pair<std::string, nlohmann::json>> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t RecordingEvents::count(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const auto &e) { return e.first == event; }));
}

Status exchange(runtime::Runtime &runtime, runtime::Clock &clock, ScriptedSender &sender, const ReceiverBody &receiver) {
  return runtime::testing::run(runtime, [&]() -> asio::awaitable<Status> {
    auto pair = co_await sessions::testing::loopback_pair();
    auto transports = sessions::testing::transport_pair();
    auto receiving = std::make_unique<sessions::SecureChannel>(std::move(pair.server), std::move(transports.second));
    auto sending = runtime::spawn(co_await asio::this_coro::executor,
                                  sender.run(sessions::SecureChannel(std::move(pair.client), std::move(transports.first)),
                                             clock));
    Status outcome = co_await receiver(*receiving);
    // Has to come before the join, which would otherwise wait on a sender that is itself waiting
    // for a reply.
    receiving.reset();
    // The sender's own status is dropped; a test reads what the script did from replies() and
    // data_bytes_sent().
    co_await sending.join();
    co_return outcome;
  }());
}

}  // namespace scripted_sender
