// The incoming transfer handler against a scripted sender: how a receive that fails late, fails
// unexpectedly or is blocked leaves the history, the Incoming row and what the sender hears.
#include "transfer/receive/incoming_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "ledger/ledger_files.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_folder.hpp"
#include "transfer/conflict_reviewer.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/receive_leftovers.hpp"
#include "transfer/scripted_sender.hpp"

namespace incoming_handler_test {
namespace {

using roro_test::pattern;
using roro_test::read_file;

namespace fs = std::filesystem;
using namespace roro;
using namespace scripted_sender;
using records::TransferControl;
using records::TransferEntry;

// The sender's side up to the file loop: the approval, no renames, the manifest in the given
// batches, then the acknowledgements, the report, the resume state and one batch of resume entries.
std::vector<Step> admitted_with(const std::vector<std::vector<TransferEntry>> &batches) {
  std::vector<Step> steps{await_reply(), control(message(records::ControlRenameEntries{{}, true}))};
  for (std::size_t i = 0; i < batches.size(); ++i) {
    steps.push_back(control(message(records::ControlPreflightEntries{batches[i], i + 1 == batches.size()})));
    steps.push_back(await_reply());
  }
  for (int i = 0; i < 3; ++i) steps.push_back(await_reply());
  return steps;
}

// A whole job of one file: admitted, inspected, sent in full and finished.
std::vector<Step> one_file_sent_whole(const TransferEntry &file, const std::string &content) {
  std::vector<Step> steps = admitted_with({{file}});
  steps.push_back(control(message(records::ControlInspectEntry{file, sha256_hex(content)})));
  steps.push_back(await_reply());
  steps.push_back(file_content(content));
  steps.push_back(file_end(sha256_hex(content)));
  steps.push_back(await_reply());
  steps.push_back(control(message(records::ControlFinish{})));
  steps.push_back(await_reply());
  return steps;
}

// The Incoming row as the scheduler would keep it, through the hooks the program wires.
struct Row {
  std::string status = "None";
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  int pauses = 0;
};

class IntegrationIncomingHandler : public ::testing::Test {
 protected:
  IntegrationIncomingHandler() {
    fs::create_directories(root_);
    peer_.id = "peer-1";
    peer_.display_name = "Laptop";
    peer_.connection_mode = records::ConnectionMode::both;
    peer_.incoming_policy = records::IncomingPolicy::always_allow;
    auto lists = state_.persisted.lock();
    (*lists)->receive_folder = root_.string();
    (*lists)->peers = {peer_};
  }

  void offer(const std::vector<TransferEntry> &manifest) {
    start_.job_id = "incoming-42";
    start_.schedule_id = start_.job_id;
    start_.source_name = "Photos";
    start_.protocol_version = 13;
    start_.total_files = start_.total_bytes = 0;
    for (const auto &entry : manifest) {
      if (entry.directory) continue;
      start_.total_files += 1;
      start_.total_bytes += entry.size;
    }
  }

  // One connection: the handler's result, with the sender's script played against it.
  Status attempt(std::vector<Step> steps) {
    sender_ = std::make_unique<ScriptedSender>(std::move(steps), "");
    outcome_ = fail("not run");
    Status ran =
        exchange(runtime_, clock_, *sender_, [this](sessions::SecureChannel &channel) { return handle(channel); });
    EXPECT_TRUE(ran.ok()) << ran.error();
    return outcome_;
  }

  asio::awaitable<Status> handle(sessions::SecureChannel &channel) {
    auto session = state_.transfer_sessions.register_session(peer_.id, start_.job_id);
    if (!session) co_return std::move(session).take_error();
    transfer::IncomingTransfer transfer{start_, "job-42", peer_, nullptr, std::move(channel), *session};
    transfer::IncomingHandlerContext context{state_, events_, runtime_, hooks()};
    outcome_ = co_await transfer::handle_incoming_transfer(context, std::move(transfer));
    co_return Status{};
  }

  transfer::IncomingScheduleHooks hooks() {
    return {
        .start = [this](std::string_view, const records::TransferStart &, const records::PairedDevice &) -> Status {
          row_.status = "Running";
          return {};
        },
        .saved_progress = [](std::string_view) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
          return std::nullopt;
        },
        .pause = [this](std::string_view, std::uint64_t bytes, std::uint64_t files, std::string_view) -> Status {
          row_.status = "Waiting";
          row_.bytes = bytes;
          row_.files = files;
          ++row_.pauses;
          return {};
        },
        .block = [this](std::string_view, std::string, std::uint64_t, std::uint64_t) -> Status {
          row_.status = "Blocked";
          return {};
        },
        .finish = [this](std::string_view, std::string_view) -> Status {
          if (finish_failures_ > 0) {
            --finish_failures_;
            return fail("State lock poisoned");
          }
          row_.status = "Completed";
          return {};
        },
        .rows = {[](std::string_view, std::uint64_t, std::uint64_t) {}}};
  }

