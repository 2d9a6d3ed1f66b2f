// The prefix that marks a failure as worth retrying later with its progress kept. The schedule
// runner classifies failures by it; the user never sees it parsed.
#pragma once

#include <string>
#include <string_view>

namespace roro::sessions {

inline constexpr std::string_view kRetryableMarker = "__DIRIRODEVUVORO_RETRYABLE__:";

inline std::string retryable_error(std::string_view text) {
  std::string out(kRetryableMarker);
  out += text;
  return out;
}

}  // namespace roro::sessions
