/*
 * Holds file conflicts that wait for a decision and passes each answer to whoever registered the
 * conflict. register_file_conflict stores a review under its row's id and returns the receiving
 * end of a one-shot channel; answer_file_conflict takes the sending end out of the review and uses
 * it once. An answered review stays listed until remove_file_conflict erases it. The store is
 * reached only through with_read and with_write.
 */
#include "state/conflict_reviews.hpp"

#include <utility>

#include "state/queries.hpp"

namespace roro::state {

// Matches exactly, case included. These texts mirror conflict_choice_text, so the two must change
// together.
Result<ConflictChoice> parse_conflict_choice(std::string_view text) {
  if (text == "keep-both") return ConflictChoice::keep_both;
  if (text == "replace") return ConflictChoice::replace;
  if (text == "keep-existing") return ConflictChoice::keep_existing;
  return fail(std::string(kChooseReviewAnswer));
}

std::string_view conflict_choice_text(ConflictChoice choice) {
  switch (choice) {
    case ConflictChoice::keep_both: return "keep-both";
    case ConflictChoice::replace: return "replace";
    case ConflictChoice::keep_existing: return "keep-existing";
  }
  // Reached only by a value outside the enum; the switch covers the named choices.
  return "keep-both";
}

Result<runtime::OneShotReceiver<ConflictChoice>> register_file_conflict(FileConflictStore &store,
                                                                        records::FileConflict row,
                                                                        std::filesystem::path incoming_path,
                                                                        std::filesystem::path existing_path) {
  auto [sender, receiver] = runtime::make_oneshot<ConflictChoice>();
  PendingConflictReview review{std::move(sender), std::move(row), std::move(incoming_path),
                               std::move(existing_path)};
  // The replaced review is dropped after the lock is released, which closes its channel.
  std::optional<PendingConflictReview> replaced;
  auto stored = store.with_write([&](ConflictReviewStore &reviews) {
    // Copied first, because `review` is moved from below and the key has to outlive that move.
    std::string id = review.row.id;
    auto found = reviews.find(id);
    if (found != reviews.end()) {
      replaced.emplace(std::move(found->second));
      found->second = std::move(review);
    } else {
      reviews.emplace(std::move(id), std::move(review));
    }
  });
  if (!stored) return std::move(stored).take_error();
  return std::move(receiver);
}

Result<std::vector<records::FileConflict>> list_file_conflicts(const FileConflictStore &store) {
  return store.with_read([](const ConflictReviewStore &reviews) { return conflict_review_rows(reviews); });
}

Status answer_file_conflict(FileConflictStore &store, std::string_view id, std::string_view choice) {
  // Parsed before the store is touched, so an unknown choice leaves the review still waiting for a
  // valid one.
  auto parsed = parse_conflict_choice(choice);
  if (!parsed) return std::move(parsed).take_error();
  return store.with_write([&](ConflictReviewStore &reviews) -> Status {
    auto found = reviews.find(std::string(id));
    // An empty decision means the review was already answered, so a second answer gets the same
    // text as an unknown id.
    if (found == reviews.end() || !found->second.decision) return fail(std::string(kReviewNotWaiting));
    auto sender = std::move(*found->second.decision);
    // Moving the sender out leaves the optional engaged; the reset is what marks the review as
    // answered. It also holds when set fails below, so a retry then gets kReviewNotWaiting.
    found->second.decision.reset();
    if (!sender.set(*parsed)) return fail(std::string(kReviewDisconnected));
    return {};
  });
}

void remove_file_conflict(FileConflictStore &store, std::string_view id) {
  // Declared outside the lambda so that the review, with any unused sender, is destroyed only
  // after with_write has returned. An unknown id changes nothing.
  std::optional<PendingConflictReview> removed;
  auto ignored = store.with_write([&](ConflictReviewStore &reviews) {
    auto found = reviews.find(std::string(id));
    if (found == reviews.end()) return;
    removed.emplace(std::move(found->second));
    reviews.erase(found);
  });
  (void)ignored;  // a poisoned store is left as it is
}

Result<ConflictCopies> conflict_copy_paths(const FileConflictStore &store, std::string_view id) {
  return store.with_read([&](const ConflictReviewStore &reviews) -> Result<ConflictCopies> {
    auto found = reviews.find(std::string(id));
    if (found == reviews.end()) return fail(std::string(kReviewGone));
    // The paths are copied, so they stay valid after the review is removed. An answered review
    // still gives its paths, as the decision is not looked at.
    return ConflictCopies{found->second.incoming_path, found->second.existing_path};
  });
}

std::vector<std::string> collect_staged_entries(
    const std::map<std::string, records::ReceiveCheckpointEntry> &entries) {
  std::vector<std::string> paths;
  for (const auto &[path, entry] : entries) {
    // An entry counts only while its review is open: one with needs_review set is left out once it
    // is completed.
    if (entry.needs_review && !entry.completed) paths.push_back(path);
  }
  return paths;  // a std::map walks its keys in ascending byte order already
}

}  // namespace roro::state
