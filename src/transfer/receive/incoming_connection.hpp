// The receiving side of the transfer channel ("KCT1"): the preamble that authenticates the sender
// and takes its offer, and the run of the receiving engine that the sender may cancel.
//
// Promises:
// - the sender's handshake ends within the channel's handshake limit (12 s), or the handling ends
//   with the retryable "Transfer connection timed out during secure authentication";
// - an authenticated sender is answered Auth with protocol version kProtocolVersion (13); its offer is checked and
//   scoped, the connection registered (one per transfer) and the receiving engine run until it ends
//   or the sending device's cancellation is recorded;
// - whatever ends the handling, everything it holds is released, most recent first, and no reply
//   is sent on the way out.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "records/paired_device.hpp"
#include "records/peer_records.hpp"
#include "runtime/result.hpp"
#include "runtime/sync.hpp"
#include "sessions/secure_session.hpp"
#include "sessions/stream.hpp"
#include "state/transfer_sessions.hpp"

namespace roro::transfer {

// The sender's whole handshake must end within this; the transfer itself has no limit.
inline constexpr std::chrono::seconds kTransferHandshakeLimit{12};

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

// The transfer channel's preamble and receiving run, for a connection whose magic has been read.
asio::awaitable<Status> serve_transfer_connection(std::unique_ptr<sessions::ByteStream> stream,
                                                  sessions::PeerEndpoint peer, TransferReception &reception);

// Runs `job` until it ends, unless the sending device's cancellation of the transfer is recorded
// before it starts or while it runs; then the job is dropped at its current wait and the result is
// "Transfer cancelled by sender". A change of the watch is examined before the job's end. However it
// ends, an abort of its own task included, it returns only after the job has ended.
asio::awaitable<Status> run_unless_cancelled_by_sender(TransferReception &reception, std::string device_id,
                                                       std::string transfer_id, asio::awaitable<Status> job);

}  // namespace roro::transfer
