// The failure prefixes as the secure channel's users name them; the prefixes themselves are the
// program's own (runtime/failure_marks.hpp).
#pragma once

#include "runtime/failure_marks.hpp"

namespace roro::sessions {

using roro::kAttentionPrefix;
using roro::kRecipientDeclinedMark;
using roro::kRetryableMark;
using roro::needs_attention;
using roro::retryable_error;

}  // namespace roro::sessions
