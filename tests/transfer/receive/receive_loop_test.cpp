/*
 * Runs the receiving side of a transfer against a scripted sender over a secure channel and checks
 * the replies, the receive folder and the saved checkpoint. A test calls `offer` to set the
 * totals, builds a list of steps and passes it to `attempt`, which loads the checkpoint from disk,
 * runs the receive and returns its outcome. What one attempt hands to the next lies in the receive
 * folder and the checkpoint file, so tests that loop over cases remove both first, and tests of
 * resuming leave them or change them on purpose. Time comes from a test clock, which lets a stall
 * be played without waiting for it. A last test covers cutting control messages to the size of one
 * frame.
 */
#include "transfer/receive/receive_loop.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "records/json.hpp"
#include "state/jobs.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_folder.hpp"
#include "transfer/byte_size.hpp"
#include "transfer/conflict_reviewer.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/protocol/transfer_connection.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/file_slot.hpp"
#include "transfer/receive/received_file.hpp"
#include "transfer/scripted_sender.hpp"

namespace receive_transfer_test {
namespace {

using roro_test::pattern;
using roro_test::read_file;
using roro_test::write_file;

namespace fs = std::filesystem;
using namespace roro;
using namespace scripted_sender;
using records::TransferControl;
using records::TransferEntry;
using transfer::ReceiveEnd;

// Opens the errors about the manifest, paths and destinations; errors about messages out of turn
// are compared without it.
const std::string kAttention = "Pre-transfer checks need attention: ";

// Every path below `folder` with the content of each file ("<dir>" for a folder, "-> x" for a
// link).
std::map<std::string, std::string> snapshot(const fs::path &folder) {
  // The map sorts by path, so two snapshots compare equal whatever order the folder was walked in.
  std::map<std::string, std::string> found;
  for (const auto &item : fs::recursive_directory_iterator(folder)) {
    std::string relative = fs::relative(item.path(), folder).string();
    // Links are asked about first because `is_directory` follows a link, and a link to a folder
    // would otherwise be recorded as a plain folder.
    if (item.is_symlink())
      found[relative] = "-> " + fs::read_symlink(item.path()).string();
    else if (item.is_directory())
      found[relative] = "<dir>";
    else
      found[relative] = read_file(item.path());
  }
  return found;
}

// The content stands in for the file at the source: size and hash are derived from it, so an
// announcement always fits the data sent after it.
struct File {
  std::string path;
  std::string content;
  TransferEntry entry() const { return {path, content.size(), false}; }
};

TransferEntry folder(std::string path) { return {std::move(path), 0, true}; }
// The sender's side of the preparation: the manifest in one batch, then its acknowledgement, the
// report, the resume state and the one batch of resume entries.
std::vector<Step> preparation(std::vector<TransferEntry> manifest) {
  // `true` marks the batch as the last one. The whole manifest goes into it, so this helper suits
  // manifests of up to 256 entries, the bound tested further down.
  return {control(message(records::ControlPreflightEntries{std::move(manifest), true})), await_reply(), await_reply(),
          await_reply(), await_reply()};
}

// One file announced and sent from the offset the receiver asks for, up to `limit` bytes; without a
// limit its end follows and the acknowledgement is awaited.
void send(std::vector<Step> &steps, const File &file, std::optional<std::uint64_t> limit = std::nullopt) {
  // The hash covers the whole file even when `limit` cuts the data short, as the receiver must
  // learn what the finished file has to be.
  steps.push_back(control(message(records::ControlInspectEntry{file.entry(), sha256_hex(file.content)})));
  steps.push_back(await_reply());
  steps.push_back(file_content(file.content, limit));
  // With a limit the script stops inside the file. What the caller adds next decides whether that
  // becomes a lost connection, a silence or a cancel.
  if (limit) return;
  steps.push_back(file_end(sha256_hex(file.content)));
  steps.push_back(await_reply());
}

// A file the receiver is expected to hold already: announced, answered, nothing sent.
void announce_held(std::vector<Step> &steps, const File &file) {
  steps.push_back(control(message(records::ControlInspectEntry{file.entry(), sha256_hex(file.content)})));
  steps.push_back(await_reply());
}

// Finish, then the sender stays to hear the receiver until it ends the connection.
void finish(std::vector<Step> &steps) {
  steps.push_back(control(message(records::ControlFinish{})));
  steps.push_back(await_reply());
}

// Members are built in the order they are declared, and several depend on earlier ones: the paths
// on `folder_`, the runtime on `clock_`, the events on `runtime_`, and the state on both `folder_`
// and `clock_`.
class IntegrationReceiveTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(outside_);
    // The bait for the tests on escaping paths: it lies next to the receive folder, so
    // "../outside/.victim.part" reaches it.
    write_file(outside_ / ".victim.part", "outside data");
    fs::create_directories(checkpoint_path_.parent_path());
    start_.job_id = "incoming-42";
    start_.source_name = "Photos";
    peer_.id = "peer-1";
    peer_.display_name = "Laptop";
  }

  // Sets the totals the receiver is offered. Folders count for nothing: three folders with files
  // of 200,000, 70,001 and 0 bytes make 3 files and 270,001 bytes. It has to run before `attempt`,
  // which loads the checkpoint against this offer.
  void offer(const std::vector<TransferEntry> &manifest) {
    start_.total_files = 0;
    start_.total_bytes = 0;
    for (const auto &entry : manifest) {
      if (entry.directory) continue;
      start_.total_files += 1;
      start_.total_bytes += entry.size;
    }
  }

  // The checkpoint as the admission loads it: migrated, opened, re-verified and rewritten.
  void load_checkpoint() {
    fs::create_directories(root_);
    // No test creates the older file, so the checkpoint can only come from the current path or
    // start out empty. The sender's own job id differs from the one in the offer, "incoming-42".
    transfer::CheckpointLoadRequest request{
        .older_path = folder_ / "app" / "older.json",
        .current_path = checkpoint_path_,
        .sender_job_id = "job-42",
        .offer = start_,
        .peer_id = peer_.id,
        .receive_folder = root_,
        .hooks = {std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<std::atomic<std::uint64_t>>(0)}};
    auto loaded = transfer::load_receive_checkpoint_blocking(request);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // Replaces what the previous attempt left in memory, so only the file on disk carries over
    // from one attempt to the next.
    checkpoint_ = loaded->checkpoint;
    // The counters start from what was verified on disk, and the receive adds to them; after a
    // full receive they equal the offer's totals.
    saved_ = {loaded->verified.bytes, loaded->verified.files};
  }

