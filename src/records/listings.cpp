/*
 * Fills and orders a folder listing. A draft takes names until the limit, building each child's
 * path from the listing's own, and finish sorts what was kept and moves it out, which ends the
 * draft's use.
 */
#include "records/listings.hpp"

#include <algorithm>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace roro::records {
namespace {

// Root-locale full lower-casing, so the order does not depend on the user's language.
std::string lower_case(const std::string& name) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

// Lower-cases each name once, not at every comparison. The stable sort keeps names that become
// equal, such as "Docs" and "docs", in the order they were added.
void sort_by_lower_case_name(std::vector<DestinationFolderEntry>& entries) {
  std::vector<std::pair<std::string, DestinationFolderEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) keyed.emplace_back(lower_case(entry.name), std::move(entry));
  // std::string compares its bytes as unsigned char, which is the byte order wanted here.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  for (auto& [lowered, entry] : keyed) entries.push_back(std::move(entry));
}

}  // namespace

std::string child_relative_path(std::string_view parent, std::string_view name) {
  // Without this, children of the approved folder would get a leading "/".
  if (parent.empty()) return std::string(name);
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path.append(parent).append("/").append(name);
  return path;
}

FolderListingDraft::FolderListingDraft(std::string destination_id, std::string relative_path) {
  listing_.destination_id = std::move(destination_id);
  listing_.relative_path = std::move(relative_path);
}

bool FolderListingDraft::add(std::string name) {
  if (listing_.truncated) return false;
  // Exactly 500 subfolders are not a truncated listing; only the 501st call sets the flag.
  if (listing_.entries.size() == kListingLimit) {
    listing_.truncated = true;
    return false;
  }
  // The path must be built before name is moved from on the next line.
  std::string path = child_relative_path(listing_.relative_path, name);
  listing_.entries.push_back({std::move(name), std::move(path)});
  return true;
}

DestinationFolderListing FolderListingDraft::finish() && {
  sort_by_lower_case_name(listing_.entries);
  return std::move(listing_);
}

}  // namespace roro::records
