// Approved receiving folders: `StoredDestination` as the state file keeps it (snake_case, with its
// path and creation time) and `ApprovedDestination` as the page and paired devices see it
// (camelCase, no path, no time).
//
// Both read and write through the forms of records/json.hpp in the key order declared below. A
// stored folder read without "enabled" is enabled; a shown row read without its booleans has them
// all false. Lists of rows are written with `compact_json` of the vector ("[]" when empty).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/json.hpp"

namespace roro::records {

struct StoredDestination {
  std::string id;
  std::string name;
  std::string path;
  bool enabled = true;
  std::vector<std::string> allowed_peer_ids;
  bool browse_enabled = false;
  std::int64_t created_at = 0;

  bool operator==(const StoredDestination&) const = default;
};

constexpr auto describe(tag<StoredDestination>) {
  using D = StoredDestination;
  return record<D>("StoredDestination",
      key("id", &D::id),
      key("name", &D::name),
      key("path", &D::path),
      key("enabled", &D::enabled, KeyRule::defaulted),
      key("allowed_peer_ids", &D::allowed_peer_ids, KeyRule::defaulted),
      key("browse_enabled", &D::browse_enabled, KeyRule::defaulted),
      key("created_at", &D::created_at));
}

// "id" is "default" only in the row of the default receive folder.
struct ApprovedDestination {
  std::string id;
  std::string name;
  bool enabled = false;
  bool is_default = false;
  bool browse_enabled = false;
  std::vector<std::string> allowed_peer_ids;

  bool operator==(const ApprovedDestination&) const = default;
};

constexpr auto describe(tag<ApprovedDestination>) {
  using D = ApprovedDestination;
  return record<D>("ApprovedDestination",
      key("id", &D::id),
      key("name", &D::name),
      key("enabled", &D::enabled, KeyRule::defaulted),
      key("isDefault", &D::is_default, KeyRule::defaulted),
      key("browseEnabled", &D::browse_enabled, KeyRule::defaulted),
      key("allowedPeerIds", &D::allowed_peer_ids, KeyRule::defaulted));
}

}  // namespace roro::records
