// The incoming connection dispatcher: every accepted connection is read for its 4-byte channel
// magic within 3 seconds and handed to the service registered for that channel in one table.
//
// Promises:
// - nothing is written to a connection that sends no magic, a wrong one, or a magic whose
//   service is not registered: those end with "Connection header timed out", the read's own
//   text, or "Unsupported Rorozavari protocol";
// - nothing after the magic is read before the service starts;
// - each service runs under its channel's time limit (schedule 12 s, destinations 30 s, pairing
//   10 s after admission, transfer 12 s for its handshake); when the limit passes the service is
//   dropped, which closes the connection, and the limit's text is returned;
// - the transfer channel authenticates the sender, answers Auth with protocol version 13, checks
//   and scopes the offer, registers the connection (one per transfer) and runs the receiving
//   engine until it ends or the sending device's cancellation is recorded;
// - whatever ends the handling, everything it holds is released, most recent first, and no reply
//   is sent on the way out.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/incoming.hpp"
#include "records/paired_device.hpp"
#include "records/peer_records.hpp"
#include "records/schedule.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/sync.hpp"
#include "sessions/secure_session.hpp"
#include "sessions/stream.hpp"
#include "state/transfer_sessions.hpp"

namespace roro::network {

// A channel's service; it owns the connection from here on.
using ChannelService =
    std::function<asio::awaitable<Status>(std::unique_ptr<sessions::ByteStream> stream, sessions::PeerEndpoint peer)>;

inline constexpr std::chrono::seconds kHeaderLimit{3};
inline constexpr std::chrono::seconds kScheduleLimit{12};
inline constexpr std::chrono::seconds kDestinationLimit{30};
inline constexpr std::chrono::seconds kPairingLimit{10};
inline constexpr std::chrono::seconds kTransferHandshakeLimit{12};
inline constexpr std::uint16_t kReceiverProtocolVersion = 13;

inline constexpr std::string_view kUnsupportedProtocol = "Unsupported Rorozavari protocol";
inline constexpr std::string_view kNoPairingCode = "Create a fresh pairing code to accept pairing attempts";
inline constexpr std::string_view kCancelledBySender = "Transfer cancelled by sender";

// What the pairing channel's admission asks of the shared state and of pairing.
class PairingAdmission {
 public:
  virtual ~PairingAdmission() = default;
  // The open pairing code's expiry in Unix seconds, none when no code is open;
  // "Pairing lock poisoned".
  virtual Result<std::optional<std::int64_t>> open_code_expiry() = 0;
  virtual std::int64_t unix_now() = 0;
  // Counts the attempt of this address: admitted, refused, or a failure text.
  virtual Result<bool> admit_pairing_attempt(std::string_view ip) = 0;
};

// A keep-awake activity held for a transfer; dropping it ends the activity.
class KeepAwakeActivity {
 public:
  virtual ~KeepAwakeActivity() = default;
};

// What the receiving engine is given for one authenticated transfer connection.
struct IncomingTransfer {
  records::TransferStart start;  // job_id and schedule_id both hold the scoped id
  std::string sender_job_id;     // the job id as the sender sent it
  records::PairedDevice device;  // the sender's current record
  std::unique_ptr<KeepAwakeActivity> preamble_activity;  // to end once the engine has its own
  sessions::SecureChannel channel;
  std::shared_ptr<state::TransferSession> session;  // holding it keeps the registration alive
};

// The receiving side of the transfer channel: the shared state and the receiving engine.
class TransferReception {
 public:
  virtual ~TransferReception() = default;
  virtual sessions::SessionState &session_state() = 0;
  // Begins an activity for `activity_job_id`, direction "Received", and sets it "Preparing".
  virtual std::unique_ptr<KeepAwakeActivity> begin_preparing_activity(const std::string &activity_job_id) = 0;
  virtual Status ensure_incoming_ids_scoped() = 0;
  virtual Result<std::shared_ptr<state::TransferSession>> register_transfer_session(std::string_view device_id,
                                                                                    std::string_view transfer_id) = 0;
  // Under the shared State lock: records::is_transfer_cancelled over the stored lists;
  // "State lock poisoned".
  virtual Result<bool> transfer_cancelled(std::string_view device_id, std::string_view transfer_id) = 0;
  // A subscription to the changes of the cancellation watch made from now on.
  virtual runtime::WatchSubscription<std::monostate> watch_cancellations() = 0;
  // The receiving engine for one transfer. Calling it builds the job; awaiting it runs it.
  virtual asio::awaitable<Status> handle_incoming_transfer(IncomingTransfer transfer) = 0;
};

// The services behind the channel magics. A channel without a registered service is refused
// like an unknown magic.
class ChannelTable {
 public:
  explicit ChannelTable(runtime::Clock &clock) : clock_(clock) {}

  void serve_transfers(TransferReception &reception);  // "KCT1"
  void serve_schedules(ChannelService serve);           // "KCS1"
  void serve_destinations(ChannelService serve);        // "KCD1"
  void serve_pairing(PairingAdmission &admission, ChannelService serve);  // "KCP2"

  const ChannelService *find(std::string_view magic) const;
  runtime::Clock &clock() const { return clock_; }

 private:
  void add(std::string_view magic, ChannelService service);
  runtime::Clock &clock_;
  std::map<std::string, ChannelService, std::less<>> services_;
};

asio::awaitable<Status> dispatch_incoming_connection(std::unique_ptr<sessions::ByteStream> stream,
                                                     sessions::PeerEndpoint peer, const ChannelTable &table);

// The transfer channel's preamble and receiving run.
asio::awaitable<Status> serve_transfer_connection(std::unique_ptr<sessions::ByteStream> stream,
                                                  sessions::PeerEndpoint peer, TransferReception &reception);

// Runs `job` until it ends, unless the sending device's cancellation of the transfer is recorded
// before it starts or while it runs; then the job is dropped at its current wait and the result is
// "Transfer cancelled by sender". A change of the watch is examined before the job's end. However it
// ends, an abort of its own task included, it returns only after the job has ended.
asio::awaitable<Status> run_unless_cancelled_by_sender(TransferReception &reception, std::string device_id,
                                                       std::string transfer_id, asio::awaitable<Status> job);

}  // namespace roro::network
