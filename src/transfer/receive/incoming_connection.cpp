#include "transfer/receive/incoming_connection.hpp"

#include <asio/this_coro.hpp>
#include <mutex>
#include <optional>

#include "platform/random.hpp"
#include "records/incoming.hpp"
#include "runtime/tasks.hpp"
#include "runtime/time.hpp"
#include "state/jobs.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/protocol/transfer_connection.hpp"

namespace roro::transfer {
namespace {

using sessions::ByteStream;
using sessions::PeerEndpoint;

// ---- the preamble -------------------------------------------------------------------------------

struct Authenticated {
  sessions::SecureChannel channel;
  records::PairedDevice device;
};

asio::awaitable<Result<Authenticated>> authenticate_sender(std::unique_ptr<ByteStream> stream, const PeerEndpoint &peer,
                                                           sessions::SessionState &state) {
  if (auto no_delay = stream->set_no_delay(); !no_delay) co_return std::move(no_delay).take_error();
  stream->expect_quick_answers();
  auto accepted = co_await runtime::with_timeout(state.clock(), sessions::accept_paired_session(*stream, peer, state),
                                                 kTransferHandshakeLimit);
  if (!accepted) co_return fail(roro::retryable_error("Transfer connection timed out during secure authentication"));
  if (!*accepted) co_return std::move(*accepted).take_error();
  auto &session = **accepted;
  co_return Authenticated{sessions::SecureChannel(std::move(stream), std::move(session.transport)),
                          std::move(session.device)};
}

asio::awaitable<Result<records::TransferStart>> receive_offer(sessions::SecureChannel &channel, runtime::Clock &clock) {
  const records::TransferControl auth{records::ControlAuth{true, "Trusted device", kProtocolVersion}};
  if (auto sent = co_await send_control_message(channel, clock, auth); !sent) co_return std::move(sent).take_error();
  auto first = co_await wait_for_peer_message(channel, clock);
  if (!first) co_return std::move(first).take_error();
  auto *start = std::get_if<records::TransferStart>(&first->value);
  if (start == nullptr) co_return fail("The sender did not provide transfer details");
  if (start->schedule_id && *start->schedule_id != start->job_id) co_return fail("Transfer and schedule IDs must match");
  co_return std::move(*start);
}

// The sender as it is paired now: it may have been disabled, forgotten or paired again since the
// handshake.
Result<records::PairedDevice> sender_still_trusted(sessions::SessionState &state, const records::PairedDevice &matched) {
  auto current = state.find_enabled_device(matched.id, matched.public_key);
  if (!current) return std::move(current).take_error();
  if (!*current) return fail(roro::retryable_error(state::kConnectionDisabled));
  return std::move(**current);
}

asio::awaitable<Status> refuse_outdated_sender(sessions::SecureChannel &channel, runtime::Clock &clock) {
  const std::string message = roro::needs_attention(
      "Update Rorozavari on the sending device for content-verified recovery and file conflict review.");
  const records::TransferControl blocked{records::ControlPreflightBlocked{message}};
  (void)co_await send_control_message(channel, clock, blocked);
  co_return fail(message);
}

// ---- cancellation by the sender -----------------------------------------------------------------

// The receiving job, run as a task of its own so that it is started once and survives the
// examinations of the watch; its end is announced through `ended`.
struct RunningJob {
  struct End {
    runtime::Notify ended;
    std::mutex mutex;
    std::optional<Status> result;
  };
  std::shared_ptr<End> end = std::make_shared<End>();

