// The authenticated, encrypted session between two paired devices: one Noise XX handshake with
// pinned static keys, run after the channel magic on the frames of sessions/frames.hpp.
//
// Promises:
// - the dialling side (initiator) compares the responder's static key with the key pinned for
//   the device it dialled before it writes message 3, so a device without that key never learns
//   this device's key or greeting;
// - the accepting side (responder) accepts only an enabled paired device whose id is the one in
//   the initiator's greeting and whose pinned key is the initiator's static key, else it refuses
//   with "Untrusted transfer attempt from {ip}"; it then records "{ip}:{listen_port}" as the
//   device's address;
// - neither end has a time limit: callers put their own around the whole call;
// - every failure is one text; the caller closes the connection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "records/paired_device.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sessions/noise.hpp"
#include "sessions/stream.hpp"

namespace roro::sessions {

// This device as it presents itself to paired devices.
struct DeviceIdentity {
  std::string device_id;
  std::string display_name;
  std::string os;
  platform::SecretKey private_key;
  platform::PublicKey public_key{};
};

// What sessions need of the shared state. Each call takes and releases its own lock and never
// waits; the shared state implements it.
class SessionState {
 public:
  virtual ~SessionState() = default;
  // A copy of this device's identity, or the text of its problem.
  virtual Result<DeviceIdentity> require_device_identity() = 0;
  // The current sharing session's listen port (none while sharing is off), or
  // "Listen port lock poisoned".
  virtual Result<std::optional<std::uint16_t>> listen_port() = 0;
  // Under the shared State lock: a copy of the first paired device that is enabled, has this id
  // and has exactly this pinned key text; "State lock poisoned".
  virtual Result<std::optional<records::PairedDevice>> find_enabled_device(std::string_view device_id,
                                                                           std::string_view public_key) = 0;
  // The address to dial for a paired device and the record of an address that worked (the
  // rules are network/peer_address.hpp's).
  virtual std::string resolve_peer_address(const records::PairedDevice &device) = 0;
  virtual Status record_peer_address(std::string_view device_id, std::string_view address) = 0;
  virtual runtime::Clock &clock() = 0;
};

// A connected stream with the transport state of its finished handshake. Owned by the one task
// that serves the connection; dropping it closes the connection.
class SecureChannel {
 public:
  SecureChannel(std::unique_ptr<ByteStream> stream, NoiseTransport transport)
      : stream_(std::move(stream)), transport_(std::move(transport)) {}

  asio::awaitable<Status> send(ByteView plaintext);
  asio::awaitable<Result<Bytes>> receive();
  ByteStream &stream() { return *stream_; }
  NoiseTransport &transport() { return transport_; }

 private:
  std::unique_ptr<ByteStream> stream_;
  NoiseTransport transport_;
};

inline constexpr std::string_view kRemoteIdentityMissing = "Remote identity missing";
inline constexpr std::string_view kIdentityNoLongerMatches =
    "The other device's identity no longer matches the paired device. Pair it again before transferring.";

// Initiator. The stream is connected and its channel magic written; `device` is the paired
// device being dialled (only its pinned key is used).
asio::awaitable<Result<NoiseTransport>> open_paired_session(ByteStream &stream, SessionState &state,
                                                            const records::PairedDevice &device);

struct AcceptedSession {
  NoiseTransport transport;
  records::PairedDevice device;  // a copy of the matched paired device
};

// Responder. The channel magic has been read; `peer` is the accepted connection's far end.
asio::awaitable<Result<AcceptedSession>> accept_paired_session(ByteStream &stream, const PeerEndpoint &peer,
                                                               SessionState &state);

// The device found, or "Untrusted transfer attempt from {ip}" (the address without its port).
Result<records::PairedDevice> untrusted_attempt_message(std::optional<records::PairedDevice> found,
                                                        const PeerEndpoint &peer);

// The padded standard Base64 text under which a static key is pinned.
std::string pinned_key_text(const platform::PublicKey &key);

}  // namespace roro::sessions
