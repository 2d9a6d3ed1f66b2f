/*
 * Collects the sender's renames message by message: the intake judges each one and tells when the
 * list is complete, and the first error from it or the channel ends the read without a partial
 * list.
 */
#include "transfer/receive/rename_details.hpp"

#include <utility>

#include "transfer/protocol/list_intake.hpp"
#include "transfer/protocol/transfer_connection.hpp"

namespace roro::transfer {

asio::awaitable<Result<std::vector<records::DestinationRename>>> read_rename_details(
    sessions::SecureChannel &channel, runtime::Clock &clock, std::uint64_t announced_count) {
  auto intake = RenameIntake::open(announced_count);
  if (!intake) co_return fail(intake.error());
  while (true) {
    auto message = co_await wait_for_peer_message(channel, clock);
    if (!message) co_return fail(message.error());
    auto done = intake->take(std::move(*message));
    if (!done) co_return fail(done.error());
    if (*done) co_return std::move(*intake).take_list();
  }
}

}  // namespace roro::transfer
