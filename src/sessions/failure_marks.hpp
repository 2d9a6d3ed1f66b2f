// The prefixes that classify how a transfer attempt ended. The schedule runner and the engines
// read them; the page never sees them parsed.
//   retryable: try again later, progress kept
//   recipient declined: the receiving user said no
//   attention: the job is blocked until the user acts
#pragma once

#include <string>
#include <string_view>

namespace roro::sessions {

inline constexpr std::string_view kRetryableMark = "__DIRIRODEVUVORO_RETRYABLE__:";
inline constexpr std::string_view kRecipientDeclinedMark = "__DIRIRODEVUVORO_RECIPIENT_DECLINED__:";
inline constexpr std::string_view kAttentionPrefix = "Pre-transfer checks need attention: ";

std::string retryable_error(std::string_view sentence);

// "Pre-transfer checks need attention: " and the sentence.
std::string needs_attention(std::string_view sentence);

// The three rewrites of a peer's refusal: each drops a leading retryable mark and then a leading
// attention prefix, and puts its own prefix in front of the rest.
std::string mark_recipient_declined(std::string_view text);
std::string remote_rejection_message(std::string_view text);
std::string preflight_attention_message(std::string_view text);

}  // namespace roro::sessions
