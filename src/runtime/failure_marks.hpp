// The prefixes that classify why an operation failed, carried at the start of its sentence. The
// schedule runner and the engines read them; the page never sees them parsed.
//   retryable: try again later, progress kept
//   recipient declined: the receiving user said no
//   attention: the job is blocked until the user acts
#pragma once

#include <string>
#include <string_view>

namespace roro {

inline constexpr std::string_view kRetryableMark = "__DIRIRODEVUVORO_RETRYABLE__:";
inline constexpr std::string_view kRecipientDeclinedMark = "__DIRIRODEVUVORO_RECIPIENT_DECLINED__:";
inline constexpr std::string_view kAttentionPrefix = "Pre-transfer checks need attention: ";

inline std::string retryable_error(std::string_view sentence) {
  return std::string(kRetryableMark).append(sentence);
}

// "Pre-transfer checks need attention: " and the sentence.
inline std::string needs_attention(std::string_view sentence) {
  return std::string(kAttentionPrefix).append(sentence);
}

}  // namespace roro
