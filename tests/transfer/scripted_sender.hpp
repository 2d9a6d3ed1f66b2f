// The sending side of one file's exchange, played from a script over a real secure channel, so the
// receiver's file work can be driven step by step and its replies checked. The sender owns its end
// of the channel; when the script ends, the connection closes.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/wire_transfer.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "sessions/secure_session.hpp"

namespace scripted_sender {

struct Step {
  enum class Kind {
    await_reply,   // the receiver's next message other than PreparationProgress and KeepAlive
    send_control,  // `control`
    send_data,     // one 'D' frame holding `bytes`
    send_file,     // the file from the offset of the last EntryReady, in frames, up to `limit` bytes
  };
  Kind kind = Kind::await_reply;
  roro::records::TransferControl control{};
  std::string bytes;
  std::optional<std::uint64_t> limit;  // send_file: stop once the file's position reaches it
  std::optional<std::string> content;  // send_file: this file instead of the sender's own
};

Step await_reply();
Step control(roro::records::TransferControl message);
Step data(std::string bytes);
Step file_from_offset(std::optional<std::uint64_t> limit = std::nullopt);
// send_file for `content`, for a script that sends more than one file.
Step file_content(std::string content, std::optional<std::uint64_t> limit = std::nullopt);
Step file_end(std::string sha256);

// The lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(const std::string &bytes);

inline roro::records::TransferControl message(auto value) { return roro::records::TransferControl{std::move(value)}; }

// The replies of one kind, in order.
template <class T>
std::vector<T> replies_of(const std::vector<roro::records::TransferControl> &replies) {
  std::vector<T> found;
  for (const auto &reply : replies) {
    if (auto *value = std::get_if<T>(&reply.value)) found.push_back(*value);
  }
  return found;
}

class ScriptedSender {
 public:
  ScriptedSender(std::vector<Step> steps, std::string file) : steps_(std::move(steps)), file_(std::move(file)) {}

  // Plays the script to its end or to the first failure, then drops the connection.
  asio::awaitable<roro::Status> run(roro::sessions::SecureChannel channel, roro::runtime::Clock &clock);

  // Every message the receiver sent, in order, progress included.
  const std::vector<roro::records::TransferControl> &received() const { return received_; }
  // The messages await_reply returned, in order.
  const std::vector<roro::records::TransferControl> &replies() const { return replies_; }
  std::uint64_t data_bytes_sent() const { return data_bytes_sent_; }

 private:
  std::vector<Step> steps_;
  std::string file_;
  std::vector<roro::records::TransferControl> received_;
  std::vector<roro::records::TransferControl> replies_;
  std::uint64_t offset_ = 0;
  std::atomic<std::uint64_t> data_bytes_sent_{0};  // read by other threads while the script runs
};

// Events as the page would get them.
class RecordingEvents final : public roro::runtime::EventSink {
 public:
  explicit RecordingEvents(roro::runtime::Runtime *runtime) : EventSink(runtime, nullptr) {}
  roro::Status emit(std::string_view event, const nlohmann::json &payload) override;
  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  std::size_t count(std::string_view event) const;

  // Runs after each event is recorded, on the emitting thread; set it before the run starts.
  std::function<void(std::string_view event)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Runs `receiver` against `sender` over a loopback secure channel on `runtime` and answers the
// receiver's result once both ends have stopped. The receiver's end closes as soon as it returns,
// so a sender still waiting for a reply stops too.
using ReceiverBody = std::function<asio::awaitable<roro::Status>(roro::sessions::SecureChannel &)>;
roro::Status exchange(roro::runtime::Runtime &runtime, roro::runtime::Clock &clock, ScriptedSender &sender,
                      const ReceiverBody &receiver);

}  // namespace scripted_sender
