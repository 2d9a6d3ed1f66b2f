// Reading the sender's destination-safe renames from the transfer channel, within the limits of list_intake.hpp: at
// most 1,000,000 announced, 256 per batch, 64 MiB of text, never more than announced, exactly the announced count at
// the batch marked done. The count is refused before anything is read; keep-alives between batches are skipped; the
// sender's Cancel gives "Transfer cancelled by sender", any other message "Expected destination-safe rename
// details".
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "records/peer_records.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sessions/secure_session.hpp"

namespace roro::transfer {

asio::awaitable<Result<std::vector<records::DestinationRename>>> read_rename_details(
    sessions::SecureChannel &channel, runtime::Clock &clock, std::uint64_t announced_count);

}  // namespace roro::transfer
