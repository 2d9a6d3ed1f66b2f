/*
 * Checks how stage_and_commit_received puts a received copy in place when a file already has its
 * name. SetUp lays out both copies and a checkpoint entry marked for review; a test then alters
 * the files or the entry, starts a Reviewer where a question may come, and calls commit(), which
 * runs one attempt against a scripted sender. Results are read from the files on disk, from the
 * entry in checkpoint_, which the commit updates in memory, and from the journal at
 * checkpoint_path_. Tests that set commit_started begin with an attempt that was cut off after its
 * decision.
 */
#include "transfer/receive/staged_commit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "state/conflict_reviews.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_folder.hpp"
#include "transfer/conflict_reviewer.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/file_commit.hpp"
#include "transfer/receive/file_slot.hpp"
#include "transfer/receive/received_ledger.hpp"
#include "transfer/scripted_sender.hpp"

namespace staged_commit_test {
namespace {

using roro_test::read_file;
using roro_test::write_file;

namespace fs = std::filesystem;
using namespace roro;
using records::ConflictChoice;
using scripted_sender::ScriptedSender;

// The two texts have the same length, so a size check cannot tell the copies apart and a wrong
// commit shows in the contents and digests.
const std::string kIncoming = "incoming copy, twenty-nine b";
const std::string kExisting = "existing copy, twenty-nine b";

using conflict_reviewer::Reviewer;

// Holds everything one commit attempt needs as members, so that a test can change the files or the
// entry between SetUp() and commit() and look at the same objects afterwards.
class IntegrationStagedCommit : public ::testing::Test {
 protected:
  // Runs before each test and is called again by the tests that loop over cases. It rewrites both
  // files and the entry, but leaves events_ and any "notes (1).txt" as they are, so loops remove
  // that file and, where a case may ask, compare event counts with an earlier value.
  void SetUp() override {
    fs::create_directories(folder_ / "Received" / "docs");
    // canonical() needs an existing path, so the folders are created first. The stored paths are
    // then free of symbolic links and can be compared directly with those the commit writes back.
    root_ = fs::canonical(folder_ / "Received");
    start_.job_id = "incoming-77";
    start_.source_name = "Docs";
    start_.total_files = 1;
    start_.total_bytes = kIncoming.size();
    peer_.id = "peer-2";
    peer_.display_name = "Desk";
    checkpoint_.job_id = start_.job_id;
    checkpoint_.peer_id = peer_.id;
    checkpoint_.receive_root = root_.string();
    final_ = root_ / "docs" / "notes.txt";
    temporary_ = root_ / "docs" / transfer::receiver_temporary_name(start_.job_id, "docs/notes.txt");
    write_file(final_, kExisting);
    write_file(temporary_, kIncoming);
    // A new entry replaces the old one whole, so flags such as completed or kept_existing do not
    // carry over from the previous case.
    records::ReceiveCheckpointEntry staged;
    staged.final_path = final_.string();
    staged.temporary_path = temporary_.string();
    staged.size = kIncoming.size();
    staged.needs_review = true;
    staged.sha256 = scripted_sender::sha256_hex(kIncoming);
    checkpoint_.entries["docs/notes.txt"] = staged;
    ASSERT_TRUE(transfer::persist_receive_checkpoint(checkpoint_path_, checkpoint_, std::nullopt).ok());
  }

