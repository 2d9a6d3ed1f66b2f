/*
 * Runs the receiving side of a single-file transfer against a scripted sender and checks the
 * returned status, the control replies, the files on disk and the checkpoint. The fixture's
 * attempt() builds a new sender from a list of steps and drives receive_file() through exchange(),
 * while the checkpoint, counters and receive folder carry over to the next attempt in the same
 * test. That carry-over is how interruption and resume are played: one attempt stops early, the
 * test may damage what was left, and a second attempt continues. The stall tests add a second
 * thread that moves the test clock, because attempt() keeps the test's own thread busy until the
 * file ends.
 */
#include "transfer/receive/received_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "state/jobs.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_folder.hpp"
#include "transfer/job_checks.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/file_slot.hpp"
#include "transfer/scripted_sender.hpp"

namespace file_reception_test {
namespace {

using roro_test::pattern;
using roro_test::read_file;
using roro_test::write_file;

namespace fs = std::filesystem;
using namespace roro;
using namespace scripted_sender;
using records::TransferControl;

// The receiver's first reply: the offset from which it still needs data. A file it already holds
// is answered with its full size and true, as in ready(4096, true).
TransferControl ready(std::uint64_t offset, bool completed) {
  return TransferControl{records::ControlEntryReady{offset, completed}};
}
// The receiver's closing verdict on a file. Tests compare the whole reply list, so an interrupted
// file that wrongly got an ack would fail them.
TransferControl ack(bool accepted, std::string message) {
  return TransferControl{records::ControlFileAck{accepted, std::move(message)}};
}

// Files in the receive folder whose names mark them as unfinished.
std::vector<std::string> temporaries(const fs::path &root) {
  std::vector<std::string> found;
  // Recursive because one case receives into deep/er, and a leftover there must be found as well.
  for (const auto &item : fs::recursive_directory_iterator(root)) {
    if (item.path().extension() == ".part") found.push_back(item.path().filename().string());
  }
  return found;
}

// State shared by the attempts of one test. GoogleTest builds a new fixture for each test, so
// nothing carries over between tests.
class IntegrationFileReception : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_ / "Received");
    fs::create_directories(outside_);
    // Needs the folder to exist already. Resolving links here lets root_ / name compare equal to
    // the final path that the receiver records, even when the temporary folder is itself reached
    // through a link.
    root_ = fs::canonical(folder_ / "Received");
    start_.job_id = "incoming-0123";
    start_.source_name = "Photos";
    start_.total_files = 1;
    peer_.id = "peer-1";
    peer_.display_name = "Laptop";
    // Copied from start_ and peer_, which must be filled in first so that the checkpoint belongs
    // to this job and peer.
    checkpoint_.job_id = start_.job_id;
    checkpoint_.peer_id = peer_.id;
    checkpoint_.receive_root = root_.string();
    // A fatal failure here keeps the test body from running without a checkpoint on disk.
    ASSERT_TRUE(transfer::persist_receive_checkpoint(checkpoint_path_, checkpoint_, std::nullopt).ok());
  }

  // One file's exchange: the receiver handles the announcement while the sender plays `steps`.
  Status attempt(const std::string &path, const std::string &content, std::vector<Step> steps,
                 std::optional<std::uint64_t> announced_size = std::nullopt) {
    // A new sender for each attempt, so replies() and data_bytes_sent() cover the latest attempt
    // only. The previous sender is destroyed here.
    sender_ = std::make_unique<ScriptedSender>(std::move(steps), content);
    live_sender_ = sender_.get();
    // The digest is taken from the content even when a test announces a different size.
    records::ControlInspectEntry announcement{{path, announced_size.value_or(content.size()), false},
                                              sha256_hex(content)};
    return exchange(runtime_, clock_, *sender_, [&](sessions::SecureChannel &channel) {
      return receive(channel, announcement);
    });
  }

  // The announcement is taken by value so the coroutine frame owns it. The context lives in that
  // frame too, hence co_await: handing back the inner awaitable would let the context die before
  // the work ran.
  asio::awaitable<Status> receive(sessions::SecureChannel &channel, records::ControlInspectEntry announcement) {
    transfer::ReceiveContext context{channel,    clock_,      runtime_,         events_, reviews_, start_,
                                     peer_,      checkpoint_, checkpoint_path_, disabled_, nullptr};
    co_return co_await transfer::receive_file(context, announcement, saved_, {});
  }

  std::vector<TransferControl> replies() const { return sender_->replies(); }
  // Throws when the receiver made no entry, which fails the test. The reference shows later
  // changes, so tests copy a path out of it before starting another attempt.
  const records::ReceiveCheckpointEntry &entry(const std::string &path) { return checkpoint_.entries.at(path); }

  // Declaration order matters from here on: outside_ and checkpoint_path_ are built from folder_,
  // runtime_ from clock_, and events_ from runtime_.
  roro_test::TempFolder folder_;
  fs::path root_;
  fs::path outside_ = folder_ / "outside";
  fs::path checkpoint_path_ = folder_ / "checkpoint.json";
  runtime::TestClock clock_;
  runtime::Runtime runtime_{clock_, 3, 2};
  RecordingEvents events_{&runtime_};
  state::FileConflictStore reviews_{"Conflict"};
  records::TransferStart start_;
  records::PairedDevice peer_;
  records::ReceiveCheckpoint checkpoint_;
  // Atomic because the stall tests set it from their second thread while a file is being received.
  state::SharedFlag disabled_ = std::make_shared<std::atomic<bool>>(false);
  // Adds up over the attempts of a test; it is not reset between them.
  transfer::SavedCounters saved_;
  std::unique_ptr<ScriptedSender> sender_;
  std::atomic<ScriptedSender *> live_sender_{nullptr};  // the sender of the exchange under way
};