  std::vector<records::TransferRecord> history() { return (*state_.persisted.read())->history; }
  // The outcome of every file line of the job's received ledger, by path.
  std::map<std::string, std::string> ledger_outcomes() {
    std::map<std::string, std::string> outcomes;
    auto path = ledger::ledger_path_for_id(state_.state_path, ledger::ledger_id("Received", start_.job_id));
    EXPECT_TRUE(path.ok());
    if (!path) return outcomes;
    std::ifstream in(*path);
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line);
      if (record.contains("path") && record.contains("outcome")) outcomes[record["path"]] = record["outcome"];
    }
    return outcomes;
  }
  fs::path checkpoint_file() { return *transfer::receive_checkpoint_path(state_, peer_.id, start_.job_id); }

  roro_test::TempFolder folder_;
  fs::path root_ = folder_ / "Received";
  runtime::TestClock clock_;
  runtime::Runtime runtime_{clock_, 3, 2};
  RecordingEvents events_{&runtime_};
  state::KestrelState state_{folder_ / "app" / "state.json", state::StateServices{.clock = &clock_},
                             state::LoadedIdentity{}, state::PersistedState{}};
  records::TransferStart start_;
  records::PairedDevice peer_;
  Row row_;
  int finish_failures_ = 0;
  std::unique_ptr<ScriptedSender> sender_;
  Status outcome_ = fail("not run");
};

// The files are committed and recorded, then the row cannot be finished: no receipt, the
// checkpoint stays. The sender's next attempt finds every file held and finishes, and the history
// still holds one "Completed" record.
TEST_F(IntegrationIncomingHandler, AFailureAfterTheCommitIsFinishedByTheNextAttemptWithOneHistoryRecord) {
  const std::string content = pattern(70'001);
  const TransferEntry file{"a.bin", content.size(), false};
  offer({file});

  std::vector<Step> first = one_file_sent_whole(file, content);
  finish_failures_ = 1;
  Status failed = attempt(first);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "State lock poisoned");
  EXPECT_EQ(read_file(root_ / "a.bin"), content);
  EXPECT_TRUE(replies_of<records::ControlComplete>(sender_->received()).empty());
  EXPECT_TRUE(fs::exists(checkpoint_file())) << "the next attempt needs it";
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(row_.status, "Waiting") << "nothing runs any more";
  EXPECT_EQ(row_.bytes, content.size());

  std::vector<Step> again = admitted_with({{file}});
  again.push_back(control(message(records::ControlInspectEntry{file, sha256_hex(content)})));
  again.push_back(await_reply());
  again.push_back(control(message(records::ControlFinish{})));
  again.push_back(await_reply());
  Status finished = attempt(again);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(sender_->data_bytes_sent(), 0u);
  auto receipts = replies_of<records::ControlComplete>(sender_->received());
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].message, transfer::kCommittedEverything);
  EXPECT_EQ(receipts[0].reused, (records::ReuseStats{content.size(), 1}));
  EXPECT_EQ(row_.status, "Completed");
  EXPECT_FALSE(fs::exists(checkpoint_file()));
  const auto records = history();
  ASSERT_EQ(records.size(), 1u) << "the second finish adds no second record";
  EXPECT_EQ(records[0].outcome, "Completed");
  EXPECT_EQ(records[0].job_id, start_.job_id);
}

// The sender's side of one whole transfer of `files`, with their contents, up to the receipt.
std::vector<Step> whole_transfer(const std::vector<std::pair<TransferEntry, std::string>> &files) {
  std::vector<TransferEntry> manifest;
  for (const auto &[entry, content] : files) manifest.push_back(entry);
  std::vector<Step> steps = admitted_with({manifest});
  for (const auto &[entry, content] : files) {
    steps.push_back(control(message(records::ControlInspectEntry{entry, sha256_hex(content)})));
    steps.push_back(await_reply());
    steps.push_back(file_content(content));
    steps.push_back(file_end(sha256_hex(content)));
    steps.push_back(await_reply());
  }
  steps.push_back(control(message(records::ControlFinish{})));
  steps.push_back(await_reply());
  return steps;
}

