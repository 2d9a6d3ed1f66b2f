// Finding the source file that blocked a scheduled or queued row, so the file manager can show it.
//
// Promise: for a row whose detail carries "Windows-incompatible filename: {path}. Rename it", the
// answer is the source path of the first item of a fresh walk of the row's selection whose relative
// path is exactly {path}. When the detail names no such path, the walk fails or no item matches any
// more, the answer is the row's first selected path, and nothing for a row without paths. The
// state is read under its lock, which is released before the walk starts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/schedule.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/selection/manifest_item.hpp"

namespace roro::transfer {

// Walks a selection into its items, in walk order.
using SelectionWalk = std::function<Result<std::vector<ManifestItem>>(const std::vector<std::string> &paths)>;

// The row's own part of the search; reads no state.
std::optional<std::filesystem::path> locate_row_source_item(const records::ScheduledTransfer &row,
                                                            const SelectionWalk &walk);

// "State lock poisoned"; "That transfer no longer exists" for an unknown id.
Result<std::optional<std::filesystem::path>> locate_schedule_source_item(state::KestrelState &state,
                                                                         std::string_view schedule_id,
                                                                         const SelectionWalk &walk);

// The same, over a fresh source walk of the row's selection (blocking: run it on the pool).
Result<std::optional<std::filesystem::path>> locate_schedule_source_item(state::KestrelState &state,
                                                                         std::string_view schedule_id);

}  // namespace roro::transfer
