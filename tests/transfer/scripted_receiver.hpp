// A receiving peer for tests of the sending side, built from the message layer only: it reads what
// the sender writes on a transfer channel, answers each message from a script, and records
// everything it received.
//
// How it answers: every control message that arrives takes the next scripted answer queued for
// its variant name ("Start", "PreflightEntries", "InspectEntry", "FileEnd", "Finish", ...) and,
// for InspectEntry and FileEnd, first the next one queued for that file's path. When no answer is
// queued the receiver behaves like a willing, empty receiver:
//   Start -> IncomingApproval {accepted}; PreflightEntries -> PreflightBatchAck, and after the
//   batch marked done PreflightResult (no issues), ResumeState (nothing saved) and one empty
//   ResumeEntries {done}; InspectEntry -> EntryReady {0, false}; FileEnd -> FileAck {accepted}
//   once the data received for the file has the digest FileEnd names, else FileAck {not
//   accepted, "SHA-256 mismatch"}; Finish -> Complete {accepted}; anything else -> nothing.
// An answer is a list of steps: send a message, wait on the test clock, run an action of the test
// (change a source file, raise a flag) at that exact point, or fall silent (the receiver then
// answers nothing more, though it goes on reading and recording until the channel closes). So a script can
// refuse, announce any offset, hold a file completely, keep a sender waiting with KeepAlive or
// PreparationProgress, or leave it to its time-out.
//
// What it records: every control message in order, and per file (the path of the last
// InspectEntry) the 'D' pieces' sizes and their bytes joined.
//
// serve() runs until Cancel (success), until a receive or send fails (its text, also kept in
// `failure`; the sender's end being dropped is such a failure), or until it is aborted.
//
// The two ends of a connection come from channel_pair(): an in-memory stream whose waits are
// ordinary task waits, so a TestClock with auto-advance moves on only while both ends are idle.
// run_exchange() runs a sending body against a receiver and stops the receiver when the body is
// done (after letting it take what the sender wrote last).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/wire_transfer.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "sessions/secure_session.hpp"

namespace roro::transfer::testing {

// One thing the receiver does in an answer.
struct ReceiverStep {
  enum class Kind { send, wait, act, fall_silent };
  Kind kind = Kind::send;
  records::TransferControl message;  // for send
  runtime::Duration duration{};      // for wait
  std::function<void()> action;      // for act: the test's own doing at this point of the exchange
};
using Answer = std::vector<ReceiverStep>;

ReceiverStep say(records::TransferControl message);
ReceiverStep pause_for(runtime::Duration duration);
ReceiverStep act(std::function<void()> action);
ReceiverStep fall_silent();
// `count` times: wait `every`, then send KeepAlive.
Answer keep_alives(int count, runtime::Duration every);
Answer operator+(Answer first, const Answer &second);

// Answers the data phase uses most.
Answer entry_ready(std::uint64_t offset, bool completed);
Answer file_ack(bool accepted, std::string message = "Verified");
Answer blocked(std::string message);

struct ReceivedFile {
  std::vector<std::size_t> pieces;
  std::vector<std::uint8_t> bytes;
};

struct ChannelPair {
  std::optional<sessions::SecureChannel> sender;
  std::optional<sessions::SecureChannel> receiver;
};
// A connection that stops taking the sender's writes for `stall` (on `clock`) once `after_bytes`
// have gone through, as a congested network would.
struct WriteStall {
  std::size_t after_bytes = 0;
  runtime::Duration stall{};
  runtime::Clock *clock = nullptr;
};
ChannelPair channel_pair(std::optional<WriteStall> sender_stall = std::nullopt);

class ScriptedReceiver {
 public:
  explicit ScriptedReceiver(runtime::Clock &clock) : clock_(&clock) {}
  runtime::Clock &clock() const { return *clock_; }

  // Queues `answer` for the next message of variant `type` ("Start", "FileEnd", ...).
  void on(std::string type, Answer answer);
  // Queues `answer` for the next InspectEntry (or FileEnd) of `path`, ahead of the answers by type.
  void on_inspect(std::string path, Answer answer);
  void on_file_end(std::string path, Answer answer);

  asio::awaitable<Status> serve(sessions::SecureChannel &channel);

  // Read these once serve() has ended.
  std::vector<records::TransferControl> controls;
  std::vector<std::string> types;  // variant names of `controls`
  std::map<std::string, ReceivedFile> files;
  std::optional<std::string> failure;

  // Controls of one variant, in order.
  std::vector<records::TransferControl> of_type(std::string_view type) const;

 private:
  asio::awaitable<Status> answer_control(sessions::SecureChannel &channel, const records::TransferControl &message);
  Answer default_answer(const records::TransferControl &message);
  static std::optional<Answer> take(std::map<std::string, std::deque<Answer>> &queues, const std::string &key);

  runtime::Clock *clock_;
  bool silent_ = false;
  std::map<std::string, std::deque<Answer>> by_type_;
  std::map<std::string, std::deque<Answer>> by_inspect_;
  std::map<std::string, std::deque<Answer>> by_file_end_;
  std::string current_file_;
  std::map<std::string, std::uint64_t> resumed_from_;  // the offset announced for each file
};

// Runs `sending` on the sender's end against `receiver` on the other, then drops the sender's end
// so the receiver ends too (a silent receiver is aborted). The sending body's result.
asio::awaitable<Status> run_exchange(ScriptedReceiver &receiver, ChannelPair &pair,
                                     std::function<asio::awaitable<Status>(sessions::SecureChannel &)> sending);

}  // namespace roro::transfer::testing
