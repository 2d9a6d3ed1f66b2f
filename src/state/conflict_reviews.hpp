// The same-name reviews a receive holds open while the receiving user decides what happens to an
// incoming file whose name is taken: register, list, answer and remove, over the shared state's
// one store. Reading the two copies is the transfer engine's (transfer/receive/file_review.hpp).
//
// Promises:
// - every operation holds the store's lock only for map work; a poisoned lock answers "Conflict
//   lock poisoned", except remove_file_conflict, which then changes nothing and says nothing;
// - a review is registered with its decision sender, answered once (the sender is taken under
//   the lock and the value sent while it is held, so a second answer is impossible), and removed
//   by the receive; registering under an id already stored drops the older review, which closes
//   its waiter's channel without a value;
// - list_file_conflicts answers the reviews still waiting for an answer, in no promised order: an answered review
//   is no longer listed, though its copies can be compared until the receive removes it;
// - the choice is judged before the store is touched: exactly "keep-both", "replace" or
//   "keep-existing", else "Choose Keep both, Replace, or Keep existing".
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/checkpoint_records.hpp"
#include "records/reports.hpp"
#include "runtime/result.hpp"
#include "runtime/sync.hpp"
#include "state/neighbours.hpp"

namespace roro::state {

inline constexpr std::string_view kChooseReviewAnswer = "Choose Keep both, Replace, or Keep existing";
inline constexpr std::string_view kReviewNotWaiting = "This file review is no longer waiting for a decision";
inline constexpr std::string_view kReviewDisconnected =
    "This transfer disconnected. Your files are unchanged; review again after reconnecting.";
inline constexpr std::string_view kReviewGone = "This file review is no longer available";

Result<ConflictChoice> parse_conflict_choice(std::string_view text);
std::string_view conflict_choice_text(ConflictChoice choice);

Result<runtime::OneShotReceiver<ConflictChoice>> register_file_conflict(FileConflictStore &store,
                                                                        records::FileConflict row,
                                                                        std::filesystem::path incoming_path,
                                                                        std::filesystem::path existing_path);
Result<std::vector<records::FileConflict>> list_file_conflicts(const FileConflictStore &store);
// The error texts above, or ok once the waiting receive has the answer.
Status answer_file_conflict(FileConflictStore &store, std::string_view id, std::string_view choice);
void remove_file_conflict(FileConflictStore &store, std::string_view id);

// Both copies of a stored review, answered or not ("This file review is no longer available").
struct ConflictCopies {
  std::filesystem::path incoming;
  std::filesystem::path existing;
};
Result<ConflictCopies> conflict_copy_paths(const FileConflictStore &store, std::string_view id);

// The paths of the entries staged for review at Finish (needs_review set, completed clear), in
// ascending byte order of the path text.
std::vector<std::string> collect_staged_entries(
    const std::map<std::string, records::ReceiveCheckpointEntry> &entries);

}  // namespace roro::state