TEST_F(IntegrationFileReception, AVerifiedFileIsCommittedUnderItsNameOrTheNextFreeOne) {
  struct Case {
    std::string path;
    std::size_t size;
    std::optional<std::string> standing;  // what stands at the name before
    std::string committed_as;
  };
  // The sizes run from nothing to 3,145,733 bytes, five over three mebibytes. The file standing at
  // taken.txt has 16 bytes against 300 incoming; the difference matters, since a standing file of
  // equal size leads to review instead of a numbered name.
  const Case cases[] = {
      {"empty.txt", 0, std::nullopt, "empty.txt"},
      {"one.bin", 1, std::nullopt, "one.bin"},
      {"deep/er/frames.bin", 61440 * 2 + 7, std::nullopt, "deep/er/frames.bin"},
      {"several-mebibytes.bin", (3 << 20) + 5, std::nullopt, "several-mebibytes.bin"},
      {"taken.txt", 300, std::string("a different size"), "taken (1).txt"},
  };
  std::uint64_t bytes = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    if (c.standing) write_file(root_ / c.path, *c.standing);
    std::string content = pattern(c.size);
    std::string digest = sha256_hex(content);
    // The full dialogue: wait for ready, send from the offset it names, close with the digest,
    // wait for the ack.
    Status result = attempt(c.path, content, {await_reply(), file_from_offset(), file_end(digest), await_reply()});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(replies(), (std::vector<TransferControl>{ready(0, false), ack(true, "Verified")}));
    EXPECT_EQ(read_file(root_ / c.committed_as), content);
    // The file that held the name must survive unchanged beside the new one.
    if (c.standing) {
      EXPECT_EQ(read_file(root_ / c.path), *c.standing);
    }
    const auto &saved = entry(c.path);
    EXPECT_TRUE(saved.completed);
    // The marker for a commit under way must be cleared once the file is complete.
    EXPECT_FALSE(saved.commit_started);
    EXPECT_EQ(saved.sha256, sha256_hex(content));
    EXPECT_EQ(fs::path(saved.final_path), root_ / c.committed_as);
    EXPECT_TRUE(saved.identity.has_value());
    bytes += c.size;
  }
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{});
  // Totals over all five cases: 0 + 1 + 122,887 + 3,145,733 + 300 = 3,268,921 bytes.
  EXPECT_EQ(saved_.files, std::size(cases));
  EXPECT_EQ(saved_.bytes, bytes);
  // The saved checkpoint holds what memory holds.
  auto reread = transfer::parse_receive_checkpoint(read_file(checkpoint_path_));
  ASSERT_TRUE(reread.ok()) << reread.error();
  // Compares whole entries, so a change made in memory but not saved shows up here.
  EXPECT_EQ(reread->entries, checkpoint_.entries);
}

