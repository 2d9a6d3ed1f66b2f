// The look a scan takes at its controls in the middle of listing and probing a folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "transfer/selection/source_scan.hpp"

namespace roro::transfer {

// The text the scan stops with when its controls ask it to, in their order: a revoked connection
// gives the retryable connection text, a cancel or stop "Transfer cancelled"; none otherwise or
// without controls. Counts nothing.
std::optional<std::string> scan_stop_text(const ScanControls *controls);

// How many listed names a folder's listing reads between two looks at the controls.
inline constexpr std::size_t kListedBetweenLooks = 64;

}  // namespace roro::transfer
