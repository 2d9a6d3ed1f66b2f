// The rewrites of a peer's refusal on the transfer channel; the prefixes themselves are the
// program's own (runtime/failure_marks.hpp).
#pragma once

#include <string>
#include <string_view>

#include "runtime/failure_marks.hpp"

namespace roro::transfer {

// The three rewrites of a peer's refusal: each drops a leading retryable mark and then a leading
// attention prefix, and puts its own prefix in front of the rest.
std::string mark_recipient_declined(std::string_view text);
std::string remote_rejection_message(std::string_view text);
std::string preflight_attention_message(std::string_view text);

}  // namespace roro::transfer