TEST_F(IntegrationFileReception, BadDataRemovesTheTemporaryFileAndRefusesTheFile) {
  // A small file is read straight from the channel, a larger one through a pipelined scope.
  for (const std::size_t size : {std::size_t{70000}, std::size_t{(1 << 20) + 70000}}) {
    const std::string content = pattern(size);
    // Keeps the names of the two rounds apart, as in sum70000 and sum1118576, because both share
    // one folder and one checkpoint.
    const std::string tag = std::to_string(size);
    std::string shouted = sha256_hex(content);
    // Relies on sha256_hex giving lower case; otherwise this would equal the right digest and the
    // file would be accepted.
    std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
    struct Case {
      std::string path;
      std::vector<Step> steps;
      std::string error;
    };
    // Each script breaks one rule: a wrong digest, a digest in the wrong case, one byte too many,
    // an end after 1,000 bytes, or a control message that does not belong inside a file. The last
    // await_reply() collects the refusal.
    const Case cases[] = {
        {"sum" + tag, {await_reply(), file_from_offset(), file_end(sha256_hex("other")), await_reply()},
         "sum" + tag + " failed checksum verification"},
        // The right digest in upper case: the comparison is exact.
        {"shouted" + tag, {await_reply(), file_from_offset(), file_end(shouted), await_reply()},
         "shouted" + tag + " failed checksum verification"},
        {"long" + tag, {await_reply(), file_from_offset(), data("x"), await_reply()},
         "long" + tag + " exceeded its announced size"},
        {"short" + tag, {await_reply(), file_from_offset(1000), file_end(sha256_hex(content)), await_reply()},
         "short" + tag + " was incomplete"},
        {"finish" + tag,
         {await_reply(), file_from_offset(1000), control(TransferControl{records::ControlFinish{}}), await_reply()},
         "Unexpected data while receiving a file"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      Status result = attempt(c.path, content, c.steps);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      // The sender is told the same text that the receiver returns to its caller.
      EXPECT_EQ(replies(), (std::vector<TransferControl>{ready(0, false), ack(false, c.error)}));
      EXPECT_FALSE(fs::exists(root_ / c.path));
      // The entry itself stays in the checkpoint after a refusal; it is just not completed.
      EXPECT_FALSE(entry(c.path).completed);
    }
  }
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{});
  EXPECT_EQ(saved_.files, 0u);
}

TEST_F(IntegrationFileReception, ACancelOrALostConnectionKeepsTheSyncedPartialFile) {
  const std::string content = pattern(200000);
  // No second await_reply(), since a cancelled file gets no closing reply.
  Status cancelled = attempt("c.bin", content,
                             {await_reply(), file_from_offset(100000), control(TransferControl{records::ControlCancel{}})});
  EXPECT_EQ(cancelled.error(), "Transfer cancelled by sender");
  EXPECT_EQ(replies(), std::vector<TransferControl>{ready(0, false)}) << "no FileAck";

  // The script simply runs out after 123,457 bytes, which the receiver experiences as a lost
  // connection.
  Status lost = attempt("l.bin", content, {await_reply(), file_from_offset(123457)});
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(transfer::is_retryable_message(lost.error())) << lost.error();
  EXPECT_EQ(replies(), std::vector<TransferControl>{ready(0, false)}) << "no FileAck";
  // The length on disk and the synced length must agree, as the next attempt resumes from them.
  EXPECT_EQ(read_file(entry("l.bin").temporary_path), content.substr(0, 123457));
  EXPECT_EQ(entry("l.bin").synced_length, 123457u);
  auto reread = transfer::parse_receive_checkpoint(read_file(checkpoint_path_));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->entries.at("l.bin").synced_length, 123457u) << "the synced length is saved";
}