  // One connection of the transfer: the checkpoint loaded, then the receive against `steps`.
  Result<ReceiveEnd> attempt(std::vector<Step> steps) {
    load_checkpoint();
    // Each attempt gets a fresh sender, so `replies()` and the count of bytes sent cover the
    // latest attempt alone.
    sender_ = std::make_unique<ScriptedSender>(std::move(steps), "");
    // Published only once the sender exists, for the thread in the stall test that watches its
    // progress.
    live_sender_ = sender_.get();
    // Without the reset, a receive that never ran would hand back the outcome of the attempt
    // before.
    result_ = fail("not run");
    Status ran =
        exchange(runtime_, clock_, *sender_, [this](sessions::SecureChannel &channel) { return receive(channel); });
    EXPECT_TRUE(ran.ok()) << ran.error();
    return result_;
  }

  // Reports success to the exchange whatever happened and leaves the real outcome in `result_`. A
  // failed receive is therefore a result for the test to judge, while a failed `exchange` is an
  // error of its own.
  asio::awaitable<Status> receive(sessions::SecureChannel &channel) {
    transfer::ReceiveContext context{channel, clock_, runtime_,    events_,          state_.conflict_reviews,
                                     start_,  peer_,  checkpoint_, checkpoint_path_, disabled_,
                                     nullptr};
    result_ = co_await transfer::receive_transfer(context, root_, job_, saved_, state_, rows_);
    co_return Status{};
  }

  const std::vector<TransferControl> &replies() const { return sender_->replies(); }

  // Files in the receive folder whose names mark them as unfinished.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    // Walking a folder that does not exist would throw, and a test may ask before anything was
    // received.
    if (!fs::exists(root_)) return found;
    for (const auto &item : fs::recursive_directory_iterator(root_)) {
      if (item.path().extension() == ".part") found.push_back(item.path().filename().string());
    }
    return found;
  }

  roro_test::TempFolder folder_;
  fs::path root_ = folder_ / "Received";
  fs::path outside_ = folder_ / "outside";
  fs::path checkpoint_path_ = folder_ / "app" / "transfer-checkpoints" / "current.json";
  runtime::TestClock clock_;
  runtime::Runtime runtime_{clock_, 3, 2};
  RecordingEvents events_{&runtime_};
  state::KestrelState state_{folder_ / "app" / "state.json", state::StateServices{.clock = &clock_},
                             state::LoadedIdentity{}, state::PersistedState{}};
  records::TransferStart start_;
  records::PairedDevice peer_;
  transfer::IncomingJob job_;
  // Row id, bytes and files, in the order the hook receives them.
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> cancelled_rows_;
  transfer::IncomingRowHooks rows_{[this](std::string_view row, std::uint64_t bytes, std::uint64_t files) {
    cancelled_rows_.emplace_back(std::string(row), bytes, files);
  }};
  records::ReceiveCheckpoint checkpoint_;
  transfer::SavedCounters saved_;
  // Shared with every receive of the fixture and not reset by `attempt`, so a test that sets it
  // and goes on with more cases has to clear it itself.
  state::SharedFlag disabled_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ScriptedSender> sender_;
  std::atomic<ScriptedSender *> live_sender_{nullptr};  // the sender of the attempt under way
  Result<ReceiveEnd> result_ = fail("not run");
};

// The first attempt takes three files, one of them empty, and three folders; the second repeats
// the offer as if the answer had been lost and must send no file data at all.
TEST_F(IntegrationReceiveTransfer, ATransferIsReceivedCommittedAndProvenThenFoundHeldOnTheNextAttempt) {
  const File a{"a.txt", pattern(200'000)};
  const File b{"sub/deeper/b.bin", pattern(70'001, 3)};
  const File empty{"sub/empty.txt", ""};
  // The manifest lists b before a while the script sends a first, so the files need not come in
  // manifest order.
  const std::vector<TransferEntry> manifest{folder("sub"), folder("sub/deeper"), b.entry(),
                                            a.entry(),     empty.entry(),        folder("sub/none")};
  offer(manifest);

  std::vector<Step> steps = preparation(manifest);
  for (const auto &name : {"sub", "sub/deeper", "sub/none"}) steps.push_back(control(message(folder(name))));
  for (const File *file : {&a, &b, &empty}) send(steps, *file);
  // No reply is awaited for these three: they may arrive between files and must not disturb the
  // loop.
  steps.push_back(control(message(records::ControlKeepAlive{})));
  steps.push_back(control(message(records::ControlSenderPaused{true})));
  steps.push_back(control(message(records::ControlSenderPaused{false})));
  finish(steps);

  auto first = attempt(steps);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, ReceiveEnd::completed);
  for (const File *file : {&a, &b, &empty}) EXPECT_EQ(read_file(root_ / file->path), file->content) << file->path;
  EXPECT_TRUE(fs::is_directory(root_ / "sub" / "none"));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(fs::exists(checkpoint_path_)) << "its removal is the caller's, after the save receipt";
  EXPECT_EQ(saved_.files, 3u);
  EXPECT_EQ(saved_.bytes, a.content.size() + b.content.size());

  auto states = replies_of<records::ControlResumeState>(replies());
  ASSERT_EQ(states.size(), 1u);
  // Nothing is held yet, so both figures are zero and the text speaks of a new transfer.
  EXPECT_EQ(states[0], (records::ControlResumeState{0, 0, "New secure transfer", {0, 0}}));
  EXPECT_EQ(replies_of<records::ControlPreflightBatchAck>(replies()).size(), 1u);
  auto reports = replies_of<records::PreflightReport>(replies());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].issues.empty());
  EXPECT_EQ(reports[0].files, 3u);
  auto acks = replies_of<records::ControlFileAck>(replies());
  ASSERT_EQ(acks.size(), 3u);
  for (const auto &ack : acks) EXPECT_EQ(ack, (records::ControlFileAck{true, "Verified"}));
  // Searches for the notice sent during the final check; one is enough, since the flag only ever
  // turns true.
  bool proven_aloud = false;
  for (const auto &sent : sender_->received()) {
    if (auto *note = std::get_if<records::ControlPreparationProgress>(&sent.value)) {
      proven_aloud |= note->message == "Confirming all received files before issuing the save receipt";
    }
  }
  EXPECT_TRUE(proven_aloud) << "the final check keeps the sender's wait alive";
  EXPECT_EQ(events_.count("preflight-result"), 1u);
  std::vector<std::string> sender_control;
  for (const auto &[name, payload] : events_.events()) {
    if (name == "transfer-progress" && payload.at("currentFile") == "Sender control") {
      sender_control.push_back(payload.at("status").get<std::string>());
    }
  }
  // The pause message shows as "Paused" and its release as "Checking"; the list also fixes their
  // order and that there are just two.
  EXPECT_EQ(sender_control, (std::vector<std::string>{"Paused", "Checking"}));

  // The save receipt was lost: the sender comes again and every file is found held.
  std::vector<Step> again = preparation(manifest);
  // The folders are not announced again, and the attempt completes without them.
  for (const File *file : {&a, &b, &empty}) announce_held(again, *file);
  finish(again);
  auto second = attempt(again);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, ReceiveEnd::completed);
  states = replies_of<records::ControlResumeState>(replies());
  ASSERT_EQ(states.size(), 1u);
  // All 270,001 bytes count as done before a single file is announced.
  EXPECT_EQ(states[0].bytes_done, start_.total_bytes);
  EXPECT_EQ(states[0].files_done, 3u);
  EXPECT_EQ(states[0].message, "Resuming from " + transfer::format_byte_size(start_.total_bytes) + " already received");
  auto held = replies_of<records::ControlResumeEntries>(replies());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].entries.size(), 3u);
  for (const auto &ready : replies_of<records::ControlEntryReady>(replies())) EXPECT_TRUE(ready.completed);
  // Together with the completed answers above, this proves that the files were recognised from
  // disk rather than received twice.
  EXPECT_EQ(sender_->data_bytes_sent(), 0u);
  EXPECT_EQ(saved_.files, 3u);
}

