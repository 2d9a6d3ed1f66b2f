// The pairing channel ("KCP2"): the one connection on which two devices that do not trust each
// other yet learn each other's static keys.
//
// After the magic: a Noise XX handshake in which nobody compares keys with stored ones; message 2
// carries the responder's greeting, message 3 the initiator's pairing claim (code and greeting);
// then one encrypted answer. When the responder accepts the code, both sides derive the same
// verification code from the handshake hash and hold a pending pairing for the other device until
// their own user confirms it. Nothing is stored as paired here.
//
// Promises:
// - the responder consumes the open code with the check that accepts it, under one lock, so one
//   code pairs at most one claim; a refused claim leaves the code open;
// - the responder is let in by the dispatcher only while a code is open and the remote address is
//   within its attempt limit, and is given 10 seconds; the initiator gives up after 15;
// - an address whose attempts are used up retires the open code: the page hears
//   "pairing-confirmation-required" with no pending id and the message "Create a fresh pairing
//   code to accept pairing attempts", and the initiator, whose connection ends unanswered, fails
//   with that same sentence (so does every initiator while no code is open);
// - no pairing lock is held across a network wait.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "network/dispatcher.hpp"
#include "network/pairing.hpp"
#include "records/device_results.hpp"
#include "runtime/result.hpp"
#include "sessions/stream.hpp"

namespace roro::network {

inline constexpr std::string_view kInitiatorTimedOut = "Pairing timed out; check the other app and try again";
inline constexpr std::string_view kNoIdentityKey = "The remote device did not provide an identity key";
inline constexpr std::string_view kNoResponse = "The other device did not respond in time";
inline constexpr std::string_view kCodeAccepted = "Pairing code accepted; compare the verification code on both devices";
inline constexpr std::string_view kCodeRefused = "That pairing code is invalid or expired";
inline constexpr std::string_view kCompareCodes =
    "Compare the verification code on both devices before trusting this device";

// What the dispatcher asks before it lets a pairing connection in: the open code and the
// attempt limit of the remote address.
class OpenCodeAdmission final : public PairingAdmission {
 public:
  explicit OpenCodeAdmission(PairingContext context);
  Result<std::optional<std::int64_t>> open_code_expiry() override;
  std::int64_t unix_now() override;
  Result<bool> admit_pairing_attempt(std::string_view ip) override;

 private:
  PairingContext context_;
};

// The responder as the dispatcher's pairing service:
//   table.serve_pairing(admission, pairing_responder(context));
ChannelService pairing_responder(PairingContext context);

// The responder on an admitted connection. Success means an answer was sent, accepting or not.
asio::awaitable<Status> serve_pairing_request(sessions::ByteStream &stream, const sessions::PeerEndpoint &peer,
                                              PairingContext context);

// The initiator: dials `address` ("host:port") and claims `code` exactly as typed.
asio::awaitable<Result<records::PairingOutcome>> run_pairing_initiator(std::string address, std::string code,
                                                                       PairingContext context);
// The initiator within 15 seconds.
asio::awaitable<Result<records::PairingOutcome>> run_pairing_exchange(std::string address, std::string code,
                                                                      PairingContext context);

// What the pairing command runs: requires a sharing session, runs the exchange inside the sharing
// guard and removes the retryable or declined marker from a failure before the user sees it.
asio::awaitable<Result<records::PairingOutcome>> pair_with_device(std::string address, std::string code,
                                                                  PairingContext context);

}  // namespace roro::network
