/*
 * Carries schedule notices and cancellations between paired devices, one message per connection.
 * The sending side looks up the device, connects, writes the schedule magic, opens a paired
 * session and sends; the wrappers around it add a time limit and tie it to sharing. The serving
 * side accepts the session, reads one message and either files a row or applies a cancellation. A
 * notice gets no reply, while a cancellation is answered with a receipt that the sender waits for,
 * so both ends must agree on which kind expects an answer.
 */
#include "scheduler/schedule_channel.hpp"

#include <type_traits>
#include <utility>

#include "network/shared_state_access.hpp"
#include "records/incoming.hpp"
#include "runtime/failure_marks.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "safety/guard.hpp"
#include "scheduler/cancellations.hpp"
#include "scheduler/incoming_rows.hpp"
#include "scheduler/log_target.hpp"
#include "scheduler/schedule_rows.hpp"
#include "sessions/frames.hpp"
#include "sessions/tcp_stream.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"

namespace roro::scheduler {
namespace {

using records::ScheduledTransfer;
using records::ScheduleMessage;
using sessions::SecureChannel;

// Returns a copy because the read guard ends with this function, while the caller uses the device
// across several network waits.
Result<records::PairedDevice> paired_device_of(state::KestrelState &state, const ScheduledTransfer &row) {
  if (!row.peer_id) return fail(std::string(kScheduledPeerMissing));
  auto persisted = state.persisted.read();
  if (!persisted) return fail(persisted.error());
  const auto *device = state::find_paired_device((*persisted)->peers, *row.peer_id);
  if (device == nullptr) return fail(std::string(kPairedDestinationGone));
  return *device;
}

// The receipt must match the id that was sent, so an answer about another transfer does not count
// as confirmation.
asio::awaitable<Status> await_receipt(SecureChannel &channel, const std::string &sent_id) {
  auto answer = co_await channel.receive();
  if (!answer) co_return fail(answer.error());
  co_return records::check_cancellation_receipt(sessions::text_of(*answer), sent_id);
}

// ---- serving side ---------------------------------------------------------------------------

asio::awaitable<Status> file_notice(state::KestrelState &state, runtime::EventSink &events,
                                    const records::PairedDevice &sender, records::ScheduleNotice notice) {
  // Stored ids are brought to scoped form first; otherwise the scoped id made below could miss an
  // older row for the same transfer and file a second one.
  if (auto scoped_ids = state::ensure_incoming_ids_scoped(state); !scoped_ids) co_return scoped_ids;
  auto scoped = records::scoped_incoming_id(sender.id, notice.id);
  if (!scoped) co_return fail(scoped.error());
  // Two devices may use the same transfer id. Combining it with the sender's id keeps their rows
  // apart, and the row operations expect this form.
  notice.id = std::move(*scoped);
  co_return apply_incoming_schedule_notice(state, events, sender, notice);
}

asio::awaitable<Status> confirm_cancellation(SecureChannel &channel, state::KestrelState &state,
                                             runtime::EventSink &events, const records::PairedDevice &sender,
                                             const records::ScheduleCancel &cancel) {
  // The receipt is sent only after the cancellation has been applied. A failure here returns
  // without an answer, so the sender does not take the transfer as cancelled.
  if (auto applied = apply_incoming_cancellation(state, sender, cancel.id); !applied) co_return applied;
  emit_schedules_changed(events);
  // The receipt repeats the id exactly as it was received, not the scoped form, because the sender
  // compares it with the id it sent.
  const std::string receipt = records::serialize_cancellation_ack({cancel.id});
  co_return co_await channel.send(platform::as_bytes(receipt));
}

}  // namespace

asio::awaitable<Status> send_schedule_control(std::shared_ptr<state::KestrelState> state, ScheduledTransfer row,
                                              ScheduleMessage message) {
  auto device = paired_device_of(*state, row);
  if (!device) co_return fail(device.error());
  network::KestrelSessionState sessions(state, state->clock);
  const std::string address = sessions.resolve_peer_address(*device);
  auto stream = co_await sessions::connect_tcp(address);
  // Failing to connect or to write the magic is marked retryable, since the device may just be
  // offline. Errors from the later steps are passed on unchanged.
  if (!stream) co_return fail(retryable_error("Could not reach " + device->display_name + ": " + stream.error()));
  // The magic goes out on the bare stream before the session is opened, so the other end can tell
  // which channel this is.
  if (auto magic = co_await sessions::write_all(**stream, platform::as_bytes(sessions::kScheduleMagic)); !magic)
    co_return fail(retryable_error(magic.error()));
  auto transport = co_await sessions::open_paired_session(**stream, sessions, *device);
  if (!transport) co_return fail(transport.error());
  // Recorded only after a paired session has opened there, so an address that merely accepted a
  // connection is not stored for the device.
  if (auto recorded = sessions.record_peer_address(device->id, address); !recorded) co_return recorded;

  // The channel takes over both the stream and the transport; neither local may be used after
  // this.
  SecureChannel channel(std::move(*stream), std::move(*transport));
  const std::string text = records::serialize_schedule_message(message);
  if (auto sent = co_await channel.send(platform::as_bytes(text)); !sent) co_return sent;
  // Only a cancellation waits for an answer. Waiting after a notice would hold the connection
  // until the time limit, because the serving side sends none.
  if (const auto *cancel = std::get_if<records::ScheduleCancel>(&message.value))
    co_return co_await await_receipt(channel, cancel->id);
  co_return Status{};
}

asio::awaitable<Status> run_schedule_connection(std::shared_ptr<state::KestrelState> state, ScheduledTransfer row,
                                                ScheduleMessage message) {
  // The reference is taken before state is moved away in the call below; reading state->clock
  // after that would go through an empty pointer.
  runtime::Clock &clock = state->clock;
  auto outcome = co_await runtime::with_timeout(
      clock, send_schedule_control(std::move(state), std::move(row), std::move(message)), kScheduleExchangeLimit);
  // Two results are nested here: the outer one fails when the time limit passes, and the inner one
  // is the exchange's own status. Only the first gets the timeout text.
  if (!outcome) co_return fail(retryable_error(kScheduleConnectionTimedOut));
  co_return std::move(*outcome);
}

asio::awaitable<Status> run_schedule_exchange_while_sharing(std::shared_ptr<state::KestrelState> state,
                                                            ScheduledTransfer row, ScheduleMessage message) {
  // Bound before state is moved into the connection, for the same reason as the clock above.
  auto &sharing = state->presence.sharing;
  co_return co_await safety::run_while_sharing(
      sharing, run_schedule_connection(std::move(state), std::move(row), std::move(message)));
}

asio::awaitable<Status> serve_schedule_channel(std::unique_ptr<sessions::ByteStream> stream,
                                               sessions::PeerEndpoint peer, sessions::SessionState &sessions,
                                               state::KestrelState &state, runtime::EventSink &events) {
  auto accepted = co_await sessions::accept_paired_session(*stream, peer, sessions);
  if (!accepted) co_return fail(accepted.error());
  // The sender's identity comes from the accepted session and not from the message, so a message
  // cannot file or cancel rows in another device's name.
  const records::PairedDevice sender = std::move(accepted->device);
  SecureChannel channel(std::move(stream), std::move(accepted->transport));

  auto payload = co_await channel.receive();
  if (!payload) co_return fail(payload.error());
  auto message = records::deserialize_schedule_message(sessions::text_of(*payload));
  if (!message) co_return fail(message.error());
  // The notice is moved out of the message because file_notice rewrites its id.
  if (auto *notice = std::get_if<records::ScheduleNotice>(&message->value))
    co_return co_await file_notice(state, events, sender, std::move(*notice));
  co_return co_await confirm_cancellation(channel, state, events, sender,
                                          std::get<records::ScheduleCancel>(message->value));
}

network::ChannelService schedule_channel_service(sessions::SessionState &sessions, state::KestrelState &state,
                                                 std::shared_ptr<runtime::EventSink> events) {
  // The service shares ownership of events but holds sessions and state by reference, so those two
  // must outlive it. Each connection uses the events object through the service, which must
  // therefore outlast the connections it starts.
  return [&sessions, &state, events = std::move(events)](std::unique_ptr<sessions::ByteStream> stream,
                                                          sessions::PeerEndpoint peer) {
    return serve_schedule_channel(std::move(stream), std::move(peer), sessions, state, *events);
  };
}

asio::awaitable<void> sync_new_schedule(std::shared_ptr<state::KestrelState> state,
                                        std::shared_ptr<runtime::EventSink> events, ScheduledTransfer row) {
  // Built before the row is moved into the exchange below, which leaves the row empty.
  ScheduleMessage upsert{schedule_notice_for(row)};
  auto sent = co_await run_schedule_exchange_while_sharing(state, std::move(row), std::move(upsert));
  if (sent) {
    emit_schedules_changed(*events);
  } else {
    // Logged as information because the row stays in the list and sync_schedules_for_peer can send
    // it later.
    log::info(kLogTarget, "Schedule will sync when the paired device is online: " + sent.error());
  }
}

asio::awaitable<void> sync_schedules_for_peer(std::shared_ptr<state::KestrelState> state, std::string device_id) {
  // Done first, so pending cancellations are woken even when the device has no active rows or the
  // state cannot be read.
  state->cancellation_wakeup.notify_one();
  std::vector<ScheduledTransfer> rows;
  // The rows are copied out and the guard ends with this statement, so no lock is held during the
  // exchanges. An unreadable state leaves the list empty and nothing is sent.
  if (auto persisted = state->persisted.read()) rows = state::active_schedules((*persisted)->schedules, device_id);
  for (auto &row : rows) {
    // Kept for the log line, since the row is moved away before the outcome is known.
    const std::string id = row.id;
    ScheduleMessage upsert{schedule_notice_for(row)};
    auto sent = co_await run_schedule_exchange_while_sharing(state, std::move(row), std::move(upsert));
    if (!sent) {
      log::info(kLogTarget, "Could not synchronize schedule " + id + " yet: " + sent.error());
      // The first failure ends the round, because the remaining rows go to the same device. With
      // three rows and a failure on the second, the third is not tried until a later call.
      co_return;
    }
  }
}

}  // namespace roro::scheduler
