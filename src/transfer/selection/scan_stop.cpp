/*
 * Turns the raised flags of a scan's controls into the text the scan ends with, or nothing while
 * it may go on.
 */
#include "transfer/selection/scan_stop.hpp"

#include "transfer/failure_texts.hpp"

namespace roro::transfer {
namespace {

// A flag that was never supplied counts as not raised.
bool flag_up(const std::shared_ptr<const std::atomic<bool>> &flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

}  // namespace

std::optional<std::string> scan_stop_text(const ScanControls *controls) {
  if (controls == nullptr) return std::nullopt;
  if (flag_up(controls->connection_revoked)) return retryable_error(kConnectionDisabledText);
  if (flag_up(controls->cancelled) || flag_up(controls->stop)) return std::string(kTransferCancelled);
  return std::nullopt;
}

}  // namespace roro::transfer