// A sender may announce the next file right after the end of a file under 1 MiB, before that
// file's acknowledgement: the announcement waits in the channel and is answered in turn. A large
// file announced early that way is received through its pipelined scope and written in batches
// (the last one partial); the files after it are announced early again.
TEST_F(IntegrationReceiveTransfer, AFileAnnouncedBeforeTheLastAcknowledgementIsAnsweredInTurn) {
  const File a{"a.txt", pattern(3'000)};
  // 3 MiB and 12,345 bytes, 3,158,073 in all: well over the 1 MiB limit for small files, and
  // uneven so that a remainder is left at the end.
  const File big{"big.bin", pattern((3 << 20) + 12'345, 7)};
  const File c{"c.txt", pattern(70'000, 3)};
  const File d{"d.txt", pattern(5, 5)};
  const std::vector<TransferEntry> manifest{a.entry(), big.entry(), c.entry(), d.entry()};
  offer(manifest);

  auto announce = [](const File &file) {
    return control(message(records::ControlInspectEntry{file.entry(), sha256_hex(file.content)}));
  };
  std::vector<Step> steps = preparation(manifest);
  steps.push_back(announce(a));
  steps.push_back(await_reply());
  steps.push_back(file_content(a.content));
  steps.push_back(file_end(sha256_hex(a.content)));
  steps.push_back(announce(big));  // before a's acknowledgement
  // The first of these two replies is the acknowledgement of a, the second the answer to the
  // announcement of big. Both have to be taken before the data goes out.
  steps.push_back(await_reply());
  steps.push_back(await_reply());
  steps.push_back(file_content(big.content));
  steps.push_back(file_end(sha256_hex(big.content)));
  steps.push_back(await_reply());
  // The file before this one is over 1 MiB, so here its acknowledgement is awaited first, unlike
  // the announcements of big and d.
  steps.push_back(announce(c));
  steps.push_back(await_reply());
  steps.push_back(file_content(c.content));
  steps.push_back(file_end(sha256_hex(c.content)));
  steps.push_back(announce(d));  // before c's acknowledgement
  steps.push_back(await_reply());
  steps.push_back(await_reply());
  steps.push_back(file_content(d.content));
  steps.push_back(file_end(sha256_hex(d.content)));
  steps.push_back(await_reply());
  finish(steps);

  auto outcome = attempt(steps);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, ReceiveEnd::completed);
  for (const File *file : {&a, &big, &c, &d}) EXPECT_EQ(read_file(root_ / file->path), file->content) << file->path;
  EXPECT_TRUE(temporaries().empty());

  // The answers of the file loop, in the order they were sent.
  std::vector<TransferControl> answers;
  for (const auto &reply : replies()) {
    if (std::holds_alternative<records::ControlEntryReady>(reply.value) ||
        std::holds_alternative<records::ControlFileAck>(reply.value)) {
      answers.push_back(reply);
    }
  }
  // Each file is asked for from offset 0, as nothing of it is held.
  const TransferControl ready{records::ControlEntryReady{0, false}};
  const TransferControl verified{records::ControlFileAck{true, "Verified"}};
  // The strict alternation is the point: no file may be answered before the acknowledgement of the
  // one before it, even though two announcements came early.
  EXPECT_EQ(answers, (std::vector<TransferControl>{ready, verified, ready, verified, ready, verified, ready, verified}));
  auto saved = transfer::parse_receive_checkpoint(read_file(checkpoint_path_));
  ASSERT_TRUE(saved.ok()) << saved.error();
  for (const File *file : {&a, &big, &c, &d}) {
    EXPECT_TRUE(saved->entries.at(file->path).completed) << file->path;
    // The synced length has to reach the full size, also for the large file whose last batch was
    // only partly filled.
    EXPECT_EQ(saved->entries.at(file->path).synced_length, file->content.size()) << file->path;
  }
}

// Entries of the checkpoint that the manifest no longer holds as they were (gone, or another size
// at the source) are neither counted nor offered to the sender, and leave the checkpoint.
TEST_F(IntegrationReceiveTransfer, ResumeFiguresCountOnlyWhatTheManifestStillHolds) {
  const File kept{"kept.txt", "kept!"};
  const File changed{"changed.txt", "now longer"};
  const std::vector<TransferEntry> manifest{kept.entry(), changed.entry()};
  offer(manifest);
  fs::create_directories(root_);
  write_file(root_ / "kept.txt", kept.content);
  write_file(root_ / "changed.txt", "short");
  write_file(root_ / "gone.txt", "gone");
  // The totals match the new offer, 2 files with 5 and 10 bytes, so the checkpoint itself fits the
  // transfer and only its entries differ from the manifest.
  records::ReceiveCheckpoint planted{start_.job_id, peer_.id, "Photos", 2, 15, fs::canonical(root_).string(), {}};
  // Adds an entry that claims to be complete, with the right hash for the content on disk, so an
  // entry is dropped because of the manifest and not because its file looks damaged.
  auto held = [&](const std::string &name, const std::string &content) {
    planted.entries[name] = {.sha256 = sha256_hex(content),
                             .final_path = (fs::canonical(root_) / name).string(),
                             .temporary_path = (fs::canonical(root_) / ("." + name + ".part")).string(),
                             .size = content.size(),
                             .completed = true};
  };
  held("kept.txt", kept.content);
  // Held with 5 bytes, while the manifest now lists 10.
  held("changed.txt", "short");
  held("gone.txt", "gone");
  ASSERT_TRUE(transfer::persist_receive_checkpoint(checkpoint_path_, planted, std::nullopt).ok());

  // The script ends after the preparation, so the attempt has to fail; the resume figures have
  // been exchanged by then.
  auto outcome = attempt(preparation(manifest));
  ASSERT_FALSE(outcome.ok()) << "the sender left after the resume exchange";
  auto states = replies_of<records::ControlResumeState>(replies());
  ASSERT_EQ(states.size(), 1u);
  // Only kept.txt counts, with 5 bytes and 1 file, although three entries were saved as complete.
  EXPECT_EQ(states[0], (records::ControlResumeState{
                           kept.content.size(),
                           1,
                           "Resuming from " + transfer::format_byte_size(kept.content.size()) + " already received",
                           {0, 0}}));
  auto offered = replies_of<records::ControlResumeEntries>(replies());
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].entries, (std::vector<TransferEntry>{kept.entry()}));
  auto stored = transfer::parse_receive_checkpoint(read_file(checkpoint_path_));
  ASSERT_TRUE(stored.ok()) << stored.error();
  std::vector<std::string> paths;
  for (const auto &[path, entry] : stored->entries) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"kept.txt"}));
}

