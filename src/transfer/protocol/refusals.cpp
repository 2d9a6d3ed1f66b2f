/*
 * Rewrites a peer's refusal by stripping known prefixes from its front and joining one local
 * prefix to what remains, so the peer's own marks do not stack up behind it.
 */
#include "transfer/protocol/refusals.hpp"

namespace roro::transfer {
namespace {

std::string_view without_marks(std::string_view text) {
  // The retryable mark is tried first because it stands outside the attention prefix when both are
  // present.
  if (text.starts_with(kRetryableMark)) text.remove_prefix(kRetryableMark.size());
  if (text.starts_with(kAttentionPrefix)) text.remove_prefix(kAttentionPrefix.size());
  return text;
}

std::string joined(std::string_view prefix, std::string_view rest) {
  std::string out;
  out.reserve(prefix.size() + rest.size());
  out.append(prefix).append(rest);
  return out;
}

}  // namespace

std::string mark_recipient_declined(std::string_view text) {
  return joined(kRecipientDeclinedMark, without_marks(text));
}

std::string remote_rejection_message(std::string_view text) {
  return joined("Remote device rejected the transfer: ", without_marks(text));
}

std::string preflight_attention_message(std::string_view text) {
  return joined(kAttentionPrefix, without_marks(text));
}

}  // namespace roro::transfer