TEST_F(IntegrationFileReception, AResumeTrustsOnlyTheSyncedPrefixWhereverTheTemporaryFileWasCut) {
  const std::string content = pattern((1 << 20) + 54321, 3);
  // A fixed seed gives the same engine output on every run, so a failing round can be repeated
  // with the same standard library.
  std::mt19937 random(20261217);
  for (int round = 0; round < 6; ++round) {
    std::string path = "resume-" + std::to_string(round) + ".bin";
    SCOPED_TRACE(path);
    // From 1 to size - 1, so at least one byte has arrived and at least one is missing.
    std::uint64_t sent = std::uniform_int_distribution<std::uint64_t>(1, content.size() - 1)(random);
    ASSERT_FALSE(attempt(path, content, {await_reply(), file_from_offset(sent)}).ok());
    fs::path temporary = entry(path).temporary_path;
    ASSERT_EQ(fs::file_size(temporary), sent);

    // Odd rounds: the file was cut back; even rounds: bytes past the last sync survived a crash
    // as garbage, and the checkpoint only knows an earlier sync.
    std::uint64_t trusted = std::uniform_int_distribution<std::uint64_t>(0, sent)(random);
    // Take 500,000 bytes sent and 200,000 trusted. An odd round leaves a 200,000-byte file while
    // the checkpoint still says 500,000; an even round leaves 500,012 bytes while the checkpoint
    // says 200,000. Both must resume at 200,000, the smaller of the two lengths.
    if (round % 2 == 1) {
      fs::resize_file(temporary, trusted);
    } else {
      std::string garbage = read_file(temporary);
      // Overwrites what follows the trusted prefix, so keeping any of it would break the final
      // digest.
      for (std::size_t i = trusted; i < garbage.size(); ++i) garbage[i] = 'g';
      write_file(temporary, garbage + "more garbage");
      // Sets back the checkpoint in memory only; the saved file is left as it was.
      checkpoint_.entries.at(path).synced_length = trusted;
    }
    Status resumed = attempt(path, content, {await_reply(), file_from_offset(), file_end(sha256_hex(content)), await_reply()});
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    EXPECT_EQ(replies(), (std::vector<TransferControl>{ready(trusted, false), ack(true, "Verified")}));
    EXPECT_EQ(sender_->data_bytes_sent(), content.size() - trusted) << "only the missing part travels";
    // A plain comparison keeps a mismatch from printing more than a mebibyte of binary data.
    EXPECT_TRUE(read_file(root_ / path) == content);
  }
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{});
}

TEST_F(IntegrationFileReception, AResumedFileThatFailsItsDigestStartsOverOnTheNextAttempt) {
  const std::string content = pattern(150000);
  ASSERT_FALSE(attempt("p.bin", content, {await_reply(), file_from_offset(90000)}).ok());
  fs::path temporary = entry("p.bin").temporary_path;
  std::string damaged = read_file(temporary);
  // XOR with a nonzero value is certain to change the byte. Position 4242 lies inside the 90,000
  // bytes kept, and the length stays the same, so only the digest over the whole file can reveal
  // the damage.
  damaged[4242] ^= 0x5a;
  write_file(temporary, damaged);

  Status mismatch = attempt("p.bin", content, {await_reply(), file_from_offset(), file_end(sha256_hex(content)), await_reply()});
  ASSERT_FALSE(mismatch.ok());
  // Unlike a file received in one go, which is refused with an ack, a resumed file may have failed
  // because of its old prefix. It ends retryably without an ack.
  EXPECT_EQ(mismatch.error(), transfer::retryable_error("p.bin failed checksum verification"));
  EXPECT_EQ(replies(), std::vector<TransferControl>{ready(90000, false)}) << "no FileAck";
  // Removing the damaged prefix is what makes the next attempt start at 0 rather than 90,000.
  EXPECT_FALSE(fs::exists(temporary));

  Status again = attempt("p.bin", content, {await_reply(), file_from_offset(), file_end(sha256_hex(content)), await_reply()});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(replies(), (std::vector<TransferControl>{ready(0, false), ack(true, "Verified")}));
  EXPECT_TRUE(read_file(root_ / "p.bin") == content);
}

TEST_F(IntegrationFileReception, TooLittleFreeSpaceStopsBeforeAnyDataAndKeepsTheCheckpoint) {
  // Announces 2^62 bytes with no content and no steps: the receiver has to stop on the announced
  // size alone.
  Status result = attempt("huge.bin", "", {}, std::uint64_t{1} << 62);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Pre-transfer checks need attention: ")) << result.error();
  EXPECT_TRUE(sender_->received().empty());
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{});
  // The entry is made before the space check and must outlast the failure.
  EXPECT_TRUE(checkpoint_.entries.contains("huge.bin"));
}