// Cut off part-way, the temporary file loses a random tail (more than what was made durable may be
// gone after a crash): the next attempt asks only for what is missing and ends with the whole file.
// A prefix that no longer matches the sender's file costs one failed attempt, then the file comes
// again from its first byte.
TEST_F(IntegrationReceiveTransfer, AResumeAfterACutTemporaryFileEndsWithTheSendersFile) {
  const File photo{"album/photo.raw", pattern(400'000, 11)};
  const std::vector<TransferEntry> manifest{folder("album"), photo.entry()};
  offer(manifest);
  // A fixed seed gives the same cuts on each run, so a failing round can be repeated.
  std::mt19937 random(20261217);

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(root_);
    fs::remove(checkpoint_path_);
    // Only the last of the six rounds damages data; the others shorten the file.
    const bool corrupt = round == 5;

    // Between 1 and 399,999 bytes, so something has been sent and something is still missing.
    std::uint64_t sent_before = std::uniform_int_distribution<std::uint64_t>(1, photo.content.size() - 1)(random);
    std::vector<Step> cut_off = preparation(manifest);
    cut_off.push_back(control(message(folder("album"))));
    send(cut_off, photo, sent_before);
    auto interrupted = attempt(cut_off);
    ASSERT_FALSE(interrupted.ok());
    EXPECT_TRUE(transfer::is_retryable_message(interrupted.error())) << interrupted.error();

    // `checkpoint_` is the object the receive worked on, so after the attempt it names the
    // temporary file really in use.
    const fs::path temporary = checkpoint_.entries.at(photo.path).temporary_path;
    ASSERT_TRUE(fs::exists(temporary));
    const std::uint64_t held = fs::file_size(temporary);
    // Both ends are possible: 0 leaves an empty file, `held` leaves it as it was.
    const std::uint64_t cut = std::uniform_int_distribution<std::uint64_t>(0, held)(random);
    fs::resize_file(temporary, cut);
    if (corrupt) {
      // Growing the file again restores its old length, so its size no longer gives the damage
      // away and only the content does.
      fs::resize_file(temporary, held);  // a tail of zeros stands where data was
    }

    std::vector<Step> resumed = preparation(manifest);
    resumed.push_back(control(message(folder("album"))));
    send(resumed, photo);
    finish(resumed);
    auto outcome = attempt(resumed);
    auto ready = replies_of<records::ControlEntryReady>(replies());
    ASSERT_EQ(ready.size(), 1u);
    // If the cut happened to equal `held`, nothing was damaged and the round has to end like an
    // ordinary resume.
    if (corrupt && cut < held) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_TRUE(transfer::is_retryable_message(outcome.error())) << outcome.error();
      EXPECT_TRUE(replies_of<records::ControlFileAck>(replies()).empty()) << "no FileAck for a failed resume";
      // The bad temporary has to be gone, or the next attempt would resume from the same wrong
      // bytes and fail again.
      EXPECT_FALSE(fs::exists(temporary));
      // The same script serves again, because the sender starts from whatever offset it is asked
      // for.
      outcome = attempt(resumed);
      ready = replies_of<records::ControlEntryReady>(replies());
      ASSERT_EQ(ready.size(), 1u);
      EXPECT_EQ(ready[0].offset, 0u);
    } else {
      // Asking for more than `cut` would skip bytes that are no longer on disk; asking for less
      // only repeats some.
      EXPECT_LE(ready[0].offset, cut);
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, ReceiveEnd::completed);
    // Held and sent bytes add up to the file: resumed at 150,000 of 400,000, exactly 250,000 are
    // sent.
    EXPECT_EQ(sender_->data_bytes_sent(), photo.content.size() - ready[0].offset);
    EXPECT_EQ(read_file(root_ / photo.path), photo.content);
    EXPECT_TRUE(temporaries().empty());
  }
}

