// The schedule channel ("KCS1") and the synchronisation of schedules with the receiving device.
// One connection carries one `ScheduleMessage` after the pinned handshake: an "Upsert" that
// announces a schedule (never answered) or a "Cancel" answered with a `CancellationAck`.
//
// Promises, dialling side:
// - a row without a device fails at once with "Scheduled peer is missing", a forgotten device with
//   "The paired destination is no longer available", before any connection;
// - connection and magic failures carry the retryable mark ("Could not reach {name}: {error}");
//   handshake and frame failures keep their own texts;
// - the dialled address is recorded once the handshake has passed, before the message is sent;
// - an "Upsert" counts as delivered once its frame is written; a "Cancel" only once a receipt with
//   exactly the sent id is read ("Invalid cancellation receipt: {reader's text}", "Cancellation
//   receipt has the wrong transfer ID");
// - the whole exchange ends within 12 seconds (retryable "Schedule connection timed out") and
//   only inside the sharing session it started in, else with the sharing-off sentence.
//
// Promises, serving side:
// - nothing is read before the handshake has authenticated an enabled paired device, and every
//   change is made for that device;
// - an "Upsert" is filed as an incoming row under its scoped id and never answered; a "Cancel" is
//   recorded, then "schedules-changed" is sent and the receipt echoes the id as received. Any
//   failure ends the connection with its text and without an answer.
//
// The synchronisation tasks never fail a command and never change a row: they only log, and what
// they could not send is sent again the next time discovery sees the device.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "network/dispatcher.hpp"
#include "records/schedule.hpp"
#include "records/wire_schedule.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "sessions/secure_session.hpp"
#include "state/kestrel_state.hpp"

namespace roro::scheduler {

inline constexpr std::chrono::seconds kScheduleExchangeLimit{12};
inline constexpr std::string_view kScheduledPeerMissing = "Scheduled peer is missing";
inline constexpr std::string_view kPairedDestinationGone = "The paired destination is no longer available";
inline constexpr std::string_view kScheduleConnectionTimedOut = "Schedule connection timed out";

// The dialling side's exchange, with no time limit of its own.
asio::awaitable<Status> send_schedule_control(std::shared_ptr<state::KestrelState> state,
                                              records::ScheduledTransfer row, records::ScheduleMessage message);
// The exchange within kScheduleExchangeLimit.
asio::awaitable<Status> run_schedule_connection(std::shared_ptr<state::KestrelState> state,
                                                records::ScheduledTransfer row, records::ScheduleMessage message);
// The exchange within its limit and the current sharing session: what every sender uses.
asio::awaitable<Status> run_schedule_exchange_while_sharing(std::shared_ptr<state::KestrelState> state,
                                                            records::ScheduledTransfer row,
                                                            records::ScheduleMessage message);

// Serves one accepted connection whose magic has been read.
asio::awaitable<Status> serve_schedule_channel(std::unique_ptr<sessions::ByteStream> stream,
                                               sessions::PeerEndpoint peer, sessions::SessionState &sessions,
                                               state::KestrelState &state, runtime::EventSink &events);

// The service to register with ChannelTable::serve_schedules (which bounds it to 12 seconds);
// `sessions` and `state` must outlive the table.
network::ChannelService schedule_channel_service(sessions::SessionState &sessions, state::KestrelState &state,
                                                 std::shared_ptr<runtime::EventSink> events);

// Announces a new schedule; on success sends "schedules-changed".
asio::awaitable<void> sync_new_schedule(std::shared_ptr<state::KestrelState> state,
                                        std::shared_ptr<runtime::EventSink> events, records::ScheduledTransfer row);

// Wakes the cancellation receipts, then announces again, one at a time in list order, every open
// user schedule to that device; the first failure ends the task.
asio::awaitable<void> sync_schedules_for_peer(std::shared_ptr<state::KestrelState> state, std::string device_id);

}  // namespace roro::scheduler
