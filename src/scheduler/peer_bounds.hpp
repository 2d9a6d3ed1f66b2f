// What one paired device can make this device keep in its Incoming rows, bounded far above any
// honest use so that a device cannot grow the state file without end.
//
// Promises:
// - a schedule notice or a transfer offer whose source name, destination id or destination path is
//   longer than kPeerTextLimit bytes is refused with kPeerTextTooLong and changes nothing. A
//   source name is a file or folder name with at most a short count added, an id is a UUID and a
//   path is at most the system's 4,096-byte path limit;
// - the rows themselves are bounded where they are pruned (state/operations.hpp: 64 unfinished
//   Incoming rows per device, 500 finished rows); each receive checkpoint belongs to one row, and
//   the start-up sweep removes those whose row ended or was pruned away.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace roro::scheduler {

inline constexpr std::size_t kPeerTextLimit = 4'096;
inline constexpr std::string_view kPeerTextTooLong =
    "The sending device sent a name or folder longer than this device accepts";

bool peer_texts_too_long(std::string_view source_name, const std::optional<std::string> &destination_id,
                         const std::optional<std::string> &destination_path);

}  // namespace roro::scheduler
