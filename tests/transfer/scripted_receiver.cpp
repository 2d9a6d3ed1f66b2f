/*
 * Plays the receiving side of a transfer in memory, so that sending code can be tested against
 * chosen replies. channel_pair() links two secure channels through PipeEnd objects, and
 * run_exchange() runs the sending code while ScriptedReceiver::serve() reads what it sends.
 * Control messages are recorded and answered from the script, or by default_answer() where nothing
 * is scripted; file data is collected under the path of the last inspected entry. Scripts must be
 * set before the exchange starts, since answers are looked up as messages arrive.
 */
#include "scripted_receiver.hpp"

#include <algorithm>
#include <variant>

#include "platform/crypto.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "sessions/frames.hpp"
#include "sessions/memory_stream.hpp"
#include "transfer/protocol/transfer_codec.hpp"

namespace roro::transfer::testing {
namespace {

using records::TransferControl;
using sessions::Bytes;

// One end of an in-memory connection: what one end writes, the other reads, in the same pieces.
// Dropping an end closes both directions, so the other end reads the close and its writes fail.
class PipeEnd final : public sessions::ByteStream {
 public:
  PipeEnd(runtime::Channel<Bytes> in, runtime::Channel<Bytes> out, std::optional<WriteStall> stall = std::nullopt)
      : in_(std::move(in)), out_(std::move(out)), stall_(stall) {}
  ~PipeEnd() override {
    in_.close();
    out_.close();
  }

  // Hands out the current piece in as many reads as the buffer needs before waiting for the next:
  // a piece of 10 bytes read into 4 gives 4, 4 and 2. A closed channel gives 0, the end of the
  // stream.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (read_ == pending_.size()) {
      auto next = co_await in_.receive();
      if (!next) co_return std::size_t{0};
      pending_ = std::move(*next);
      read_ = 0;
    }
    const std::size_t n = std::min(into.size(), pending_.size() - read_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(read_), n, into.begin());
    read_ += n;
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    co_await stall_if_due();
    written_ += from.size();
    if (!out_.send(Bytes(from.begin(), from.end()))) co_return fail("Connection reset by peer");
    co_return from.size();
  }
  // Joins both parts into one piece, so the reader gets them together, as from a single write.
  asio::awaitable<Result<std::size_t>> write_gathered(std::span<const std::uint8_t> first,
                                                      std::span<const std::uint8_t> second) override {
    co_await stall_if_due();
    Bytes joined(first.begin(), first.end());
    joined.insert(joined.end(), second.begin(), second.end());
    written_ += joined.size();
    if (!out_.send(std::move(joined))) co_return fail("Connection reset by peer");
    co_return first.size() + second.size();
  }

 private:
  // Checked before a write is counted, so the stall falls on the first write that starts with the
  // limit reached. With after_bytes 100 and writes of 60, the count is 0, 60, then 120, and the
  // third write waits.
  asio::awaitable<void> stall_if_due() {
    if (!stall_ || written_ < stall_->after_bytes) co_return;
    // Copied because reset() destroys the original. Clearing it before the sleep makes the stall
    // happen once.
    const WriteStall stall = *stall_;
    stall_.reset();
    co_await runtime::sleep_for(*stall.clock, stall.stall);
  }

  runtime::Channel<Bytes> in_;
  runtime::Channel<Bytes> out_;
  std::optional<WriteStall> stall_;
  std::size_t written_ = 0;
  Bytes pending_;
  std::size_t read_ = 0;
};

// Gives a null pointer when the message is of another kind, so callers can test and use it in one
// step.
template <class M>
const M *as(const TransferControl &message) {
  return std::get_if<M>(&message.value);
}

}  // namespace

ReceiverStep say(TransferControl message) { return {ReceiverStep::Kind::send, std::move(message), {}}; }
ReceiverStep pause_for(runtime::Duration duration) { return {ReceiverStep::Kind::wait, {}, duration}; }
ReceiverStep act(std::function<void()> action) { return {ReceiverStep::Kind::act, {}, {}, std::move(action)}; }
ReceiverStep fall_silent() { return {ReceiverStep::Kind::fall_silent, {}, {}}; }

