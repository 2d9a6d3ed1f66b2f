// Reuse counts and destination-safe renames, which several records share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"

namespace roro::records {

// Files and bytes that were already at the destination and were reused instead of sent again.
struct ReuseStats {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;

  bool operator==(const ReuseStats&) const = default;
};

constexpr auto describe(tag<ReuseStats>) {
  return record<ReuseStats>("ReuseStats",
      key("bytes", &ReuseStats::bytes),
      key("files", &ReuseStats::files));
}

// One entry saved under another relative path than the sender's selection gave it.
struct DestinationRename {
  std::string source;
  std::string destination;

  bool operator==(const DestinationRename&) const = default;
};

constexpr auto describe(tag<DestinationRename>) {
  return record<DestinationRename>("DestinationRename",
      key("source", &DestinationRename::source),
      key("destination", &DestinationRename::destination));
}

}  // namespace roro::records