TEST_F(IntegrationFileReception, LinksPlantedInTheReceiveFolderAreNeverFollowed) {
  const std::string content = pattern(5000);
  const fs::path victim = outside_ / "victim.txt";
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> plant;
  };
  // The cases plant links at a parent folder, at the predictable temporary name and at the final
  // name, then try paths that lead outside, and last a checkpoint entry whose own paths point
  // outside.
  const Case cases[] = {
      {"folder link", "linked/f.txt", [&] { fs::create_directory_symlink(outside_, root_ / "linked"); }},
      {"link at the temporary name", "t.txt",
       [&] {
         fs::create_symlink(victim, root_ / transfer::receiver_temporary_name(start_.job_id, "t.txt"));
       }},
      {"link at the final name", "v.txt", [&] { fs::create_symlink(victim, root_ / "v.txt"); }},
      {"path leaving the folder", "../outside/up.txt", [] {}},
      {"absolute path", (outside_ / "abs.txt").string(), [] {}},
      {"planted checkpoint entry", "e.txt",
       [&] {
         records::ReceiveCheckpointEntry planted;
         planted.final_path = (outside_ / "e.txt").string();
         planted.temporary_path = (outside_ / ".e.txt.part").string();
         planted.size = content.size();
         checkpoint_.entries["e.txt"] = planted;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so damage from one cannot be blamed on the next.
    write_file(victim, "keep me");
    c.plant();
    // A complete, valid script, so a receiver that did follow the link would get far enough to
    // leave a trace.
    Status result = attempt(c.path, content, {await_reply(), file_from_offset(), file_end(sha256_hex(content)), await_reply()});
    // Any case may end in refusal; the checks on the outside folder below apply either way.
    if (result.ok()) {
      // Only a name taken by a link may be received, and then beside it.
      EXPECT_EQ(c.name, "link at the final name");
      EXPECT_TRUE(fs::is_symlink(root_ / c.path));
      EXPECT_EQ(read_file(root_ / "v (1).txt"), content);
    }
    EXPECT_EQ(read_file(victim), "keep me");
    std::vector<std::string> outside_names;
    for (const auto &item : fs::directory_iterator(outside_)) outside_names.push_back(item.path().filename().string());
    // Comparing the full listing also catches a stray temporary file, not just a wrongly placed
    // final one.
    EXPECT_EQ(outside_names, std::vector<std::string>{"victim.txt"});
  }
}

TEST_F(IntegrationFileReception, AFileAlreadyHeldIsAnsweredCompleteWithoutData) {
  const std::string content = pattern(4096);
  write_file(root_ / "kept.txt", content);
  // Describes a finished file whose size and digest match what is on disk, as an earlier run would
  // have left it.
  records::ReceiveCheckpointEntry held;
  held.final_path = (root_ / "kept.txt").string();
  held.temporary_path = (root_ / transfer::receiver_temporary_name(start_.job_id, "kept.txt")).string();
  held.size = content.size();
  held.sha256 = sha256_hex(content);
  held.completed = true;
  checkpoint_.entries["kept.txt"] = held;

  // The script ends after the ready reply; no data and no ack follow.
  Status result = attempt("kept.txt", content, {await_reply()});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(replies(), std::vector<TransferControl>{ready(content.size(), true)});
  for (const auto &message : sender_->received()) {
    EXPECT_FALSE(std::holds_alternative<records::ControlEntryReused>(message.value));
  }
  EXPECT_TRUE(entry("kept.txt").reused);
  // A reused file counts towards the totals although none of its bytes travelled.
  EXPECT_EQ(saved_.files, 1u);
  EXPECT_EQ(saved_.bytes, content.size());
}

TEST_F(IntegrationFileReception, AFileWhoseNameHoldsAFileOfTheSameSizeIsStagedForReview) {
  const std::string content = pattern(2048, 1);
  // Same length but different bytes: the equal size is what sends the file to review.
  const std::string existing = pattern(2048, 2);
  write_file(root_ / "same.txt", existing);
  Status result = attempt("same.txt", content, {await_reply(), file_from_offset(), file_end(sha256_hex(content)), await_reply()});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(replies(), (std::vector<TransferControl>{ready(0, false), ack(true, "Verified copy staged for recipient review")}));
  EXPECT_EQ(read_file(root_ / "same.txt"), existing);
  // The verified copy stays at its temporary path, so here a remaining temporary file is the
  // expected result.
  EXPECT_EQ(read_file(entry("same.txt").temporary_path), content);
  EXPECT_TRUE(entry("same.txt").needs_review);
  EXPECT_FALSE(entry("same.txt").completed);
  EXPECT_EQ(entry("same.txt").sha256, sha256_hex(content));
  // Counted as saved even though it is not marked completed.
  EXPECT_EQ(saved_.files, 1u);
}

TEST_F(IntegrationFileReception, DisablingTheConnectionWhileWaitingForDataEndsTheFileRetryably) {
  const std::string content = pattern(100000);
  std::atomic<bool> stop{false};
  // Must run beside attempt(), which does not return until the receiver gives up.
  std::thread disabler([&] {
    fs::path temporary = root_ / transfer::receiver_temporary_name(start_.job_id, "d.bin");
    // Until the file exists, file_size reports the error here and returns the largest value, which
    // is not 60,000, so the wait goes on.
    std::error_code ignored;
    while (!stop && fs::file_size(temporary, ignored) != 60000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    disabled_->store(true);
    // Ticks until the receiver has noticed: its 150 ms check may be armed a moment later.
    while (!stop) {
      clock_.advance(transfer::kCancelCheckPeriod);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The last await_reply() keeps the connection open. Without it the script would end and the
  // receiver would report a lost connection instead.
  Status result = attempt("d.bin", content, {await_reply(), file_from_offset(60000), await_reply()});
  stop = true;  // also ends the wait above when the file never reached 60,000 bytes
  // The thread refers to locals of this test, so it has to finish before they go away.
  disabler.join();
  EXPECT_EQ(result.error(), transfer::retryable_error(transfer::kConnectionDisabledText));
  EXPECT_EQ(entry("d.bin").synced_length, 60000u);
  EXPECT_EQ(read_file(entry("d.bin").temporary_path), content.substr(0, 60000));
}

TEST_F(IntegrationFileReception, AFileStalledInItsDataEndsRetryablyWithWhatArrivedOnDisk) {
  // Small files are read straight from the channel, larger ones through a pipelined scope.
  struct Case {
    std::string path;
    std::size_t size;
    bool disable;  // else the sender falls silent for the data time limit
    std::string_view error;
  };
  const Case cases[] = {
      {"small-silent.bin", 100000, false, transfer::kFileDataTimedOut},
      {"large-silent.bin", 3 << 20, false, transfer::kFileDataTimedOut},
      {"large-disabled.bin", 3 << 20, true, transfer::kConnectionDisabledText},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // A flag left set by one case would end the next one for the wrong reason.
    disabled_->store(false);
    // The previous sender has already sent 60,000 bytes. Left in place, it would start the new
    // stall at once, and the pointer would dangle as soon as attempt() replaced the sender.
    live_sender_ = nullptr;
    const std::string content = pattern(c.size);
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<bool> ended_early{false};
    std::thread staller([&] {
      fs::path temporary = root_ / transfer::receiver_temporary_name(start_.job_id, c.path);
      std::error_code ignored;
      // A large file's data is written in batches: what arrived may still be held in memory, so
      // there the stall begins once the sender has sent it, and a moment later.
      const bool batched = c.size >= (1u << 20);
      auto stalled = [&] {
        if (!batched) return fs::file_size(temporary, ignored) == 60000;
        // Null until attempt() has stored the new sender, so the thread keeps polling.
        ScriptedSender *sender = live_sender_.load();
        return sender != nullptr && sender->data_bytes_sent() >= 60000;
      };
      while (!stop && !stalled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (batched) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.disable) {
        disabled_->store(true);
      } else {
        // Just short of the limit, in the receiver's own steps: the file goes on waiting.
        for (auto waited = std::chrono::milliseconds(0);
             !stop && waited < transfer::kFileDataLimit - state::kConnectionCheckPeriod;
             waited += state::kConnectionCheckPeriod) {
          // The loop stops one check period before the limit: if the limit were ten periods, it
          // would advance nine times.
          clock_.advance(state::kConnectionCheckPeriod);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Real time for a receiver that gave up too soon to return from attempt() and set done,
        // which the next line records.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended_early = done.load();
      }
      while (!stop) {
        // Now passes the limit, or lets the receiver notice the flag. It repeats because a timer
        // may be armed just after a tick.
        clock_.advance(state::kConnectionCheckPeriod);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    Status result = attempt(c.path, content, {await_reply(), file_from_offset(60000), await_reply()});
    done = true;
    stop = true;
    staller.join();
    EXPECT_FALSE(ended_early);
    EXPECT_EQ(result.error(), transfer::retryable_error(c.error));
    // Holds for the large files too: data still batched in memory must be written and synced
    // before the attempt ends.
    EXPECT_EQ(entry(c.path).synced_length, 60000u);
    EXPECT_EQ(read_file(entry(c.path).temporary_path), content.substr(0, 60000));
  }
}

}  // namespace
}  // namespace file_reception_test