// Each pause comes before its message: with a count of 3 and 5 seconds the messages go out after
// 5, 10 and 15 seconds. A count of 0 gives an empty answer.
Answer keep_alives(int count, runtime::Duration every) {
  Answer answer;
  for (int i = 0; i < count; ++i) {
    answer.push_back(pause_for(every));
    answer.push_back(say({records::ControlKeepAlive{}}));
  }
  return answer;
}

Answer operator+(Answer first, const Answer &second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

Answer entry_ready(std::uint64_t offset, bool completed) { return {say({records::ControlEntryReady{offset, completed}})}; }
Answer file_ack(bool accepted, std::string message) {
  return {say({records::ControlFileAck{accepted, std::move(message)}})};
}
Answer blocked(std::string message) { return {say({records::ControlPreflightBlocked{std::move(message)}})}; }

// The two queues are crossed, so what one end sends the other receives. Just the sender's end can
// be given a stall.
ChannelPair channel_pair(std::optional<WriteStall> sender_stall) {
  runtime::Channel<Bytes> to_receiver, to_sender;
  auto [first, second] = sessions::testing::transport_pair();
  ChannelPair pair;
  pair.sender.emplace(std::make_unique<PipeEnd>(to_sender, to_receiver, sender_stall), std::move(first));
  pair.receiver.emplace(std::make_unique<PipeEnd>(to_receiver, to_sender), std::move(second));
  return pair;
}

// Answers for one key queue up and each is used once, in the order added; when they run out, the
// default applies again.
void ScriptedReceiver::on(std::string type, Answer answer) { by_type_[std::move(type)].push_back(std::move(answer)); }
void ScriptedReceiver::on_inspect(std::string path, Answer answer) {
  by_inspect_[std::move(path)].push_back(std::move(answer));
}
void ScriptedReceiver::on_file_end(std::string path, Answer answer) {
  by_file_end_[std::move(path)].push_back(std::move(answer));
}

// types and controls grow together in answer_control(), so one index fits both.
std::vector<TransferControl> ScriptedReceiver::of_type(std::string_view type) const {
  std::vector<TransferControl> out;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (types[i] == type) out.push_back(controls[i]);
  }
  return out;
}

// Reads until the channel fails or closes, or a cancel arrives. The first two leave their reason
// in failure; a cancel is recorded and answered first, and then counts as a normal end.
asio::awaitable<Status> ScriptedReceiver::serve(sessions::SecureChannel &channel) {
  while (true) {
    auto payload = co_await channel.receive();
    if (!payload) {
      failure = payload.error();
      co_return std::move(payload).take_error();
    }
    if (!payload->empty() && payload->front() == static_cast<std::uint8_t>(kFileDataKind)) {
      // Data messages carry no path, so the bytes belong to the entry inspected last. The first
      // byte marks the kind and is left out of both the size and the contents.
      ReceivedFile &file = files[current_file_];
      file.pieces.push_back(payload->size() - 1);
      file.bytes.insert(file.bytes.end(), payload->begin() + 1, payload->end());
      continue;
    }
    auto message = parse_control_message(sessions::text_of(*payload));
    if (!message) {
      failure = message.error();
      co_return std::move(message).take_error();
    }
    Status answered = co_await answer_control(channel, *message);
    if (!answered) {
      failure = answered.error();
      co_return answered;
    }
    if (as<records::ControlCancel>(*message) != nullptr) co_return Status{};
  }
}

