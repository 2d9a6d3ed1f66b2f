// A paired device's request to have a folder approved for it. The shared state keeps the pending
// ones in memory, keyed by request id; the approved-destination rules decide what they may become.
#pragma once

#include <cstdint>
#include <string>

namespace roro::records {

struct DestinationApprovalRequest {
  std::string peer_id;
  std::string peer_name;         // the device's name when it asked
  std::int64_t expires_at = 0;   // Unix seconds

  bool operator==(const DestinationApprovalRequest &) const = default;
};

}  // namespace roro::records