// Each case goes through a valid preparation and then breaks one rule of the file loop, so the
// error can only come from that last step.
TEST_F(IntegrationReceiveTransfer, TheLoopRefusesWhatTheProtocolDoesNotAllow) {
  const File a{"a.txt", "alpha"};
  const std::vector<TransferEntry> manifest{a.entry(), folder("docs")};
  struct Case {
    std::string name;
    std::vector<Step> loop;
    std::string error;
  };
  // The file is received in full and then announced again under another hash, so the repeated path
  // alone is what gets refused.
  std::vector<Step> twice;
  send(twice, a);
  twice.push_back(control(message(records::ControlInspectEntry{a.entry(), sha256_hex("other")})));
  std::vector<Case> cases{
      {"file without identity", {control(message(a.entry()))}, std::string(transfer::kIdentityBeforePayload)},
      {"compare entry",
       {control(message(records::ControlCompareEntry{a.entry(), sha256_hex(a.content)}))},
       std::string(transfer::kIdentityBeforePayload)},
      {"entry reused", {control(message(records::ControlEntryReused{}))}, std::string(transfer::kUnexpectedMessage)},
      {"second offer", {control(message(start_))}, std::string(transfer::kUnexpectedMessage)},
      {"finish too early", {control(message(records::ControlFinish{}))}, std::string(transfer::kMissingIdentities)},
      {"same path twice", twice, std::string(transfer::kDuplicateIdentity)},
      {"file not in the manifest",
       {control(message(records::ControlInspectEntry{{"b.txt", 5, false}, sha256_hex("bravo")}))},
       kAttention + "Item was not approved by preflight: b.txt"},
      {"folder not in the manifest",
       {control(message(folder("../up")))},
       kAttention + "Item was not approved by preflight: ../up"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(root_);
    // Without this, a.txt or its entry from one case would still be held in the next and change
    // the answers.
    fs::remove(checkpoint_path_);
    offer(manifest);
    std::vector<Step> steps = preparation(manifest);
    steps.insert(steps.end(), test.loop.begin(), test.loop.end());
    auto outcome = attempt(steps);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), test.error);
    EXPECT_TRUE(fs::exists(checkpoint_path_)) << "only a cancellation removes the checkpoint";
  }
}

// Covers the limit of the manifest from both sides, a cancel before it is complete and a message
// of the wrong kind in its place.
TEST_F(IntegrationReceiveTransfer, TheManifestIsBoundedAndOnlyAManifestIsTaken) {
  auto folders = [](std::size_t count) {
    std::vector<TransferEntry> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(folder("f" + std::to_string(i)));
    return list;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // The outcome and the number of batch acknowledgements are checked together, because the count
    // tells whether a batch was refused before or after it was accepted.
    std::optional<std::string> error;  // none: the transfer completes
    std::size_t acks;
  };
  // Folders only, so there is no file to announce and the finish may follow the preparation
  // directly.
  std::vector<Step> exactly = preparation(folders(256));
  finish(exactly);
  // At 257 entries the batch is refused without an acknowledgement. A cancel between batches comes
  // back as an error after one acknowledgement, whereas a cancel in the file loop ends as
  // `ReceiveEnd::cancelled`.
  const std::vector<Case> cases{
      {"256 entries in one batch", exactly, std::nullopt, 1},
      {"257 entries in one batch",
       {control(message(records::ControlPreflightEntries{folders(257), true})), await_reply()},
       kAttention + std::string(transfer::kManifestTooLarge),
       0},
      {"cancel between batches",
       {control(message(records::ControlPreflightEntries{folders(2), false})), await_reply(),
        control(message(records::ControlCancel{})), await_reply()},
       std::string(transfer::kCancelledBySender),
       1},
      {"an offer instead of a manifest",
       {control(message(start_)), await_reply()},
       kAttention + std::string(transfer::kExpectedManifest),
       0},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(root_);
    fs::remove(checkpoint_path_);
    // Folders add nothing to the totals, so an empty offer fits each of these manifests.
    offer({});
    auto outcome = attempt(test.steps);
    EXPECT_EQ(replies_of<records::ControlPreflightBatchAck>(replies()).size(), test.acks);
    if (!test.error) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), *test.error);
  }
}

