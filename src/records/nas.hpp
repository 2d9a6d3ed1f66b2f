// NAS folders: the saved folder (`MountedNas`, kept in the state file and copied into NAS
// schedules) and what the page is shown about saved folders and NAS receivers (`NasStatus`,
// `NasConnections`, written only).
//
// `MountedNas` reads and writes through the forms of records/json.hpp with its four keys all
// required; an optional `MountedNas` reads null as none. `NasConnections` is meant for
// `json_value`, whose objects hold their keys in byte order.
#pragma once

#include <string>
#include <vector>

#include "records/json.hpp"

namespace roro::records {

// A saved NAS folder: its canonical path and the identity of the folder found there when saved.
struct MountedNas {
  std::string id;
  std::string name;
  std::string path;
  std::string identity;

  bool operator==(const MountedNas&) const = default;
};

constexpr auto describe(tag<MountedNas>) {
  return record<MountedNas>("MountedNas",
      key("id", &MountedNas::id),
      key("name", &MountedNas::name),
      key("path", &MountedNas::path),
      key("identity", &MountedNas::identity));
}

// A saved NAS folder with the result of checking it now.
struct NasStatus {
  std::string id;
  std::string name;
  std::string path;
  bool available = false;
  std::string detail;

  bool operator==(const NasStatus&) const = default;
};

constexpr auto describe(tag<NasStatus>) {
  return record<NasStatus>("NasStatus",
      key("id", &NasStatus::id),
      key("name", &NasStatus::name),
      key("path", &NasStatus::path),
      key("available", &NasStatus::available),
      key("detail", &NasStatus::detail));
}

// The saved NAS folders, each checked now, and the ids of the devices marked as NAS receivers.
struct NasConnections {
  std::vector<NasStatus> mounted_folders;
  std::vector<std::string> receiver_ids;

  bool operator==(const NasConnections&) const = default;
};

constexpr auto describe(tag<NasConnections>) {
  return record<NasConnections>("NasConnections",
      key("mountedFolders", &NasConnections::mounted_folders),
      key("receiverIds", &NasConnections::receiver_ids));
}

}  // namespace roro::records