  // Runs one attempt to its end and returns the receiver's status. Each call makes a fresh sender,
  // so a test may call it twice, as a retry of the same checkpoint.
  Status commit() {
    // The sender only listens: it takes every progress message until the receiver hangs up.
    sender_ = std::make_unique<ScriptedSender>(std::vector<scripted_sender::Step>{scripted_sender::await_reply()}, "");
    return scripted_sender::exchange(runtime_, clock_, *sender_, [&](sessions::SecureChannel &channel) {
      return run_commit(channel);
    });
  }
  // The context is a local of this coroutine and the commit is awaited here, so it stays alive
  // until the commit is over. Returning the inner awaitable without awaiting it would leave the
  // commit with a destroyed context.
  asio::awaitable<Status> run_commit(sessions::SecureChannel &channel) {
    transfer::ReceiveContext context{channel, clock_,      runtime_,         events_,   reviews_, start_,
                                     peer_,   checkpoint_, checkpoint_path_, disabled_, nullptr};
    co_return co_await transfer::stage_and_commit_received(context);
  }
  // A reference into checkpoint_, so it shows what the last commit changed. at() throws if the
  // entry is missing instead of adding an empty one.
  const records::ReceiveCheckpointEntry &entry() { return checkpoint_.entries.at("docs/notes.txt"); }
  // What an attempt cut off after the user's "replace" saved before its disk operation: the decision with the
  // existing file's identity and proven digest.
  records::ReceiveCheckpointEntry &cut_after_replace() {
    // Identity and digest are read from the entry's own final_path, so a test that points the
    // entry elsewhere must do so first. The size passed is the incoming copy's, which fits because
    // both texts are equally long. This changes memory only; a test that needs the decision in the
    // journal must persist it.
    auto &cut = checkpoint_.entries.at("docs/notes.txt");
    cut.commit_started = true;
    cut.commit_choice = ConflictChoice::replace;
    cut.identity = transfer::read_file_identity(cut.final_path);
    cut.existing_sha256 = transfer::verify_file_digest(cut.final_path, cut.size).value();
    return cut;
  }
  // Reads the checkpoint back from disk, to compare it with the one in memory. A journal that does
  // not parse fails the test and gives an empty checkpoint; ASSERT is not possible here because
  // the function returns a value.
  records::ReceiveCheckpoint saved_journal() {
    auto reread = transfer::parse_receive_checkpoint(read_file(checkpoint_path_));
    EXPECT_TRUE(reread.ok()) << reread.error();
    return reread.ok() ? *reread : records::ReceiveCheckpoint{};
  }
  std::size_t stored_reviews() { return state::list_file_conflicts(reviews_)->size(); }