// Whatever the sender names and whatever a checkpoint on disk says, nothing outside the receive
// folder is written, moved or removed.
TEST_F(IntegrationReceiveTransfer, AHostileSenderNeverReachesOutsideTheReceiveFolder) {
  const File evil{"victim.txt", "overwritten"};
  // Taken once before all cases; each case is compared with it, so damage done by one cannot
  // become the next one's starting point.
  const auto before = snapshot(outside_);
  struct Case {
    std::string name;
    std::vector<TransferEntry> manifest;
    std::vector<Step> loop;
    // Two moments matter: a trap laid before the attempt can be found by the checks, while one
    // laid after the report has to be caught when the file arrives.
    std::function<void()> plant;         // before the attempt
    std::function<void()> after_report;  // once the report is out
    bool refused_by_report = false;
    std::string error;  // empty: the sender's cancel is recorded
  };
  const std::string up = "../outside/.victim.part";
  const std::string absolute = (outside_ / ".victim.part").string();
  // Goes straight to the file below "sub" without announcing the folder, so the receiver meets the
  // link while it handles the file.
  std::vector<Step> through_link;
  send(through_link, {"sub/victim.txt", "overwritten"});
  std::vector<Step> planted_then_sent;
  send(planted_then_sent, evil);
  finish(planted_then_sent);
  // The first three are refused by the report and need no loop. With the early link, both the
  // folder and the file below it are reported, and the refusal joins the two texts.
  const std::vector<Case> cases{
      {"a path that climbs out", {{up, 4, false}}, {}, {}, {}, true, kAttention + "Unsafe relative path: " + up},
      {"an absolute path", {{absolute, 4, false}}, {}, {}, {}, true, kAttention + "Unsafe relative path: " + absolute},
      {"a link planted before the checks",
       {folder("sub"), {"sub/victim.txt", 11, false}},
       {},
       [&] {
         // The name "sub" is in the manifest and harmless as text; only looking at the disk shows
         // that it leads outside.
         fs::create_directories(root_);
         fs::create_directory_symlink(outside_, root_ / "sub");
       },
       {},
       true,
       kAttention + "Destination contains a link/reparse point: sub. Choose a plain receive folder. \u00b7 " +
           "Destination contains a link/reparse point: sub/victim.txt. Choose a plain receive folder."},
      {"a link planted after the checks",
       {folder("sub"), {"sub/victim.txt", 11, false}},
       through_link,
       {},
       [&] { fs::create_directory_symlink(outside_, root_ / "sub"); },
       false,
       kAttention + "Destination contains a link/reparse point: sub/victim.txt. Choose a plain receive folder."},
      {"a checkpoint whose temporary file lies outside",
       {evil.entry()},
       planted_then_sent,
       [&] {
         // The entry is made to look usable: the 11 synced bytes fit the announced size, and the
         // victim file really holds 12. Loading has to succeed, as `load_checkpoint` asserts, so
         // the refusal comes from the receive itself.
         records::ReceiveCheckpoint planted{start_.job_id, peer_.id, "Photos", 1, 11, root_.string(), {}};
         planted.entries[evil.path] = {.final_path = (outside_ / "victim.txt").string(),
                                       .temporary_path = (outside_ / ".victim.part").string(),
                                       .size = 11,
                                       .synced_length = 11};
         ASSERT_TRUE(transfer::persist_receive_checkpoint(checkpoint_path_, planted, std::nullopt).ok());
       },
       {},
       false,
       kAttention + std::string(transfer::kCheckpointFileOutside)},
      {"the same checkpoint, then the sender cancels",
       {evil.entry()},
       {control(message(records::ControlCancel{}))},
       [&] {
         // A cancel clears away partial files, so here the danger is a deletion: the path in the
         // checkpoint must not be followed.
         records::ReceiveCheckpoint planted{start_.job_id, peer_.id, "Photos", 1, 11, root_.string(), {}};
         planted.entries[evil.path] = {.final_path = (outside_ / "victim.txt").string(),
                                       .temporary_path = (outside_ / ".victim.part").string(),
                                       .size = 11};
         ASSERT_TRUE(transfer::persist_receive_checkpoint(checkpoint_path_, planted, std::nullopt).ok());
       },
       {},
       false,
       ""},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(root_);
    fs::remove(checkpoint_path_);
    offer(test.manifest);
    // Created before planting, because a checkpoint or link refers to this folder.
    fs::create_directories(root_);
    if (test.plant) test.plant();
    // The event is the hook for acting between the checks and the first file, without a race
    // against the receive.
    events_.on_emit = [&](std::string_view event) {
      if (event == "preflight-result" && test.after_report) test.after_report();
    };
    std::vector<Step> steps = preparation(test.manifest);
    steps.insert(steps.end(), test.loop.begin(), test.loop.end());
    auto outcome = attempt(steps);
    // The callback refers to this round's `test`, so it must not outlive the round.
    events_.on_emit = nullptr;
    if (test.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(*outcome, ReceiveEnd::cancelled);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), test.error);
    }
    if (test.refused_by_report) {
      auto reports = replies_of<records::PreflightReport>(replies());
      // The sender has to get the reasons in a report, not just a closed connection.
      ASSERT_EQ(reports.size(), 1u) << "the sender sees the report before the refusal";
      EXPECT_FALSE(reports[0].issues.empty());
    }
    EXPECT_EQ(snapshot(outside_), before);
    std::set<std::string> top;
    // The snapshot covers one folder; this also catches anything new dropped directly beside the
    // receive folder.
    for (const auto &item : fs::directory_iterator(folder_.path())) top.insert(item.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"Received", "app", "outside"}));
  }
}