// A second send of files the receive folder already holds: the one with the same bytes is kept
// without a review and counted as already identical; the one that differs is reviewed as ever.
TEST_F(IntegrationIncomingHandler, ASameNameFileWithTheSameBytesIsKeptWithoutAReview) {
  const std::string same = pattern(70'001);
  const std::string incoming = "incoming copy, twenty-nine b";
  const TransferEntry identical{"same.bin", same.size(), false};
  const TransferEntry differing{"notes.txt", incoming.size(), false};
  roro_test::write_file(root_ / "same.bin", same);
  roro_test::write_file(root_ / "notes.txt", "existing copy, twenty-nine b");
  offer({differing, identical});

  conflict_reviewer::Reviewer reviewer(state_.conflict_reviews, "keep-both");
  Status received = attempt(whole_transfer({{differing, incoming}, {identical, same}}));
  reviewer.finish();
  ASSERT_TRUE(received.ok()) << received.error();
  EXPECT_TRUE(reviewer.answered_);
  EXPECT_EQ(reviewer.seen_.name, "notes.txt") << "only the file that differs is asked about";
  EXPECT_EQ(events_.count("file-conflict"), 1u);

  EXPECT_EQ(read_file(root_ / "same.bin"), same);
  EXPECT_EQ(read_file(root_ / "notes (1).txt"), incoming);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 3u) << "no temporary file is left";
  EXPECT_EQ(ledger_outcomes(), (std::map<std::string, std::string>{{"notes.txt", "Transferred"},
                                                                    {"same.bin", "AlreadyIdentical"}}));
  auto receipts = replies_of<records::ControlComplete>(sender_->received());
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].message,
            "Transfer reviewed and verified; recipient chose to keep 1 existing file(s) instead of the incoming copy");
  EXPECT_EQ(receipts[0].reused, (records::ReuseStats{same.size(), 1}));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].reused, (records::ReuseStats{same.size(), 1}));
}

