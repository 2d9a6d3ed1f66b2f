// Listings of the subfolders of one folder inside an approved destination, as the page and a
// browsing paired device receive them, and the rule that fills one: at most 500 subfolders, cut in
// the order the file system gives them, then sorted by lower-cased name.
//
// Both records read and write through the forms of records/json.hpp in the key order declared
// below. Readers take the lists as sent: they enforce neither the limit nor the order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.hpp"

namespace roro::records {

struct DestinationFolderEntry {
  std::string name;
  std::string relative_path;  // the listing's relative path, "/" and the name

  bool operator==(const DestinationFolderEntry&) const = default;
};

constexpr auto describe(tag<DestinationFolderEntry>) {
  return record<DestinationFolderEntry>("DestinationFolderEntry",
      key("name", &DestinationFolderEntry::name),
      key("relativePath", &DestinationFolderEntry::relative_path));
}

struct DestinationFolderListing {
  std::string destination_id;
  std::string relative_path;  // empty for the approved folder itself
  std::vector<DestinationFolderEntry> entries;
  bool truncated = false;

  bool operator==(const DestinationFolderListing&) const = default;
};

constexpr auto describe(tag<DestinationFolderListing>) {
  using L = DestinationFolderListing;
  return record<L>("DestinationFolderListing",
      key("destinationId", &L::destination_id),
      key("relativePath", &L::relative_path),
      key("entries", &L::entries),
      key("truncated", &L::truncated, KeyRule::defaulted));
}

// The most subfolders one listing holds.
inline constexpr std::size_t kListingLimit = 500;

// The relative path of the child `name` of the folder at `parent` ("" for the approved folder).
std::string child_relative_path(std::string_view parent, std::string_view name);

// A listing being filled with the qualifying subfolders of one folder, in the order the file
// system returns them. The caller decides what qualifies and stops reading once `add` refuses.
class FolderListingDraft {
 public:
  FolderListingDraft(std::string destination_id, std::string relative_path);

  // Takes one qualifying subfolder. Once the listing holds the limit, a further subfolder marks it
  // truncated instead and the answer is false: nothing more is taken.
  bool add(std::string name);

  // The finished listing, its entries sorted stably by name compared after Unicode lower-casing
  // (byte by byte on the lower-cased UTF-8, a prefix first). The cut was made before the sort.
  DestinationFolderListing finish() &&;

 private:
  DestinationFolderListing listing_;
};

}  // namespace roro::records