asio::awaitable<Status> ScriptedReceiver::answer_control(sessions::SecureChannel &channel,
                                                         const TransferControl &message) {
  const std::string type(records::variant_name(message));
  // Recorded before the silence check, so tests also see what was sent to a receiver that no
  // longer replies.
  types.push_back(type);
  controls.push_back(message);
  if (silent_) co_return Status{};
  std::optional<Answer> answer;
  if (const auto *inspect = as<records::ControlInspectEntry>(message)) {
    current_file_ = inspect->entry.path;
    files[current_file_];  // a file without data is still a file the receiver was offered
    answer = take(by_inspect_, current_file_);
  } else if (as<records::ControlFileEnd>(message) != nullptr) {
    // The file is taken from the last inspect message, as with file data.
    answer = take(by_file_end_, current_file_);
  }
  // An answer for the path wins over one for the type, and the default comes last. An answer found
  // by path leaves the type's queue untouched.
  if (!answer) answer = take(by_type_, type);
  if (!answer) answer = default_answer(message);
  for (const ReceiverStep &step : *answer) {
    // Drops the remaining steps of this answer and all later replies, while serve() goes on
    // reading.
    if (step.kind == ReceiverStep::Kind::fall_silent) {
      silent_ = true;
      break;
    }
    if (step.kind == ReceiverStep::Kind::wait) {
      co_await runtime::sleep_for(*clock_, step.duration);
      continue;
    }
    if (step.kind == ReceiverStep::Kind::act) {
      step.action();
      continue;
    }
    // Remembered for default_answer(), which must know whether the file's bytes were sent from the
    // start.
    if (const auto *ready = as<records::ControlEntryReady>(step.message)) resumed_from_[current_file_] = ready->offset;
    const std::string encoded = encode_control_message(step.message);
    Status sent = co_await channel.send(platform::as_bytes(encoded));
    if (!sent) co_return sent;
  }
  co_return Status{};
}

// Gives the replies of a receiver that accepts everything, so a script needs to name just the
// steps that differ. A message with no case here gets no reply.
Answer ScriptedReceiver::default_answer(const TransferControl &message) {
  using namespace records;
  if (as<TransferStart>(message)) return {say({ControlIncomingApproval{true, false, "Accepted"}})};
  if (const auto *batch = as<ControlPreflightEntries>(message)) {
    Answer answer{say({ControlPreflightBatchAck{}})};
    // Every batch is acknowledged, but the report and the resume messages follow the last one:
    // three batches give two plain acknowledgements and then the full set.
    if (!batch->done) return answer;
    PreflightReport report;
    report.destination = "Downloads";
    report.available_bytes = 1ull << 40;
    answer.push_back(say({report}));
    answer.push_back(say({ControlResumeState{0, 0, "New secure transfer", {}}}));
    answer.push_back(say({ControlResumeEntries{{}, true}}));
    return answer;
  }
  if (as<ControlInspectEntry>(message)) return entry_ready(0, false);
  if (const auto *end = as<ControlFileEnd>(message)) {
    // Only a file received whole can be checked against its digest.
    if (resumed_from_[current_file_] != 0) return file_ack(true);
    // Hashes the bytes that really arrived, so damaged or missing data is turned down even without
    // a script.
    platform::Sha256 hash;
    hash.update(platform::ByteView(files[current_file_].bytes));
    auto digest = hash.finish();
    if (digest && platform::to_hex(*digest) == end->sha256) return file_ack(true);
    return file_ack(false, "SHA-256 mismatch");
  }
  if (as<ControlFinish>(message)) return {say({ControlComplete{true, "Saved", "Downloads", {}}})};
  return {};
}

// Removes and returns the oldest answer. std::nullopt means nothing is scripted; an empty Answer
// is a script too, and keeps the receiver quiet where the default would reply.
std::optional<Answer> ScriptedReceiver::take(std::map<std::string, std::deque<Answer>> &queues,
                                             const std::string &key) {
  auto it = queues.find(key);
  if (it == queues.end() || it->second.empty()) return std::nullopt;
  Answer answer = std::move(it->second.front());
  it->second.pop_front();
  return answer;
}

asio::awaitable<Status> run_exchange(ScriptedReceiver &receiver, ChannelPair &pair,
                                     std::function<asio::awaitable<Status>(sessions::SecureChannel &)> sending) {
  auto executor = runtime::pool_executor(co_await asio::this_coro::executor);
  co_return co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Status> {
    // Started before the sending code, which may wait for replies and would otherwise get none.
    auto serving = scope.spawn(executor, receiver.serve(*pair.receiver));
    Status sent = co_await sending(*pair.sender);
    // Dropping the sender's end lets the receiver read everything written, then the close.
    pair.sender.reset();
    (void)co_await runtime::first_of(serving.join(), runtime::sleep_for(receiver.clock(), std::chrono::minutes(10)));
    // This is the sender's result alone; a problem on the receiving side is found in the
    // receiver's failure. The pair has lost its sender by now and cannot serve a second exchange.
    co_return sent;
  });
}

}  // namespace roro::transfer::testing
