// The log targets of this module: the schedule list and its channel, and the cancellation
// receipts.
#pragma once

#include <string_view>

namespace roro::scheduler {

inline constexpr std::string_view kLogTarget = "rorozavari_lib::scheduler";
inline constexpr std::string_view kCancellationsLogTarget = "rorozavari_lib::cancellations";

}  // namespace roro::scheduler