  static asio::awaitable<void> run(asio::awaitable<Status> job, std::shared_ptr<End> end) {
    try {
      Status result = co_await std::move(job);
      announce(*end, std::move(result));
    } catch (...) {
      announce(*end, fail("The receiving task stopped unexpectedly"));
      throw;
    }
  }
  static void announce(End &end, Status result) {
    {
      std::lock_guard lock(end.mutex);
      end.result = std::move(result);
    }
    end.ended.notify_one();
  }
  bool ended() const {
    std::lock_guard lock(end->mutex);
    return end->result.has_value();
  }
  Status result() const {
    std::lock_guard lock(end->mutex);
    return *end->result;
  }
};

// Watches for the sender's cancellation until the job ends: the job's own result, or the reason
// to stop it (the job is still running then). A job that has ended answers with its result even
// when a change of the watch came at the same time and won the race, taking the end's one
// notification with it: the result, set before that notification, tells.
asio::awaitable<Status> watch_running_job(TransferReception &reception,
                                          runtime::WatchSubscription<std::monostate> &watch, RunningJob &running,
                                          const std::string &device_id, const std::string &transfer_id) {
  bool watching = true;
  while (true) {
    if (running.ended()) co_return running.result();
    if (!watching) {
      co_await running.end->ended.notified();
      continue;
    }
    auto woken = co_await runtime::first_of(watch.changed(), running.end->ended.notified());
    if (woken.index() == 1) continue;
    watching = std::get<0>(woken);  // false: the watch is gone, only the job's end is left
    if (!watching || running.ended()) continue;
    auto cancelled = reception.transfer_cancelled(device_id, transfer_id);
    if (!cancelled) co_return std::move(cancelled).take_error();
    if (*cancelled) co_return fail(std::string(kCancelledBySender));
  }
}

}  // namespace

asio::awaitable<Status> serve_transfer_connection(std::unique_ptr<ByteStream> stream, PeerEndpoint peer,
                                                  TransferReception &reception) {
  auto &state = reception.session_state();
  auto &clock = state.clock();
  auto sender = co_await authenticate_sender(std::move(stream), peer, state);
  if (!sender) co_return std::move(sender).take_error();
  auto activity_job_id = platform::uuid_v4();
  if (!activity_job_id) co_return std::move(activity_job_id).take_error();
  auto activity = reception.begin_preparing_activity(*activity_job_id);

  auto start = co_await receive_offer(sender->channel, clock);
  if (!start) co_return std::move(start).take_error();
  const std::string sender_job_id = start->job_id;
  if (auto scoping = reception.ensure_incoming_ids_scoped(); !scoping) co_return std::move(scoping).take_error();
  auto scoped = records::scoped_incoming_id(sender->device.id, start->job_id);
  if (!scoped) co_return std::move(scoped).take_error();
  start->job_id = *scoped;
  start->schedule_id = *scoped;

  auto session = reception.register_transfer_session(sender->device.id, *scoped);
  if (!session) co_return std::move(session).take_error();
  auto current = sender_still_trusted(state, sender->device);
  if (!current) co_return std::move(current).take_error();
  if (start->protocol_version < kProtocolVersion) co_return co_await refuse_outdated_sender(sender->channel, clock);

  const std::string device_id = current->id;
  auto job = reception.handle_incoming_transfer(IncomingTransfer{std::move(*start), sender_job_id, std::move(*current),
                                                                 std::move(activity), std::move(sender->channel),
                                                                 std::move(*session)});
  co_return co_await run_unless_cancelled_by_sender(reception, device_id, *scoped, std::move(job));
}

asio::awaitable<Status> run_unless_cancelled_by_sender(TransferReception &reception, std::string device_id,
                                                       std::string transfer_id, asio::awaitable<Status> job) {
  auto watch = reception.watch_cancellations();
  auto cancelled = reception.transfer_cancelled(device_id, transfer_id);
  if (!cancelled) co_return std::move(cancelled).take_error();
  if (*cancelled) co_return fail(std::string(kCancelledBySender));

  // The job never outlives this handling: it is a child of the handling's scope, which drops it at
  // its current wait when the handling ends first (its abort included) and waits for its clean-up.
  co_return co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Status> {
    RunningJob running;
    scope.spawn(co_await asio::this_coro::executor, RunningJob::run(std::move(job), running.end));
    co_return co_await watch_running_job(reception, watch, running, device_id, transfer_id);
  });
}

}  // namespace roro::transfer
