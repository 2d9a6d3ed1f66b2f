/*
 * Exercises the store that holds file conflicts while a receive waits for someone to choose what
 * happens to the file. Registering a conflict returns a receiver, and answering by id sends one
 * choice through it and uses up the sending half. The entry itself outlives the answer, so its
 * file paths can be looked up until it is removed. The tests follow that life cycle, then cover
 * waiters that vanish, entries that are replaced and a store poisoned by an exception. A last test
 * checks how staged checkpoint entries are picked and ordered.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "state/conflict_reviews.hpp"

namespace conflict_reviews_test {
namespace {

using namespace roro;
using state::ConflictChoice;
using namespace std::chrono_literals;

// Everything but the id and name is fixed, so two calls with the same arguments compare equal and
// a listed row can be checked against a fresh one.
records::FileConflict row(std::string id, std::string name = "report.pdf") {
  records::FileConflict r;
  r.id = std::move(id);
  r.job_id = "incoming-job";
  r.peer_name = "Laptop";
  r.name = std::move(name);
  r.size = 12;
  r.incoming_hash = std::string(64, 'a');
  r.existing_hash = std::string(64, 'b');
  return r;
}

std::vector<std::string> listed_ids(const state::FileConflictStore &store) {
  auto rows = state::list_file_conflicts(store);
  // A fatal assertion cannot be used in a function that returns a value, so a failed listing is
  // reported here and yields an empty list.
  EXPECT_TRUE(rows.ok());
  std::vector<std::string> ids;
  if (rows) for (const auto &r : *rows) ids.push_back(r.id);
  return ids;
}

// Throws from inside a write, which leaves the store poisoned for later calls. The exception is
// caught here so that the test can go on to look at the store.
void poison(state::FileConflictStore &store) {
  try {
    (void)store.with_write([](state::ConflictReviewStore &) { throw std::runtime_error("half-made change"); });
  } catch (const std::runtime_error &) {
  }
}

TEST(ConflictReviews, OnlyTheThreeExactChoicesAreAcceptedAndBeforeTheStoreIsTouched) {
  struct Case {
    const char *text;
    std::optional<ConflictChoice> choice;
  };
  // The rejected texts are near misses in letter case or surrounding spaces, plus the empty text,
  // so matching must neither fold case nor trim.
  const Case cases[] = {
      {"keep-both", ConflictChoice::keep_both},   {"replace", ConflictChoice::replace},
      {"keep-existing", ConflictChoice::keep_existing}, {"Keep-both", std::nullopt},
      {" keep-both", std::nullopt},                {"Replace", std::nullopt},
      {"keep-existing ", std::nullopt},            {"", std::nullopt},
  };
  for (const auto &c : cases) {
    // A fresh store for each case, since an accepted answer uses up the review. The name given
    // here is the word that starts the lock error in the poisoning test.
    state::FileConflictStore store{"Conflict"};
    auto receiver = state::register_file_conflict(store, row("r1"), "/in/.a.part", "/in/a");
    ASSERT_TRUE(receiver.ok());
    auto answered = state::answer_file_conflict(store, "r1", c.text);
    if (c.choice) {
      EXPECT_TRUE(answered.ok()) << c.text;
      // The answer was sent before this call, so the choice must be kept until the receiver asks
      // for it.
      EXPECT_EQ(receiver->receive_for(1s), c.choice) << c.text;
      // Turning the choice back into text must give exactly the text that was accepted.
      EXPECT_EQ(state::conflict_choice_text(*c.choice), c.text);
    } else {
      EXPECT_EQ(answered.error(), "Choose Keep both, Replace, or Keep existing") << c.text;
      // The review still waits: a valid answer afterwards reaches the receive.
      EXPECT_TRUE(state::answer_file_conflict(store, "r1", "replace").ok()) << c.text;
    }
  }
  // Both the text and the id are wrong here. The error about the text wins, which shows that it is
  // checked before the review is looked up.
  state::FileConflictStore empty{"Conflict"};
  EXPECT_EQ(state::answer_file_conflict(empty, "missing", "Replace").error(),
            "Choose Keep both, Replace, or Keep existing");
}

TEST(ConflictReviews, AReviewIsAnsweredOnceAndStaysListedAndComparableUntilRemoved) {
  state::FileConflictStore store{"Conflict"};
  auto receiver = state::register_file_conflict(store, row("r1"), "/in/.a.part", "/in/a");
  ASSERT_TRUE(receiver.ok());
  // This receiver is discarded at once, yet r2 is still listed below: a review leaves the list
  // when it is answered, not when its waiter goes away.
  ASSERT_TRUE(state::register_file_conflict(store, row("r2"), "/in/.b.part", "/in/b").ok());
  EXPECT_EQ(listed_ids(store), (std::vector<std::string>{"r1", "r2"}));

  ASSERT_TRUE(state::answer_file_conflict(store, "r1", "keep-existing").ok());
  EXPECT_EQ(receiver->receive_for(1s), ConflictChoice::keep_existing);
  EXPECT_EQ(state::answer_file_conflict(store, "r1", "replace").error(),
            "This file review is no longer waiting for a decision");
  EXPECT_EQ(listed_ids(store), (std::vector<std::string>{"r2"})) << "an answered review leaves the list at once";
  auto rows = state::list_file_conflicts(store);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0], row("r2"));
  // The answered review is gone from the list but its paths are still found, so listing and path
  // lookup follow different rules.
  auto copies = state::conflict_copy_paths(store, "r1");
  ASSERT_TRUE(copies.ok());
  EXPECT_EQ(copies->incoming, "/in/.a.part");
  EXPECT_EQ(copies->existing, "/in/a");

  state::remove_file_conflict(store, "r1");
  // Removing an unknown id does nothing, and r2 is untouched by either removal.
  state::remove_file_conflict(store, "never-there");
  EXPECT_EQ(listed_ids(store), (std::vector<std::string>{"r2"}));
  // After removal the path lookup fails too, while answering gives the same error as for a review
  // already answered.
  EXPECT_EQ(state::conflict_copy_paths(store, "r1").error(), "This file review is no longer available");
  EXPECT_EQ(state::answer_file_conflict(store, "r1", "replace").error(),
            "This file review is no longer waiting for a decision");
}

TEST(ConflictReviews, AnAnswerAfterTheReceiveStoppedWaitingSaysTheTransferDisconnected) {
  state::FileConflictStore store{"Conflict"};
  {
    auto receiver = state::register_file_conflict(store, row("r1"), "/in/.a.part", "/in/a");
    ASSERT_TRUE(receiver.ok());
  }
  EXPECT_EQ(state::answer_file_conflict(store, "r1", "keep-both").error(),
            "This transfer disconnected. Your files are unchanged; review again after reconnecting.");
  // The first attempt took the sender out before finding nobody at the other end, so a repeat gets
  // the error for an answered review.
  EXPECT_EQ(state::answer_file_conflict(store, "r1", "keep-both").error(),
            "This file review is no longer waiting for a decision")
      << "the failed answer still took the sender";
}

TEST(ConflictReviews, RemovingOrReplacingAReviewClosesItsWaitersChannel) {
  state::FileConflictStore store{"Conflict"};
  auto first = state::register_file_conflict(store, row("r1", "first"), "/in/.a.part", "/in/a");
  ASSERT_TRUE(first.ok());
  // The same id again replaces the entry instead of adding a second one. The old sender goes with
  // it, so the first waiter gets no choice.
  auto second = state::register_file_conflict(store, row("r1", "second"), "/in/.b.part", "/in/b");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->receive_for(1s), std::nullopt);
  auto rows = state::list_file_conflicts(store);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "second");

  state::remove_file_conflict(store, "r1");
  // Removing an unanswered review drops its sender, so the waiter gets an empty result and not a
  // made-up choice.
  EXPECT_EQ(second->receive_for(1s), std::nullopt);
}

TEST(ConflictReviews, APoisonedStoreRefusesEveryOperationButRemoveWhichChangesNothing) {
  state::FileConflictStore store{"Conflict"};
  auto receiver = state::register_file_conflict(store, row("r1"), "/in/.a.part", "/in/a");
  ASSERT_TRUE(receiver.ok());
  // Poisoned after r1 is registered, so the lookups below fail because of the lock and not because
  // the review is missing.
  poison(store);
  EXPECT_EQ(state::register_file_conflict(store, row("r2"), "/x", "/y").error(), "Conflict lock poisoned");
  EXPECT_EQ(state::list_file_conflicts(store).error(), "Conflict lock poisoned");
  // The choice is a valid one, so the call gets past the text check and reaches the lock.
  EXPECT_EQ(state::answer_file_conflict(store, "r1", "replace").error(), "Conflict lock poisoned");
  EXPECT_EQ(state::conflict_copy_paths(store, "r1").error(), "Conflict lock poisoned");
  state::remove_file_conflict(store, "r1");  // neither throws nor reports
}

TEST(ConflictReviews, StagedEntriesAreTheUncommittedOnesWaitingForReviewInByteOrder) {
  auto entry = [](bool needs_review, bool completed) {
    records::ReceiveCheckpointEntry e;
    e.needs_review = needs_review;
    e.completed = completed;
    return e;
  };
  // Each exclusion has its own entry: a.txt needs review but is completed, and c.txt is not
  // completed but needs no review.
  std::map<std::string, records::ReceiveCheckpointEntry> entries = {
      {"b/z.txt", entry(true, false)},   {"B.txt", entry(true, false)}, {"a.txt", entry(true, true)},
      {"\xc3\xa9.txt", entry(true, false)}, {"c.txt", entry(false, false)},
  };
  // Byte order puts B (0x42) before b (0x62), and the name starting with byte 0xC3 last. Ignoring
  // case would not separate B.txt from b/z.txt this way, and comparing signed bytes would put the
  // 0xC3 name first.
  EXPECT_EQ(state::collect_staged_entries(entries),
            (std::vector<std::string>{"B.txt", "b/z.txt", "\xc3\xa9.txt"}));
}

}  // namespace
}  // namespace conflict_reviews_test
