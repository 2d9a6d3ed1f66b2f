// Reading the two copies of a same-name review for the page, and the receive's wait for the
// receiving user's answer.
//
// Promises:
// - preview_conflict_copy first passes check_destination_file (its refusal comes back unchanged),
//   then opens the copy without following a final link: a link there answers "Linked files cannot
//   be compared", anything but a regular file "Only regular files can be compared", an open or
//   read failure the system's sentence. It reads at most 65,537 bytes and closes the file on every
//   path; more than 65,536 bytes, a zero byte or bytes that are not UTF-8 give no text (null),
//   otherwise the bytes are the text ("" for an empty file);
// - compare_conflict_copies copies both paths out of the store under its lock, then reads the
//   incoming copy and only when that succeeded the existing one; a review that is not stored
//   answers "This file review is no longer available". It blocks: run it on the blocking pool;
// - wait_for_conflict_decision ends with whichever comes first, the answer (none when the review
//   was dropped unanswered) or the interval's next tick; when both are ready, either may win.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/result.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "state/neighbours.hpp"

namespace roro::transfer {

inline constexpr std::size_t kConflictPreviewLimit = 65536;

using ConflictPreview = std::optional<std::string>;

Result<ConflictPreview> preview_conflict_copy(const std::filesystem::path &path);

// [incoming preview, existing preview].
Result<std::pair<ConflictPreview, ConflictPreview>> compare_conflict_copies(const state::FileConflictStore &store,
                                                                            std::string_view id);

struct ReviewTick {};
struct ReviewClosed {};
using ReviewWait = std::variant<state::ConflictChoice, ReviewClosed, ReviewTick>;

asio::awaitable<ReviewWait> wait_for_conflict_decision(runtime::OneShotReceiver<state::ConflictChoice> &decision,
                                                       runtime::Interval &interval);

}  // namespace roro::transfer