  // Declared before checkpoint_path_, which is built from it. Members are set up in this order,
  // and the same holds for clock_, runtime_ and events_, each of which is handed to the next.
  roro_test::TempFolder folder_;
  fs::path root_;
  fs::path final_;
  fs::path temporary_;
  fs::path checkpoint_path_ = folder_ / "checkpoint.json";
  runtime::TestClock clock_;
  runtime::Runtime runtime_{clock_, 3, 2};
  scripted_sender::RecordingEvents events_{&runtime_};
  state::FileConflictStore reviews_{"Conflict"};
  records::TransferStart start_;
  records::PairedDevice peer_;
  records::ReceiveCheckpoint checkpoint_;
  // Stays false in all tests here, so no commit is stopped through it.
  state::SharedFlag disabled_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ScriptedSender> sender_;
};

// Takes the three answers through a whole commit. With "keep-both" the incoming copy goes to
// "notes (1).txt" and the entry's final_path moves with it; with the other two the entry keeps
// "notes.txt".
TEST_F(IntegrationStagedCommit, EachAnswerIsCarriedOutAndSaved) {
  struct Case {
    std::string answer;
    std::string at_final;
    std::optional<std::string> beside;  // "notes (1).txt"
    std::string committed_as;
    bool kept_existing;
  };
  const Case cases[] = {
      {"keep-both", kExisting, kIncoming, "notes (1).txt", false},
      {"replace", kIncoming, std::nullopt, "notes.txt", false},
      {"keep-existing", kExisting, std::nullopt, "notes.txt", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    SetUp();
    // The "keep-both" case leaves this file behind and SetUp() does not remove it; the later cases
    // expect it to be absent.
    fs::remove(root_ / "docs" / "notes (1).txt");
    // events_ lives through the whole loop: the second case starts at 1 and expects 2.
    const std::size_t asked_before = events_.count("file-conflict");
    // The reviewer must exist before commit(), which does not return until the question is
    // settled. finish() comes before its answered_ and seen_ are read.
    Reviewer reviewer(reviews_, c.answer);
    Status result = commit();
    reviewer.finish();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(reviewer.answered_);
    EXPECT_EQ(reviewer.seen_.name, "docs/notes.txt");
    EXPECT_EQ(reviewer.seen_.job_id, "incoming-77");
    EXPECT_EQ(reviewer.seen_.peer_name, "Desk");
    EXPECT_EQ(reviewer.seen_.incoming_hash, scripted_sender::sha256_hex(kIncoming));
    EXPECT_EQ(reviewer.seen_.existing_hash, scripted_sender::sha256_hex(kExisting));
    EXPECT_EQ(events_.count("file-conflict"), asked_before + 1);

    EXPECT_EQ(read_file(final_), c.at_final);
    EXPECT_EQ(fs::exists(root_ / "docs" / "notes (1).txt"), c.beside.has_value());
    if (c.beside) {
      EXPECT_EQ(read_file(root_ / "docs" / "notes (1).txt"), *c.beside);
    }
    EXPECT_FALSE(fs::exists(temporary_));
    EXPECT_EQ(stored_reviews(), 0u);
    EXPECT_TRUE(entry().completed);
    EXPECT_FALSE(entry().needs_review);
    EXPECT_FALSE(entry().commit_started);
    EXPECT_EQ(entry().kept_existing, c.kept_existing);
    EXPECT_EQ(fs::path(entry().final_path), root_ / "docs" / c.committed_as);
    // The saved digest describes the file that ends up under final_path, so for "keep-existing" it
    // changes from the incoming copy's to the existing file's.
    EXPECT_EQ(entry().sha256, scripted_sender::sha256_hex(c.kept_existing ? kExisting : kIncoming));
    auto reread = transfer::parse_receive_checkpoint(read_file(checkpoint_path_));
    ASSERT_TRUE(reread.ok()) << reread.error();
    // The journal must give the same entries as memory, or a restart would resume from another
    // state than the one reached here.
    EXPECT_EQ(reread->entries, checkpoint_.entries);
  }
}

// Covers both moments at which a compared file can change. Each change is one letter, "b" to "B",
// so the size stays the same and the contents alone give it away.
TEST_F(IntegrationStagedCommit, ACopyThatChangesBeforeOrDuringTheReviewIsNeverCommitted) {
  write_file(temporary_, "incoming copy, twenty-nine B");
  Status before = commit();
  EXPECT_EQ(before.error(), "Pre-transfer checks need attention: Staged copy changed. Retry this transfer.");
  EXPECT_EQ(events_.count("file-conflict"), 0u);

  // Puts the right bytes back and tries again without SetUp(): the failed first attempt must leave
  // the entry fit for a retry.
  write_file(temporary_, kIncoming);
  // The hook runs while the review is open, so the existing file changes after it was compared and
  // before "replace" is carried out. Going on would destroy bytes the user was not shown.
  Reviewer reviewer(reviews_, "replace", [&] { write_file(final_, "existing copy, twenty-nine B"); });
  Status during = commit();
  reviewer.finish();
  EXPECT_EQ(during.error(),
            "Pre-transfer checks need attention: A compared file changed during review. Both copies are kept; "
            "retry to compare again.");
  EXPECT_EQ(read_file(final_), "existing copy, twenty-nine B");
  EXPECT_EQ(read_file(temporary_), kIncoming);
  EXPECT_EQ(stored_reviews(), 0u) << "the review leaves the store with the failed commit";
  EXPECT_FALSE(entry().completed);
}

TEST_F(IntegrationStagedCommit, AReviewDroppedWithoutAnAnswerEndsTheCommit) {
  // std::nullopt means that no answer is given. The commit must then end with an error and leave
  // both copies, not pick a choice of its own.
  Reviewer reviewer(reviews_, std::nullopt);
  Status result = commit();
  reviewer.finish();
  EXPECT_EQ(result.error(), "File review closed unexpectedly");
  EXPECT_EQ(read_file(final_), kExisting);
  EXPECT_EQ(read_file(temporary_), kIncoming);
}

// Resumes each of the three decisions from an entry saved before the disk operation. The staged
// copy is still there, so the commit has to do the remaining work from the entry alone.
TEST_F(IntegrationStagedCommit, ACommitCutOffAfterItsDecisionIsFinishedWithoutAskingAgain) {
  struct Case {
    ConflictChoice choice;
    std::string target;
    std::string at_final;
  };
  // For keep_both the saved target is already the new name, so the resumed commit must use "notes
  // (1).txt" and leave "notes.txt" alone.
  const Case cases[] = {
      {ConflictChoice::keep_both, "notes (1).txt", kExisting},
      {ConflictChoice::replace, "notes.txt", kIncoming},
      {ConflictChoice::keep_existing, "notes.txt", kExisting},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(state::conflict_choice_text(c.choice));
    SetUp();
    fs::remove(root_ / "docs" / "notes (1).txt");
    // What the interrupted attempt saved before its disk operation.
    auto &cut = checkpoint_.entries.at("docs/notes.txt");
    cut.final_path = (root_ / "docs" / c.target).string();
    cut.commit_started = true;
    cut.commit_choice = c.choice;
    // A saved keep_existing already carries the digest of the file that stays, in place of the
    // incoming copy's.
    if (c.choice == ConflictChoice::keep_existing) {
      cut.kept_existing = true;
      cut.sha256 = scripted_sender::sha256_hex(kExisting);
    }
    // A resumed replace also needs the identity and digest of the file to be replaced; without
    // them the question would be asked again.
    if (c.choice == ConflictChoice::replace) cut_after_replace();
    ASSERT_TRUE(transfer::persist_receive_checkpoint(checkpoint_path_, checkpoint_, std::nullopt).ok());

    Status result = commit();
    ASSERT_TRUE(result.ok()) << result.error();
    // No case here may ask, so the count stays 0 over the whole loop and needs no earlier value to
    // compare with.
    EXPECT_EQ(events_.count("file-conflict"), 0u) << "no second question";
    EXPECT_EQ(read_file(final_), c.at_final);
    if (c.choice == ConflictChoice::keep_both) {
      EXPECT_EQ(read_file(root_ / "docs" / c.target), kIncoming);
    }
    EXPECT_FALSE(fs::exists(temporary_));
    EXPECT_TRUE(entry().completed);
    EXPECT_FALSE(entry().commit_started);
  }
}

// An existing file with the incoming copy's very bytes: nobody is asked, the existing file stays
// untouched, the staged copy goes and the entry is saved as already identical.
TEST_F(IntegrationStagedCommit, AnExistingFileWithTheSameBytesIsKeptWithoutAReview) {
  write_file(final_, kIncoming);
  struct stat before {};
  ASSERT_EQ(::stat(final_.c_str(), &before), 0);
  // If a review were opened after all, this reviewer would answer it and answered_ would become
  // true.
  Reviewer reviewer(reviews_, "replace");
  Status result = commit();
  reviewer.finish();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(reviewer.answered_) << "no review was registered";
  EXPECT_EQ(events_.count("file-conflict"), 0u);
  EXPECT_EQ(stored_reviews(), 0u);
  EXPECT_FALSE(fs::exists(temporary_));
  struct stat after {};
  ASSERT_EQ(::stat(final_.c_str(), &after), 0);
  // Equal contents would not show a swap, since both copies hold the same bytes. An unchanged
  // inode number shows that the staged copy was not renamed over the existing file.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the existing file itself stays";
  EXPECT_EQ(read_file(final_), kIncoming);
  EXPECT_TRUE(entry().completed);
  // reused and kept_existing tell two outcomes apart: the bytes were already there, or the user
  // chose to keep a different file.
  EXPECT_TRUE(entry().reused);
  EXPECT_FALSE(entry().kept_existing);
  EXPECT_FALSE(entry().commit_started);
  EXPECT_EQ(fs::path(entry().final_path), final_);
  EXPECT_TRUE(entry().identity.has_value());
  EXPECT_TRUE(transfer::kept_as_identical(entry()));
  EXPECT_EQ(transfer::received_file_outcome(entry()), "AlreadyIdentical");
  auto reread = transfer::parse_receive_checkpoint(read_file(checkpoint_path_));
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_EQ(reread->entries, checkpoint_.entries);
}

// A resumed "replace" goes on only when the existing file still holds the bytes the user agreed to replace; otherwise
// the saved decision is dropped, saved so, and the user is asked about the file as it is now.
TEST_F(IntegrationStagedCommit, AResumedReplaceGoesOnOnlyOverTheExistingFileTheUserSaw) {
  const std::string rewritten = "existing copy, twenty-nine B";  // the same size as the file the user saw
  // since_decision runs after the decision is put in the entry and before the commit resumes, and
  // so plays the part of what happened to the file in between.
  struct Case {
    std::string name;
    std::function<void()> since_decision;
    bool asked_again;
  };
  const Case cases[] = {
      {"unchanged", [] {}, false},
      {"rewritten in place, its time put back",  // the case its identity alone misses
       [&] {
         // Both values are taken before the write. With the time put back the identity compares
         // equal although "b" became "B", so the digest is what must catch this case.
         const auto identity = entry().identity;
         const auto written = fs::last_write_time(final_);
         write_file(final_, rewritten);
         fs::last_write_time(final_, written);
         ASSERT_EQ(transfer::read_file_identity(final_), identity) << "the rewrite must keep the identity";
       },
       true},
      {"rewritten, with a later time",
       [&] {
         const auto written = fs::last_write_time(final_);
         write_file(final_, rewritten);
         // The time is moved by a full second explicitly, so the difference does not depend on how
         // finely the file system records times.
         fs::last_write_time(final_, written + std::chrono::seconds(1));
       },
       true},
      {"replaced by another file",
       [&] {
         // The rename puts a different file under the name, so the identity no longer matches the
         // saved one.
         write_file(root_ / "docs" / "other.txt", rewritten);
         fs::rename(root_ / "docs" / "other.txt", final_);
         ASSERT_NE(transfer::read_file_identity(final_), entry().identity);
       },
       true},
      {"saved without the existing file's digest (an older journal)",
       [&] { checkpoint_.entries.at("docs/notes.txt").existing_sha256.reset(); }, true},
      {"saved without an identity", [&] { checkpoint_.entries.at("docs/notes.txt").identity.reset(); }, true},
      // Nothing is left to replace: the incoming copy takes the free name, as when it went during a review.
      {"gone since", [&] { fs::remove(final_); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove(root_ / "docs" / "notes (1).txt");
    cut_after_replace();
    c.since_decision();
    // Used further down for the cases that ask again. In "gone since" there is no file to read,
    // and that case leaves the loop body before the value is needed.
    const std::string existing_now = read_file(final_);
    ASSERT_TRUE(transfer::persist_receive_checkpoint(checkpoint_path_, checkpoint_, std::nullopt).ok());
    const std::size_t asked_before = events_.count("file-conflict");

    std::optional<records::ReceiveCheckpointEntry> saved_when_asked;
    // The hook reads the journal while the question is open, which shows what a crash at that
    // moment would leave. The answer differs from the saved "replace", so the files show which of
    // the two was carried out: incoming bytes in "notes.txt" would mean the old decision.
    Reviewer reviewer(reviews_, "keep-both",
                      [&] { saved_when_asked = saved_journal().entries.at("docs/notes.txt"); });
    Status result = commit();
    reviewer.finish();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(fs::exists(temporary_));
    EXPECT_TRUE(entry().completed);
    EXPECT_FALSE(entry().commit_started);
    EXPECT_FALSE(entry().existing_sha256.has_value()) << "the decision's digest goes with the decision";
    EXPECT_EQ(saved_journal().entries, checkpoint_.entries);
    // Covers "unchanged" and "gone since": in both the incoming copy ends under the original name,
    // over the old file or in the free place.
    if (!c.asked_again) {
      EXPECT_EQ(events_.count("file-conflict"), asked_before) << "no second question";
      EXPECT_EQ(read_file(final_), kIncoming) << "the incoming copy under the name";
      EXPECT_FALSE(fs::exists(root_ / "docs" / "notes (1).txt"));
      continue;
    }
    EXPECT_EQ(events_.count("file-conflict"), asked_before + 1) << "asked again";
    // The question must show the digest of the file as it is now, not the one saved with the
    // dropped decision.
    EXPECT_EQ(reviewer.seen_.existing_hash, scripted_sender::sha256_hex(existing_now));
    ASSERT_TRUE(saved_when_asked.has_value());
    EXPECT_FALSE(saved_when_asked->commit_started) << "the dropped decision is saved before asking";
    EXPECT_FALSE(saved_when_asked->commit_choice.has_value());
    EXPECT_FALSE(saved_when_asked->existing_sha256.has_value());
    EXPECT_EQ(read_file(final_), existing_now) << "the file the user did not see was not replaced";
    EXPECT_EQ(read_file(root_ / "docs" / "notes (1).txt"), kIncoming);
  }
}

// The decision is saved with the digest of the existing file the user saw, before the replace is carried out: the
// journal keeps the line of that save.
TEST_F(IntegrationStagedCommit, AReplaceIsSavedWithTheExistingFilesDigestBeforeItIsCarriedOut) {
  Reviewer reviewer(reviews_, "replace");
  Status result = commit();
  reviewer.finish();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(final_), kIncoming);
  // The journal is read line by line because parsing it as a whole gives just the final entry,
  // where the decision is already cleared.
  std::vector<records::ReceiveCheckpointEntry> decisions;
  std::istringstream journal(read_file(checkpoint_path_));
  for (std::string line; std::getline(journal, line);) {
    auto record = records::read_checkpoint_record(line);
    ASSERT_TRUE(record.ok()) << record.error();
    // Lines of another kind give a null pointer here and are passed over.
    const auto *saved = std::get_if<records::CheckpointEntryLine>(&record->value);
    if (saved && saved->entry.commit_started) decisions.push_back(saved->entry);
  }
  ASSERT_EQ(decisions.size(), 1u) << "one save of the decision";
  EXPECT_EQ(decisions[0].commit_choice, ConflictChoice::replace);
  EXPECT_EQ(decisions[0].existing_sha256, scripted_sender::sha256_hex(kExisting));
  EXPECT_FALSE(decisions[0].completed);
  EXPECT_FALSE(entry().existing_sha256.has_value()) << "gone once the replace is done";
}

// With no existing file left there is no conflict, so the incoming copy takes the plain name and
// "notes (1).txt" is not made, whatever the answer was.
TEST_F(IntegrationStagedCommit, AnExistingFileThatWentAwayLeavesTheIncomingCopyUnderItsName) {
  struct Case {
    std::string name;
    bool before_question;
  };
  for (const Case &c : {Case{"gone before the question", true}, Case{"gone while the review waited", false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::size_t asked_before = events_.count("file-conflict");
    if (c.before_question) fs::remove(final_);
    // In the first case no question comes, so the hook does not run. In the second the file goes
    // while "keep-existing" is the answer, and the commit must not record a kept file that is no
    // longer there.
    Reviewer reviewer(reviews_, "keep-existing", [&] { fs::remove(final_); });
    Status result = commit();
    reviewer.finish();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(events_.count("file-conflict"), asked_before + (c.before_question ? 0u : 1u));
    EXPECT_EQ(read_file(final_), kIncoming);
    EXPECT_FALSE(fs::exists(temporary_));
    EXPECT_FALSE(fs::exists(root_ / "docs" / "notes (1).txt"));
    EXPECT_TRUE(entry().completed);
    EXPECT_FALSE(entry().kept_existing);
    EXPECT_EQ(entry().sha256, scripted_sender::sha256_hex(kIncoming));
    EXPECT_EQ(stored_reviews(), 0u);
  }
}

TEST_F(IntegrationStagedCommit, ACommitWhoseExistingFileWentNeverReplacesWhatAppearedSince) {
  // The saved decision of a cut-off commit whose existing file had gone: the name must still be free.
  auto &cut = checkpoint_.entries.at("docs/notes.txt");
  // The decision is keep_both but final_path is still "notes.txt", unlike a normal keep_both,
  // whose target is the numbered name. A file now under that name was not part of the decision, so
  // the commit must fail and leave both copies.
  cut.commit_started = true;
  cut.commit_choice = ConflictChoice::keep_both;
  write_file(final_, "appeared since, twenty-nine");
  Status result = commit();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(read_file(final_), "appeared since, twenty-nine");
  EXPECT_EQ(read_file(temporary_), kIncoming);
}

TEST_F(IntegrationStagedCommit, ReviewedFilesOutsideTheirFolderAreRefused) {
  fs::create_directories(folder_ / "outside");
  write_file(folder_ / "outside" / "notes.txt", kExisting);
  // "outside" lies beside "Received", not under it. The path is changed before
  // cut_after_replace(), so identity and digest match the outside file and its place is the one
  // thing left to refuse.
  checkpoint_.entries.at("docs/notes.txt").final_path = (folder_ / "outside" / "notes.txt").string();
  cut_after_replace();
  Status result = commit();
  EXPECT_EQ(result.error(), "Reviewed files are outside the approved folder");
  EXPECT_EQ(read_file(folder_ / "outside" / "notes.txt"), kExisting);
  EXPECT_EQ(read_file(temporary_), kIncoming);
}

}  // namespace
}  // namespace staged_commit_test
