/*
 * Copies a row out of the persisted state, then walks its paths again to find the item its detail
 * text quotes by relative path. A miss on the way, be it no quoted name, a failed walk or no
 * match, falls through to the row's first path, so an error comes only from the state read or an
 * unknown id.
 */
#include "transfer/selection/schedule_source.hpp"

#include "state/queries.hpp"
#include "transfer/selection/source_scan.hpp"

namespace roro::transfer {
namespace {

// The relative path quoted by the name check's refusal, as it stands in a row's detail.
std::optional<std::string_view> incompatible_name_in(std::string_view detail) {
  static constexpr std::string_view kOpening = "Windows-incompatible filename: ";
  static constexpr std::string_view kClosing = ". Rename it";
  std::size_t start = detail.find(kOpening);
  if (start == std::string_view::npos) return std::nullopt;
  start += kOpening.size();
  std::size_t end = detail.find(kClosing, start);
  if (end == std::string_view::npos) return std::nullopt;
  // A view into `detail`, valid only as long as that text. With "Windows-incompatible filename:
  // a/b?.txt. Rename it", start is 31 and end 39, which gives "a/b?.txt".
  return detail.substr(start, end - start);
}

}  // namespace

std::optional<std::filesystem::path> locate_row_source_item(const records::ScheduledTransfer &row,
                                                            const SelectionWalk &walk) {
  if (auto name = incompatible_name_in(row.detail)) {
    if (auto items = walk(row.paths)) {
      for (const auto &item : *items) {
        if (item.relative_path == *name) return item.source_path;
      }
    }
  }
  if (row.paths.empty()) return std::nullopt;
  return std::filesystem::path(row.paths.front());
}

Result<std::optional<std::filesystem::path>> locate_schedule_source_item(state::KestrelState &state,
                                                                         std::string_view schedule_id,
                                                                         const SelectionWalk &walk) {
  records::ScheduledTransfer row;
  {
    auto persisted = state.persisted.read();
    if (!persisted) return fail(persisted.error());
    const auto *found = state::find_schedule((*persisted)->schedules, schedule_id);
    if (found == nullptr) return fail("That transfer no longer exists");
    // Copied whole because `found` points into the guarded state, and the read guard ends with
    // this block.
    row = *found;
  }
  return locate_row_source_item(row, walk);
}

Result<std::optional<std::filesystem::path>> locate_schedule_source_item(state::KestrelState &state,
                                                                         std::string_view schedule_id) {
  // Walks without scan controls, so no cancel flag can end it early; only the items are kept, as
  // matching needs nothing else.
  SelectionWalk source_walk = [](const std::vector<std::string> &paths) -> Result<std::vector<ManifestItem>> {
    auto walked = walk_source_selection(paths);
    if (!walked) return fail(walked.error());
    return std::move(walked->items);
  };
  return locate_schedule_source_item(state, schedule_id, source_walk);
}

}  // namespace roro::transfer
