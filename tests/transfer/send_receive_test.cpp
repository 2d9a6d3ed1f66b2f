// The real send job against the real receiving engine over one in-memory secure connection: the two
// sides' halves of the protocol must fit together, and the files must arrive whole.
#include <gtest/gtest.h>

#include <fstream>

#include "send_fixture.hpp"
#include "support/file_bytes.hpp"
#include "transfer/protocol/transfer_connection.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/receive_loop.hpp"
#include "transfer/receive/rename_details.hpp"

namespace send_receive_test {
namespace {

using roro_test::read_file;

using namespace send_fixture;

// Runs a whole send and a whole receive as two tasks on one runtime, joined by the fixture's
// channel pair. The send job takes the sending end through the connector from `services()`, while
// `receive()` plays the accepting device on the other end. What the receive learns stays in
// members such as `ended` and `checkpoint`, which the test reads only after joining both tasks.
class IntegrationSendToReceive : public SendFixture {
 protected:
  // Both halves share the base's `clock` reference, so this one choice puts sender and receiver on
  // real time together.
  IntegrationSendToReceive() : SendFixture(/*real_time=*/true) {}

  // The receiving device's half of one connection: accept the offer, take the renames, run the
  // receive and answer with the save receipt.
  asio::awaitable<Status> receive(sessions::SecureChannel &channel) {
    auto offered = co_await wait_for_peer_message(channel, clock);
    if (!offered) co_return std::move(offered).take_error();
    auto *offer = std::get_if<records::TransferStart>(&offered->value);
    if (!offer) co_return fail("Expected an offer");
    start = *offer;
    // The receiver's own copy gets a distinct id, so "job-1" becomes "incoming-job-1". The
    // checkpoint request below still carries the sender's original id separately.
    start.job_id = "incoming-" + offer->job_id;
    TransferControl approval{records::ControlIncomingApproval{true, false, "Accepted"}};
    if (auto sent = co_await send_control_message(channel, clock, approval); !sent) co_return sent;
    // The offer's rename count tells the reader how many to expect, and they are read only once
    // the approval has gone out.
    auto renames = co_await read_rename_details(channel, clock, offer->rename_count);
    if (!renames) co_return std::move(renames).take_error();
    job.renames = std::move(*renames);

    CheckpointLoadRequest request{.older_path = folder / "receiver" / "older.json",
                                  .current_path = checkpoint_path,
                                  .sender_job_id = offer->job_id,
                                  .offer = start,
                                  .peer_id = sender.id,
                                  .receive_folder = inbox,
                                  .hooks = {disabled, std::make_shared<std::atomic<bool>>(false),
                                            std::make_shared<std::atomic<std::uint64_t>>(0)}};
    auto loaded = load_receive_checkpoint_blocking(request);
    if (!loaded) co_return std::move(loaded).take_error();
    checkpoint = loaded->checkpoint;
    SavedCounters saved{loaded->verified.bytes, loaded->verified.files};
    ReceiveContext context{channel, clock,  runtime,    receiver_page,   receiving->conflict_reviews,
                           start,   sender, checkpoint, checkpoint_path, disabled,
                           nullptr};
    // The outcome is kept in a member because the returned Status can only say whether the
    // exchange failed, not how the receive ended.
    ended = co_await receive_transfer(context, inbox, job, saved, *receiving, rows);
    if (!ended) co_return std::move(ended).take_error();
    // Sent last, so a receive that returns an error never produces a receipt claiming the files
    // were saved.
    TransferControl receipt{
        records::ControlComplete{true, "Receiver committed and verified every file", inbox.string(), {}}};
    co_return co_await send_control_message(channel, clock, receipt);
  }

  fs::path inbox = folder.path() / "Inbox";
  fs::path checkpoint_path = folder.path() / "receiver" / "transfer-checkpoints" / "current.json";
  // Kept under "receiver", while the sender's state lives under "app", so the two devices share no
  // state file.
  std::shared_ptr<state::KestrelState> receiving = std::make_shared<state::KestrelState>(
      folder.path() / "receiver" / "state.json", state::StateServices{.clock = &clock}, state::LoadedIdentity{},
      state::PersistedState{});
  // Separate from the fixture's `page`, so events counted on it come from the receiving side
  // alone.
  RecordingPage receiver_page{&runtime, nullptr};
  records::PairedDevice sender{.id = "peer-0", .display_name = "Laptop"};
  records::TransferStart start;
  IncomingJob job;
  IncomingRowHooks rows;
  records::ReceiveCheckpoint checkpoint;
  state::SharedFlag disabled = std::make_shared<std::atomic<bool>>(false);
  // Starts as a failure, so a receive that returns early cannot look like a finished one.
  Result<ReceiveEnd> ended = fail("not run");
};

TEST_F(IntegrationSendToReceive, TheSendersFilesArriveWholeAndTheReceiptIsAccepted) {
  fs::create_directories(checkpoint_path.parent_path());
  auto served = services();
  auto asked = request();
  // Spawned before the send because the next line blocks this thread until the send job ends, and
  // that job needs a live peer to answer its offer.
  auto receiving_side = runtime.spawn(receive(*pair.receiver));
  auto sent = runtime::testing::run(runtime, run_send_job(served, asked));
  auto received = runtime::testing::run(runtime, receiving_side.join());

  ASSERT_TRUE(sent.ok()) << sent.error();
  // Two layers are checked: whether the joined task gave a value at all, then the Status that
  // `receive()` returned.
  ASSERT_TRUE(received.has_value());
  ASSERT_TRUE(received->ok()) << received->error();
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ(*ended, ReceiveEnd::completed);
  EXPECT_EQ(read_file(inbox / "Photos" / "a.txt"), a_bytes);
  // `b_bytes` drops the first of 70,001 patterned bytes, leaving 70,000 that start one step into
  // the pattern, so its content does not begin like that of `a_bytes`.
  EXPECT_EQ(read_file(inbox / "Photos" / "sub" / "b.bin"), b_bytes);
  for (const auto &[path, entry] : checkpoint.entries) EXPECT_TRUE(entry.completed) << path;
  EXPECT_EQ(receiver_page.payloads_of("preflight-result").size(), 1u);
}

}  // namespace
}  // namespace send_receive_test
