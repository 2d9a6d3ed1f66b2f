// The transfer channel up to the point where the engines take over: dialling a paired device
// ("KCT1", handshake, the receiver's Auth) and the two control-message steps both sides use for
// the rest of a transfer.
//
// Time limits, each on the shared clock and each a retryable failure when it passes:
//   connect (resolution included) 4 s      "Could not reach {device} at {address}: connection timed out"
//   writing "KCT1" 12 s                    "Transfer connection timed out while opening the receiver"
//   the whole handshake 12 s               "Transfer connection timed out during secure authentication"
//   each awaited control message 12 s      "Transfer connection timed out while waiting for the other device"
//     (renewed by KeepAlive and PreparationProgress, which are never returned)
//   each control message sent 12 s         "Transfer connection timed out while sending control data"
// Any failure or time-out drops what exists of the connection. The dialled address is recorded
// only once the receiver's Auth has accepted this device.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "records/paired_device.hpp"
#include "records/wire_transfer.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sessions/secure_session.hpp"

namespace roro::transfer {

inline constexpr std::chrono::seconds kTransferConnectLimit{4};
inline constexpr std::chrono::seconds kTransferStepLimit{12};
inline constexpr std::string_view kWaitTimedOut = "Transfer connection timed out while waiting for the other device";
inline constexpr std::string_view kSendTimedOut = "Transfer connection timed out while sending control data";

struct TransferConnection {
  sessions::SecureChannel channel;
  std::uint16_t protocol_version = 0;  // the receiver's, from its Auth
};

asio::awaitable<Result<TransferConnection>> open_transfer_connection(sessions::SessionState &state,
                                                                     const records::PairedDevice &device);

// The next control message other than KeepAlive and PreparationProgress. A PreflightBlocked
// message becomes the failure "Pre-transfer checks need attention: {message}", the prefix once
// and never the retryable marker, whatever the peer put in front of its text.
asio::awaitable<Result<records::TransferControl>> wait_for_peer_message(sessions::SecureChannel &channel, runtime::Clock &clock);
// What one received payload gives such a wait: none for a message that keeps it waiting.
std::optional<Result<records::TransferControl>> awaited_peer_message(const sessions::Bytes &payload);

asio::awaitable<Status> send_control_message(sessions::SecureChannel &channel, runtime::Clock &clock,
                                             const records::TransferControl &message);

// How long a closing side reads what the peer still sends before it closes anyway, in all and
// without a byte.
inline constexpr std::chrono::seconds kCloseDrainLimit{10};
inline constexpr std::chrono::seconds kCloseIdleLimit{3};
// Closes so that the last message sent is delivered: this side's writing ends, then what the peer
// still sends is read and dropped until it closes too (or a limit passes). Closing with unread data
// would reset the connection, and the peer could lose the last message to the reset.
asio::awaitable<void> close_after_delivery(sessions::SecureChannel &channel, runtime::Clock &clock);

}  // namespace roro::transfer
