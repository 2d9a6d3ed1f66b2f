/*
 * Maps a connection's first four bytes to a service and runs that service, in most channels under
 * a time limit. The serve_ methods wrap a service in its limit, or in pairing admission, and store
 * it by magic; dispatch_incoming_connection reads the magic, looks it up with find and moves the
 * stream and peer into the match. Running calls keep references into the table, so the table, its
 * clock and the admission object must outlive them.
 */
#include "network/dispatcher.hpp"

#include <algorithm>
#include <array>

#include "runtime/time.hpp"
#include "sessions/frames.hpp"

namespace roro::network {
namespace {

using sessions::ByteStream;
using sessions::PeerEndpoint;

// The coroutine keeps `serve`, the clock and the timeout text by reference or view, so the caller
// must keep them alive until it ends. An empty outcome means the limit passed; otherwise the
// service's own status, success or failure, is returned unchanged.
asio::awaitable<Status> run_within_limit(runtime::Clock &clock, std::chrono::seconds limit, std::string_view timeout_text,
                                         const ChannelService &serve, std::unique_ptr<ByteStream> stream,
                                         PeerEndpoint peer) {
  auto outcome = co_await runtime::with_timeout(clock, serve(std::move(stream), std::move(peer)), limit);
  if (!outcome) co_return fail(std::string(timeout_text));
  co_return std::move(*outcome);
}

// The table keeps the service, so the running call may refer to it.
ChannelService within_limit(runtime::Clock &clock, std::chrono::seconds limit, std::string_view timeout_text,
                            ChannelService serve) {
  // The nested call gets a reference to the `serve` held inside this closure, not a copy, so the
  // closure must stay in place while a connection runs.
  return [&clock, limit, timeout_text, serve = std::move(serve)](std::unique_ptr<ByteStream> stream, PeerEndpoint peer) {
    return run_within_limit(clock, limit, timeout_text, serve, std::move(stream), std::move(peer));
  };
}

// Checks run from cheap to counted: with no open code, or an expired one, the attempt is refused
// before admit_pairing_attempt is asked, so it does not count against the address.
asio::awaitable<Status> admit_and_pair(runtime::Clock &clock, PairingAdmission &admission, const ChannelService &serve,
                                       std::unique_ptr<ByteStream> stream, PeerEndpoint peer) {
  auto expiry = admission.open_code_expiry();
  if (!expiry) co_return std::move(expiry).take_error();
  // The expiry second itself is already too late: with expiry 1000, time 999 passes and time 1000
  // is refused.
  if (!*expiry || admission.unix_now() >= **expiry) co_return fail(std::string(kNoPairingCode));
  auto admitted = admission.admit_pairing_attempt(peer.ip);
  if (!admitted) co_return std::move(admitted).take_error();
  if (!*admitted) co_return fail(std::string(kNoPairingCode));
  // The clock of kPairingLimit starts here, after admission. `peer` is moved from in this call, so
  // peer.ip has to be read before it.
  co_return co_await run_within_limit(clock, kPairingLimit, "Pairing timed out", serve, std::move(stream),
                                      std::move(peer));
}

}  // namespace

// ---- the table ----------------------------------------------------------------------------------

void ChannelTable::add(std::string_view magic, ChannelService service) {
  // A second registration for a magic replaces the first and destroys its closure, which running
  // calls may still refer to; fill the table before dispatching.
  services_.insert_or_assign(std::string(magic), std::move(service));
}

void ChannelTable::serve_transfers(ChannelService serve) { add(sessions::kTransferMagic, std::move(serve)); }

void ChannelTable::serve_schedules(ChannelService serve) {
  add(sessions::kScheduleMagic, within_limit(clock_, kScheduleLimit, "Schedule connection timed out", std::move(serve)));
}

void ChannelTable::serve_destinations(ChannelService serve) {
  add(sessions::kDestinationMagic,
      within_limit(clock_, kDestinationLimit, "Destination request timed out", std::move(serve)));
}

void ChannelTable::serve_pairing(PairingAdmission &admission, ChannelService serve) {
  // `this` is captured for the clock, so the entry stays tied to this table object, even in a copy
  // of the table.
  add(sessions::kPairingMagic, [this, &admission, serve = std::move(serve)](std::unique_ptr<ByteStream> stream,
                                                                            PeerEndpoint peer) {
    return admit_and_pair(clock_, admission, serve, std::move(stream), std::move(peer));
  });
}

// The pointer stays valid while its entry is neither removed nor replaced; adding other magics
// does not move map nodes.
const ChannelService *ChannelTable::find(std::string_view magic) const {
  auto found = services_.find(magic);
  return found == services_.end() ? nullptr : &found->second;
}

// ---- dispatching --------------------------------------------------------------------------------

asio::awaitable<Status> dispatch_incoming_connection(std::unique_ptr<ByteStream> stream, PeerEndpoint peer,
                                                     const ChannelTable &table) {
  std::array<std::uint8_t, 4> magic{};
  auto header = co_await runtime::with_timeout(table.clock(), sessions::read_exact(*stream, magic, "unexpected end of file"),
                                               kHeaderLimit);
  // Two layers of failure: the outer result is empty when the time limit passed, the inner one
  // holds the read's own error, such as a peer that closes after two bytes.
  if (!header) co_return fail("Connection header timed out");
  if (!*header) co_return std::move(*header).take_error();
  // The four bytes have no terminating zero, so the view needs its explicit size.
  const auto *service = table.find(std::string_view(reinterpret_cast<const char *>(magic.data()), magic.size()));
  if (service == nullptr) co_return fail(std::string(kUnsupportedProtocol));
  co_return co_await (*service)(std::move(stream), std::move(peer));
}

}  // namespace roro::network