// A received file gets the mode any new file of the user gets: what the umask leaves of 0666.
TEST_F(IntegrationIncomingHandler, ReceivedFilesGetTheModeTheUmaskLeaves) {
  const std::string content = pattern(5'000);
  const TransferEntry file{"a.bin", content.size(), false};
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(root_);
    fs::create_directories(root_);
    offer({file});
    start_.job_id = "incoming-" + std::to_string(mask);
    const mode_t before = ::umask(mask);
    Status received = attempt(whole_transfer({{file, content}}));
    ::umask(before);
    ASSERT_TRUE(received.ok()) << received.error();
    struct stat written {};
    ASSERT_EQ(::stat((root_ / "a.bin").c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 07777, 0666 & ~mask);
  }
}

// A device's attempts that failed after their checkpoint was made leave checkpoints no transfer
// reads again; its next admitted transfer keeps only the newest of them and every resumable one.
TEST_F(IntegrationIncomingHandler, AnAdmittedTransferBoundsTheCheckpointsItsDeviceLeft) {
  auto save = [&](const std::string &job_id) {
    records::ReceiveCheckpoint checkpoint{.job_id = job_id, .peer_id = peer_.id, .receive_root = root_.string()};
    const fs::path path = *transfer::receive_checkpoint_path(state_, peer_.id, job_id);
    EXPECT_TRUE(transfer::persist_receive_checkpoint(path, checkpoint, std::nullopt).ok());
    return path;
  };
  for (std::size_t i = 0; i < 3 * transfer::kIdleCheckpointsPerDevice; ++i) save("incoming-failed-" + std::to_string(i));
  records::ScheduledTransfer row;
  row.id = "incoming-resumable";
  row.direction = std::string(records::kIncoming);
  row.peer_id = peer_.id;
  row.status = std::string(records::kStatusWaiting);
  (*state_.persisted.lock())->schedules.push_back(row);
  const fs::path resumable = save(row.id);

  const std::string content = pattern(5'000);
  const TransferEntry file{"a.bin", content.size(), false};
  offer({file});
  ASSERT_TRUE(attempt(whole_transfer({{file, content}})).ok());

  const auto left = std::distance(fs::directory_iterator(checkpoint_file().parent_path()), fs::directory_iterator());
  EXPECT_EQ(left, static_cast<std::ptrdiff_t>(transfer::kIdleCheckpointsPerDevice + 1));
  EXPECT_TRUE(fs::exists(resumable));
}

// A receive that stops for a reason nobody expected leaves the row waiting for the next attempt
// at once, with the figures saved so far; it is not a connection pause, so no "Waiting" progress
// is shown and nothing is sent.
TEST_F(IntegrationIncomingHandler, AnUnexpectedErrorLeavesTheRowWaitingAtOnce) {
  const std::string content = pattern(5'000);
  const TransferEntry file{"a.bin", content.size(), false};
  offer({file});
  std::vector<Step> steps = admitted_with({{file}});
  steps.push_back(control(message(records::ControlFinish{})));
  steps.push_back(await_reply());

  Status ended = attempt(steps);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), transfer::kMissingIdentities);
  EXPECT_EQ(row_.status, "Waiting");
  EXPECT_EQ(row_.pauses, 1);
  EXPECT_EQ(row_.bytes, 0u);
  for (const auto &[name, payload] : events_.events()) {
    if (name == "transfer-progress") {
      EXPECT_NE(payload.at("status"), "Waiting") << payload.dump();
    }
  }
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(fs::exists(checkpoint_file()));
}

// Twenty folders announced with a size each fail the checks with a long sentence of their own: the
// blocking text outgrows one control message, and the sender still hears it, cut to fit.
TEST_F(IntegrationIncomingHandler, ABlockedReceiveTellsTheSenderEvenWhenItsTextOutgrowsAMessage) {
  std::vector<std::vector<TransferEntry>> batches(2);
  std::vector<TransferEntry> manifest;
  for (int i = 0; i < 20; ++i) {
    std::string path = "f" + std::to_string(i);
    for (int depth = 0; depth < 20; ++depth) path += "/" + std::string(170, static_cast<char>('a' + depth));
    TransferEntry folder{path, 1, true};
    batches[i % 2].push_back(folder);
    manifest.push_back(folder);
  }
  offer(manifest);
  std::vector<Step> steps = admitted_with(batches);
  steps.pop_back();  // after the report, a blocked receive sends its refusal, not the resume state

  Status ended = attempt(steps);
  ASSERT_FALSE(ended.ok());
  ASSERT_TRUE(ended.error().starts_with(transfer::kAttentionPrefix)) << ended.error().substr(0, 200);
  EXPECT_GT(ended.error().size(), transfer::kMaxControlPlaintext);
  EXPECT_EQ(row_.status, "Blocked");
  auto blocked = replies_of<records::ControlPreflightBlocked>(sender_->received());
  ASSERT_EQ(blocked.size(), 1u) << "the sender hears why";
  EXPECT_LT(blocked[0].message.size(), ended.error().size());
  EXPECT_EQ(blocked[0].message.substr(0, 4'000), ended.error().substr(0, 4'000)) << "cut at its end";
  EXPECT_LE(transfer::encode_control_message(message(blocked[0])).size(), transfer::kMaxControlPlaintext);
}

// Saved progress the receive cannot use is the receiving user's to mend: the row is blocked and the sender hears a
// sentence that says what to do, instead of a closed connection it would retry for good.
TEST_F(IntegrationIncomingHandler, SavedProgressThatCannotBeUsedBlocksTheRowAndTellsTheSender) {
  const std::string content = pattern(3'000);
  const TransferEntry file{"a.bin", content.size(), false};
  struct Case {
    std::string name;
    std::function<std::string(std::string)> damage;  // the journal as the next attempt finds it
    std::string root;
    std::string says;
  };
  const Case cases[] = {
      {"a blank line", [](std::string journal) { return journal + "\n"; }, "", "could not open the saved progress"},
      {"text after a record", [](std::string journal) { return journal.substr(0, journal.size() - 1) + " x\n"; }, "",
       "could not open the saved progress"},
      {"another receive folder", [](std::string journal) { return journal; }, "Elsewhere",
       "The receive folder changed since this transfer started"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    offer({file});
    row_ = Row{};
    fs::create_directories(folder_ / "Elsewhere");
    records::ReceiveCheckpoint saved;
    saved.job_id = start_.job_id;
    saved.peer_id = peer_.id;
    saved.receive_root = (c.root.empty() ? root_ : folder_ / c.root).string();
    saved.total_files = 1;
    saved.total_bytes = content.size();
    records::ReceiveCheckpointEntry entry;
    entry.final_path = (root_ / "a.bin").string();
    entry.temporary_path = (root_ / ".a.part").string();
    entry.size = content.size();
    saved.entries["a.bin"] = entry;
    ASSERT_TRUE(transfer::persist_receive_checkpoint(checkpoint_file(), saved, std::nullopt).ok());
    const std::string damaged = c.damage(read_file(checkpoint_file()));
    roro_test::write_file(checkpoint_file(), damaged);

    Status ended = attempt({await_reply(), control(message(records::ControlRenameEntries{{}, true})), await_reply()});
    ASSERT_FALSE(ended.ok());
    EXPECT_TRUE(ended.error().starts_with(transfer::kAttentionPrefix)) << ended.error();
    EXPECT_NE(ended.error().find(c.says), std::string::npos) << ended.error();
    EXPECT_EQ(row_.status, "Blocked");
    EXPECT_EQ(row_.pauses, 0);
    auto blocked = replies_of<records::ControlPreflightBlocked>(sender_->received());
    ASSERT_EQ(blocked.size(), 1u) << "the sender hears why";
    EXPECT_EQ(blocked[0].message, ended.error());
    EXPECT_EQ(read_file(checkpoint_file()), damaged) << "the saved progress is left for the user";
    fs::remove(checkpoint_file());
  }
}

// The sender stopped after the receipt was sent and before it read it: its next start for the job is answered with
// the receipt at once, nothing is received again and the row, history and folder stay as they were.
TEST_F(IntegrationIncomingHandler, AStartForAJobReceivedCompletelyIsAnsweredWithTheReceiptAgain) {
  const std::string content = pattern(9'000);
  const TransferEntry file{"a.bin", content.size(), false};
  offer({file});
  std::vector<Step> first = one_file_sent_whole(file, content);
  ASSERT_TRUE(attempt(first).ok());
  ASSERT_EQ(row_.status, "Completed");
  const std::size_t events_before = events_.events().size();

  row_.status = "Completed, untouched";
  Status repeated = attempt({await_reply()});
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  auto receipts = replies_of<records::ControlComplete>(sender_->received());
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_TRUE(receipts[0].accepted);
  EXPECT_EQ(receipts[0].message, transfer::kCommittedEverything);
  EXPECT_EQ(sender_->received().size(), 1u) << "the receipt is the only answer";
  EXPECT_EQ(row_.status, "Completed, untouched");
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(events_.events().size(), events_before);
  EXPECT_EQ(read_file(root_ / "a.bin"), content);
}

// Which failures of a receive the receiving user must mend (blocked, with a sentence that says what to do) and which a
// retry can cure or need no one (left as they are, so the row waits for the next attempt).
TEST(ReceiveFailureForTheUser, StorageErrorsBlockWithTheirSentenceAndRetryableOnesStay) {
  const std::string storage = "Pre-transfer checks need attention: The receiving device could not write the received "
                              "data: ";
  const std::string storage_end = ". Free space or fix write access to the receive folder, then retry.";
  const std::string retryable = transfer::retryable_error("Transfer connection timed out while receiving file data");
  struct Case {
    std::string text;
    bool loading;
    std::string expected;
  };
  const Case cases[] = {
      {"No space left on device (os error 28)", false, storage + "No space left on device (os error 28)" + storage_end},
      {"Disk quota exceeded (os error 122)", false, storage + "Disk quota exceeded (os error 122)" + storage_end},
      {"Read-only file system (os error 30)", false, storage + "Read-only file system (os error 30)" + storage_end},
      {"Permission denied (os error 13)", false, storage + "Permission denied (os error 13)" + storage_end},
      {"Operation not permitted (os error 1)", false, storage + "Operation not permitted (os error 1)" + storage_end},
      // The same while the saved progress loads: the storage sentence, not the damaged-journal one.
      {"No space left on device (os error 28)", true, storage + "No space left on device (os error 28)" + storage_end},
      // Codes that only end like a storage code are no storage errors.
      {"Invalid argument (os error 22)", false, "Invalid argument (os error 22)"},
      {"Unknown error 513 (os error 513)", false, "Unknown error 513 (os error 513)"},
      {"Connection reset by peer (os error 104)", false, "Connection reset by peer (os error 104)"},
      // A retry can cure these: they never block, whatever they end with.
      {retryable, false, retryable},
      {retryable, true, retryable},
      {transfer::retryable_error("Disk full (os error 28)"), false, transfer::retryable_error("Disk full (os error 28)")},
      // Already the user's to mend, or a stop: as they are.
      {"Pre-transfer checks need attention: Staged copy changed. Retry this transfer.", false,
       "Pre-transfer checks need attention: Staged copy changed. Retry this transfer."},
      {"Verification stopped", true, "Verification stopped"},
      {"Transfer cancelled by sender", true, "Transfer cancelled by sender"},
      // Saved progress that cannot be opened for another cause is the user's too.
      {"Receive checkpoint journal is damaged: expected value", true,
       "Pre-transfer checks need attention: The receiving device could not open the saved progress of this transfer: "
       "Receive checkpoint journal is damaged: expected value. Cancel the transfer and send it again, or repair the "
       "receiving device's storage and retry."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(transfer::for_user_to_mend(c.text, c.loading), c.expected) << c.text << (c.loading ? " (loading)" : "");
  }
}

}  // namespace
}  // namespace incoming_handler_test