// The flag is set once the preparation's result is out, before the first file. The error has to be
// retryable and the checkpoint has to stay, so that the transfer can go on once the connection is
// allowed again.
TEST_F(IntegrationReceiveTransfer, ADisabledConnectionStopsTheLoopAndKeepsTheCheckpoint) {
  const File a{"a.txt", pattern(3'000)};
  const File b{"b.txt", pattern(4'000, 9)};
  const std::vector<TransferEntry> manifest{a.entry(), b.entry()};
  offer(manifest);
  std::vector<Step> steps = preparation(manifest);
  send(steps, a);
  send(steps, b);
  finish(steps);
  events_.on_emit = [&](std::string_view event) {
    if (event == "preflight-result") disabled_->store(true);
  };
  auto outcome = attempt(steps);
  events_.on_emit = nullptr;
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), retryable_error(transfer::kConnectionDisabledText));
  EXPECT_TRUE(replies_of<records::ControlEntryReady>(replies()).empty()) << "no file was taken";
  EXPECT_TRUE(fs::exists(checkpoint_path_));
}

// One watch covers every wait of the loop: a sender that falls silent (or a connection disabled)
// between files or inside a file's data ends the receive retryably, never before the wait's limit,
// and what arrived of the file is on disk with its synced length saved.
TEST_F(IntegrationReceiveTransfer, AStallAnywhereInTheLoopEndsItRetryablyWithWhatArrivedSaved) {
  // The cases vary three things: where the stall falls, whether silence or the flag causes it, and
  // whether the file is small or written in batches.
  struct Case {
    std::string name;
    std::uint64_t size;  // of the second file
    bool between_files;  // else inside the second file's data, after 60,000 bytes
    bool disable;        // else the sender falls silent for the wait's limit
    std::string_view error;
    std::chrono::seconds limit;
  };
  // The disabled cases have no limit, since the flag ends them rather than a timeout. Between
  // files the step limit applies, inside a file the limit for file data.
  const Case cases[] = {
      {"silent between files", 100'000, true, false, transfer::kWaitTimedOut, transfer::kTransferStepLimit},
      {"disabled between files", 100'000, true, true, transfer::kConnectionDisabledText, {}},
      {"silent in a small file", 100'000, false, false, transfer::kFileDataTimedOut, transfer::kFileDataLimit},
      {"silent in a large file", 3 << 20, false, false, transfer::kFileDataTimedOut, transfer::kFileDataLimit},
      {"disabled in a small file", 100'000, false, true, transfer::kConnectionDisabledText, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::remove(checkpoint_path_);
    // A case that disabled the connection leaves the flag set, which would stop the next one at
    // once.
    disabled_->store(false);
    // `attempt` destroys the previous sender when it makes a new one. Clearing the pointer keeps
    // the other thread from reading that object, or from taking its old byte count for this
    // case's.
    live_sender_ = nullptr;
    const File a{"a.txt", pattern(3'000)};
    const File b{"b.bin", pattern(c.size, 3)};
    const std::vector<TransferEntry> manifest{a.entry(), b.entry()};
    offer(manifest);
    std::vector<Step> steps = preparation(manifest);
    send(steps, a);
    if (!c.between_files) send(steps, b, 60'000);
    // A reply that never comes keeps the connection open and quiet; ending the script here would
    // make it a lost connection instead.
    steps.push_back(await_reply());  // then silence

    // The name follows from job id and path, so the other thread can watch for the file before the
    // receive has created it.
    const fs::path temporary = root_ / transfer::receiver_temporary_name(start_.job_id, b.path);
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<bool> ended_early{false};
    // Plays the stall beside the blocking `attempt`: it waits until the receive has got to the
    // chosen point, then sets the flag or moves the clock almost to the limit, and finally keeps
    // the clock moving until the attempt is over.
    std::thread staller([&] {
      std::error_code ignored;
      // A large file's data is written in batches: what arrived may still be held in memory, so
      // there the stall begins once the sender has sent it, and a moment later.
      const bool batched = c.size >= (1u << 20);
      auto stalled = [&] {
        if (c.between_files) return fs::exists(root_ / a.path);
        // While the file does not exist yet, `file_size` reports the largest possible value along
        // with the error, so the comparison stays false.
        if (!batched) return fs::file_size(temporary, ignored) == 60'000;
        ScriptedSender *sender = live_sender_.load();
        return sender != nullptr && sender->data_bytes_sent() >= 60'000;
      };
      while (!stop && !stalled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (batched) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.disable) {
        disabled_->store(true);
      } else {
        // Just short of the limit, in the watch's own steps: the receive goes on waiting.
        for (auto waited = std::chrono::milliseconds(0); !stop && waited < c.limit - state::kConnectionCheckPeriod;
             waited += state::kConnectionCheckPeriod) {
          // Small steps let the watch look at the time as it would in real use. The loop ends one
          // period short: with a limit of ten periods it takes nine steps.
          clock_.advance(state::kConnectionCheckPeriod);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Real time for a receive that gave up too soon to return and set `done`; without the
        // pause the early end could go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended_early = done.load();
      }
      while (!stop) {
        // Passes the limit in the silent cases; in the disabled ones it brings on the periodic
        // check that sees the flag.
        clock_.advance(state::kConnectionCheckPeriod);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto outcome = attempt(steps);
    done = true;
    // Has to be set before the join, as the thread's last loop runs until it sees it.
    stop = true;
    staller.join();

    ASSERT_FALSE(outcome.ok());
    EXPECT_FALSE(ended_early);
    EXPECT_EQ(outcome.error(), retryable_error(c.error));
    EXPECT_EQ(read_file(root_ / a.path), a.content);
    auto saved = transfer::parse_receive_checkpoint(read_file(checkpoint_path_));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(saved->entries.at(a.path).completed);
    if (!c.between_files) {
      EXPECT_EQ(saved->entries.at(b.path).synced_length, 60'000u) << "what arrived is saved as synced";
      // The saved length and the file agree at 60,000 bytes, so the next attempt can resume from
      // there without asking for them again.
      EXPECT_EQ(read_file(temporary), b.content.substr(0, 60'000));
    }
  }
}

// One file is complete and the second stands at 4,000 of 9,000 bytes when the cancel arrives. This
// is a regular end, not an error: the finished file stays, and the partial one goes with the
// checkpoint.
TEST_F(IntegrationReceiveTransfer, ACancelIsRecordedAndLeavesNoCheckpointBehind) {
  const File a{"a.txt", pattern(5'000)};
  const File b{"b.txt", pattern(9'000, 5)};
  const std::vector<TransferEntry> manifest{a.entry(), b.entry()};
  offer(manifest);
  // Ties the job to a schedule row, whose id the hook has to report back.
  job_.schedule_id = "row-9";
  std::vector<Step> steps = preparation(manifest);
  send(steps, a);
  send(steps, b, 4'000);
  steps.push_back(control(message(records::ControlCancel{})));
  steps.push_back(await_reply());

  auto outcome = attempt(steps);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, ReceiveEnd::cancelled);
  EXPECT_FALSE(fs::exists(checkpoint_path_));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(read_file(root_ / "a.txt"), a.content) << "completed files are kept";
  ASSERT_EQ(cancelled_rows_.size(), 1u);
  EXPECT_EQ(std::get<0>(cancelled_rows_[0]), "row-9");
  // The third value is the number of files: only a.txt counts, not the part of b.txt.
  EXPECT_EQ(std::get<2>(cancelled_rows_[0]), 1u);
  auto persisted = state_.persisted.read();
  ASSERT_TRUE(persisted.ok());
  // The cancel also leaves one entry in the history, with the same count of one file.
  ASSERT_EQ((*persisted)->history.size(), 1u);
  EXPECT_EQ((*persisted)->history[0].files_transferred, 1u);
}

// A same-name file waits for the receiving user at Finish, and the choice is carried out; a commit
// cut off after its decision was saved is carried out on the next attempt without asking again.
TEST_F(IntegrationReceiveTransfer, SameNameFilesAreReviewedAndAnInterruptedCommitIsFinished) {
  const File incoming{"docs/notes.txt", "incoming copy, twenty-nine b"};
  // As long as the incoming copy, so the sizes cannot tell the two versions apart and the contents
  // have to be compared.
  const std::string existing = "existing copy, twenty-nine b";
  const std::vector<TransferEntry> manifest{folder("docs"), incoming.entry()};
  struct Case {
    std::string choice;
    std::string at_name;  // what stands at the file's own name afterwards
    std::optional<std::string> numbered;
  };
  // Keep-both leaves the existing file at its name and numbers the new one, replace puts the new
  // one there, and keep-existing drops it; a numbered file may appear only in the first case.
  const Case cases[] = {{"keep-both", existing, incoming.content},
                        {"replace", incoming.content, std::nullopt},
                        {"keep-existing", existing, std::nullopt}};
  std::vector<Step> whole = preparation(manifest);
  whole.push_back(control(message(folder("docs"))));
  send(whole, incoming);
  finish(whole);
  for (const auto &test : cases) {
    SCOPED_TRACE(test.choice);
    fs::remove_all(root_);
    fs::remove(checkpoint_path_);
    offer(manifest);
    fs::create_directories(root_ / "docs");
    write_file(root_ / "docs" / "notes.txt", existing);
    // Has to be there before the attempt, since the receive waits at the finish for the answer
    // this object gives.
    conflict_reviewer::Reviewer reviewer(state_.conflict_reviews, test.choice);
    auto outcome = attempt(whole);
    // Called before its results are read, after the attempt no longer needs an answer.
    reviewer.finish();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, ReceiveEnd::completed);
    EXPECT_TRUE(reviewer.answered_);
    EXPECT_EQ(read_file(root_ / "docs" / "notes.txt"), test.at_name);
    EXPECT_EQ(fs::exists(root_ / "docs" / "notes (1).txt"), test.numbered.has_value());
    if (test.numbered) {
      EXPECT_EQ(read_file(root_ / "docs" / "notes (1).txt"), *test.numbered);
    }
    EXPECT_TRUE(temporaries().empty());
  }

  // Staged, then cut off; the saved decision says keep-both but nothing moved yet.
  fs::remove_all(root_);
  fs::remove(checkpoint_path_);
  fs::create_directories(root_ / "docs");
  write_file(root_ / "docs" / "notes.txt", existing);
  // The same script without the finish: the file arrives and is marked for review, but the attempt
  // fails before anyone is asked.
  std::vector<Step> staged = preparation(manifest);
  staged.push_back(control(message(folder("docs"))));
  send(staged, incoming);
  ASSERT_FALSE(attempt(staged).ok());
  // Refers into `checkpoint_`, which the next attempt replaces, so it is used only up to the save
  // below.
  auto &entry = checkpoint_.entries.at(incoming.path);
  ASSERT_TRUE(entry.needs_review);
  // Sets by hand what a commit saves before it moves anything: the chosen numbered name, the mark
  // that it started and the choice.
  entry.final_path = (root_ / "docs" / "notes (1).txt").string();
  entry.commit_started = true;
  entry.commit_choice = records::ConflictChoice::keep_both;
  ASSERT_TRUE(transfer::persist_receive_checkpoint(checkpoint_path_, checkpoint_, std::nullopt).ok());

  // Would answer "replace", the opposite of the saved choice, so asking again would also show in
  // the files: the existing copy would be overwritten.
  conflict_reviewer::Reviewer reviewer(state_.conflict_reviews, "replace");
  auto outcome = attempt(whole);
  reviewer.finish();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(reviewer.seen_.id.empty()) << "the recorded decision is not asked again";
  EXPECT_EQ(read_file(root_ / "docs" / "notes.txt"), existing);
  EXPECT_EQ(read_file(root_ / "docs" / "notes (1).txt"), incoming.content);
  EXPECT_TRUE(temporaries().empty());
}

// A report has to fit one frame. Rather than being refused, a long one has its texts shortened,
// and one that fits passes through unchanged.
TEST(PreflightReportFit, AReportTooLongForOneFrameIsCutNotRefused) {
  records::PreflightReport small{.destination = "/in", .files = 2, .issues = {"one", "two"}};
  EXPECT_EQ(transfer::fit_preflight_report(small), small);

  records::PreflightReport large;
  large.destination = "/srv/" + std::string(4'000, 'd');
  // Odd entries consist of control characters: 3,000 of them take 18,000 bytes once encoded, so
  // measuring the raw text would fall far short. The accented letter takes two bytes, which a
  // careless cut could split.
  for (int i = 0; i < 20; ++i) {
    // Control characters travel as six-byte escapes.
    large.issues.push_back("Name is not allowed: " + std::string(3'000, i % 2 ? '\x01' : 'x') + "\u00e9");
    large.renamed_files.push_back({std::string(4'000, 's'), std::string(4'000, 't')});
  }
  // Higher than the 20 names listed: the count travels on its own and must not be lowered when the
  // list is cut.
  large.renamed_file_count = 31;
  auto fitted = transfer::fit_preflight_report(large);
  EXPECT_LE(transfer::encode_control_message(TransferControl{fitted}).size(), transfer::kMaxControlPlaintext);
  // Every issue survives, in shortened form, so the sender still sees how many there are.
  EXPECT_EQ(fitted.issues.size(), 20u);
  EXPECT_EQ(fitted.renamed_file_count, 31u);
  for (const auto &issue : fitted.issues) {
    EXPECT_TRUE(issue.starts_with("Name is not allowed: ")) << "texts are cut at their end";
  }
  // Reading the message back is the real test of the cuts, since half a character would make the
  // text invalid.
  auto read = transfer::parse_control_message(transfer::encode_control_message(TransferControl{fitted}));
  ASSERT_TRUE(read.ok()) << "cut on character boundaries: " << read.error();

  // The same bound holds for a single long text in another kind of message, through the general
  // function.
  TransferControl blocked{records::ControlPreflightBlocked{std::string(70'000, 'b')}};
  EXPECT_LE(transfer::encode_control_message(transfer::fit_control_message(blocked)).size(),
            transfer::kMaxControlPlaintext);
}

}  // namespace
}  // namespace receive_transfer_test
