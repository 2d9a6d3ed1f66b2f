#include "transfer/send/file_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/ledger_reading.hpp"
#include "platform/crypto.hpp"
#include "records/ledger_records.hpp"
#include "runtime/harness.hpp"
#include "sessions/pipeline.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_until.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/disk/hash_ahead.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/scripted_receiver.hpp"

namespace roro::transfer {
namespace file_streaming_test {

namespace peer = roro::transfer::testing;
using records::TransferControl;
using Bytes = std::vector<std::uint8_t>;

const std::string kRetry(kRetryableMark);
const std::string kAttention(kAttentionPrefix);

Bytes content_of(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
  return out;
}

std::string sha256_of(const Bytes &bytes) {
  platform::Sha256 hash;
  hash.update(platform::ByteView(bytes));
  return platform::to_hex(*hash.finish());
}

void write_bytes(const std::filesystem::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The "transfer-progress" events, as the page would read them.
class ProgressEvents final : public runtime::EventSink {
 public:
  Status emit(std::string_view event, const nlohmann::json &payload) override {
    std::lock_guard lock(mutex_);
    if (event == kTransferProgressEvent) events_.push_back(payload);
    return {};
  }
  std::vector<nlohmann::json> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The messages of the events with `status`, in order.
  std::vector<std::string> messages(std::string_view status) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto &event : events_) {
      if (event["status"] == status) out.push_back(event["message"]);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> events_;
};

class IntegrationFileStreaming : public ::testing::Test {
 protected:
  IntegrationFileStreaming() : receiver(clock) { clock.set_auto_advance(true); }

  ManifestItem file(const std::string &name, const Bytes &bytes) {
    write_bytes(folder / name, bytes);
    contents[name] = bytes;
    return ManifestItem{folder / name, name, bytes.size(), false};
  }
  ManifestItem file(const std::string &name, std::size_t size) { return file(name, content_of(size, static_cast<std::uint8_t>(name.size()))); }

  SendStatusContext status_context() {
    return SendStatusContext{events, "job-1", "Photos", "Desk", &counters, 0, 0};
  }

  // Runs `sending` against the scripted receiver with a fresh ledger; the ledger is closed after.
  Status exchange(const std::function<asio::awaitable<Status>(FileSending &)> &sending) {
    auto pair = peer::channel_pair(stall);
    records::LedgerHeader header{.job_id = "job-1", .direction = "Sent", .source_name = "Photos",
                                 .peer_name = "Desk", .app_version = "0.15.4"};
    auto ledger = ledger::open_ledger(folder / "state.json", header, true, ledger::LedgerIo{&clock});
    ledger_file = *ledger.path();
    JobProgress progress(events, ProgressSubject{"job-1", "Sent", "Photos", "Desk", 0, 0});
    Status result = runtime::testing::run(
        runtime, peer::run_exchange(receiver, pair, [&](sessions::SecureChannel &channel) -> asio::awaitable<Status> {
          FileSending job{channel, runtime, control, counters, status_context(), ledger, progress};
          co_return co_await sending(job);
        }));
    ledger::close_ledger(std::move(ledger), "Completed", false);
    return result;
  }
  Status send(const std::vector<ManifestItem> &items) {
    return exchange([&](FileSending &job) { return send_files(job, items); });
  }

  std::vector<records::LedgerEntry> ledger_entries() const {
    std::vector<records::LedgerEntry> entries;
    (void)ledger::visit_ledger_records(ledger_file, [&](const records::LedgerRecord &record) {
      if (const auto *entry = std::get_if<records::LedgerEntry>(&record.value)) entries.push_back(*entry);
    });
    return entries;
  }

  // The payload the receiver got for `name` equals the file's bytes from `offset` on.
  void expect_received_from(const std::string &name, std::size_t offset) {
    const Bytes &all = contents.at(name);
    EXPECT_EQ(receiver.files[name].bytes, Bytes(all.begin() + static_cast<std::ptrdiff_t>(offset), all.end()))
        << name << " from " << offset;
  }

  runtime::TestClock clock;
  runtime::Runtime runtime{clock, 3, 2};
  roro_test::TempFolder folder;
  std::map<std::string, Bytes> contents;
  std::shared_ptr<ProgressEvents> events = std::make_shared<ProgressEvents>();
  state::JobControl control = state::new_job_control();
  SentCounters counters;
  std::filesystem::path ledger_file;
  peer::ScriptedReceiver receiver;
  std::optional<peer::WriteStall> stall;
};

TEST_F(IntegrationFileStreaming, FoldersAreAnnouncedAndFilesStreamInPiecesCutFromEachRead) {
  const std::vector<ManifestItem> items = {
      ManifestItem{folder / "docs", "docs", 0, true},
      file("empty", 0),
      file("one-piece", kDataPieceSize),
      file("two-pieces", kDataPieceSize + 1),
      file("two-reads", kStreamReadSize + 10),
  };
  Status sent = send(items);
  ASSERT_TRUE(sent.ok()) << sent.error();

  const std::vector<std::string> expected_types = {
      "Entry", "InspectEntry", "FileEnd", "InspectEntry", "FileEnd", "InspectEntry", "FileEnd",
      "InspectEntry", "FileEnd", "Finish"};
  std::vector<std::string> types;
  for (const auto &type : receiver.types) {
    if (type != "KeepAlive") types.push_back(type);  // digest heartbeats may come between
  }
  EXPECT_EQ(types, expected_types);
  EXPECT_EQ(receiver.of_type("Entry").front(), (TransferControl{records::TransferEntry{"docs", 0, true}}));

  // A full read goes out as 17 pieces of 61,440 and one of 4,096; a piece never spans two reads.
  std::vector<std::size_t> two_reads(17, kDataPieceSize);
  two_reads.push_back(4096);
  two_reads.push_back(10);
  const std::map<std::string, std::vector<std::size_t>> pieces = {
      {"empty", {}}, {"one-piece", {kDataPieceSize}}, {"two-pieces", {kDataPieceSize, 1}}, {"two-reads", two_reads}};
  for (const auto &[name, expected] : pieces) {
    EXPECT_EQ(receiver.files[name].pieces, expected) << name;
    expect_received_from(name, 0);
  }

  // Each file is announced and closed with the digest of its content, and confirmed in the ledger.
  const auto announced = receiver.of_type("InspectEntry");
  const auto ends = receiver.of_type("FileEnd");
  const auto entries = ledger_entries();
  ASSERT_EQ(announced.size(), 4u);
  ASSERT_EQ(ends.size(), 4u);
  ASSERT_EQ(entries.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const ManifestItem &item = items[i + 1];
    const std::string digest = sha256_of(contents[item.relative_path]);
    EXPECT_EQ(announced[i], (TransferControl{records::ControlInspectEntry{{item.relative_path, item.size, false}, digest}}));
    EXPECT_EQ(ends[i], (TransferControl{records::ControlFileEnd{digest}}));
    EXPECT_EQ(entries[i].path, item.relative_path);
    EXPECT_EQ(entries[i].size, item.size);
    EXPECT_EQ(entries[i].sha256, digest);
    EXPECT_EQ(entries[i].outcome, "AcknowledgedByReceiver");
    EXPECT_EQ(entries[i].local_path, item.source_path.string());
    EXPECT_FALSE(entries[i].original_path.has_value());
  }
  const std::uint64_t total = 0 + kDataPieceSize + kDataPieceSize + 1 + kStreamReadSize + 10;
  EXPECT_EQ(counters.bytes_done, total);
  EXPECT_EQ(counters.files_done, 4u);
  EXPECT_EQ(control.transferred_bytes->load(), total);
  EXPECT_EQ(control.transferred_files->load(), 4u);
}

TEST_F(IntegrationFileStreaming, TheReceiversOffsetDecidesWhatIsSent) {
  constexpr std::size_t kSize = 300'000;
  struct Case {
    const char *name;
    std::uint64_t offset;
    bool completed;
    std::size_t received;  // bytes of data the receiver gets
    bool closed;           // FileEnd and FileAck follow
  };
  const Case cases[] = {
      {"nothing saved", 0, false, kSize, true},
      {"a prefix saved", 100'000, false, kSize - 100'000, true},
      {"every byte saved, not yet confirmed", kSize, false, 0, true},
      {"held completely", kSize, true, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    receiver = peer::ScriptedReceiver(clock);
    counters = {};
    const ManifestItem item = file("f", kSize);
    receiver.on_inspect("f", peer::entry_ready(c.offset, c.completed));
    Status sent = send({item});
    ASSERT_TRUE(sent.ok()) << sent.error();
    expect_received_from("f", kSize - c.received);
    EXPECT_EQ(receiver.of_type("FileEnd").size(), c.closed ? 1u : 0u);
    EXPECT_EQ(receiver.types.back(), "Finish");
    EXPECT_EQ(counters.bytes_done, kSize);
    EXPECT_EQ(counters.files_done, 1u);
    const auto entries = ledger_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sha256, sha256_of(contents["f"]));
  }
}

TEST_F(IntegrationFileStreaming, AnswersTheSenderRefuses) {
  constexpr std::size_t kSize = 5000;
  struct Case {
    const char *name;
    peer::Answer inspect_answer;  // empty: EntryReady {0, false}
    peer::Answer file_end_answer;
    std::string failure;
  };
  const Case cases[] = {
      {"reused instead of ready", {peer::say({records::ControlEntryReused{}})}, {},
       "The receiver returned an invalid file checkpoint"},
      {"compare instead of ready", {peer::say({records::ControlCompareEntry{{"f", kSize, false}, std::string(64, 'a')}})}, {},
       "The receiver returned an invalid file checkpoint"},
      {"completed with another size", peer::entry_ready(kSize + 1, true), {},
       "Completed file checkpoint has an invalid size"},
      {"offset past the end", peer::entry_ready(kSize + 1, false), {},
       "The saved checkpoint for f is larger than the source file"},
      {"blocked with marks", peer::blocked(kRetry + kAttention + "Disk full"), {}, kAttention + "Disk full"},
      {"blocked plainly", peer::keep_alives(2, std::chrono::seconds(1)) + peer::blocked("No space"), {},
       kAttention + "No space"},
      {"no confirmation", {}, {peer::say({records::ControlKeepAlive{}}), peer::say({records::ControlFinish{}})},
       "The receiver returned an invalid file confirmation"},
      {"file refused with a retry mark", {}, peer::file_ack(false, kRetry + "Disk full"),
       "Remote device rejected the transfer: Disk full"},
      {"file refused with the prefix", {}, peer::file_ack(false, kAttention + "Quota"),
       "Remote device rejected the transfer: Quota"},
      {"blocked at the confirmation", {}, peer::blocked("Quota"), kAttention + "Quota"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    receiver = peer::ScriptedReceiver(clock);
    const ManifestItem item = file("f", kSize);
    if (!c.inspect_answer.empty()) receiver.on_inspect("f", c.inspect_answer);
    if (!c.file_end_answer.empty()) receiver.on_file_end("f", c.file_end_answer);
    Status sent = send({item});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), c.failure);
    EXPECT_EQ(receiver.of_type("Finish").size(), 0u);
    EXPECT_TRUE(ledger_entries().empty());
  }
}

TEST_F(IntegrationFileStreaming, EveryWaitLastsTwelveSecondsAndKeepAlivesRenewIt) {
  const ManifestItem item = file("f", 1000);
  // Silent after the announcement: the wait ends 12 s later, retryable.
  receiver.on_inspect("f", {peer::fall_silent()});
  auto started = clock.now();
  Status silent = send({item});
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), kRetry + "Transfer connection timed out while waiting for the other device");
  EXPECT_GE(clock.now() - started, std::chrono::seconds(12));
  EXPECT_LT(clock.now() - started, std::chrono::seconds(13));

  // Keep-alives 11 s apart for two minutes, and progress sentences, keep the sender waiting.
  receiver = peer::ScriptedReceiver(clock);
  receiver.on_inspect("f", peer::keep_alives(11, std::chrono::seconds(11)) +
                               peer::Answer{peer::say({records::ControlPreparationProgress{"Checking free space"}})} +
                               peer::entry_ready(0, false));
  receiver.on_file_end("f", peer::keep_alives(3, std::chrono::seconds(11)) + peer::file_ack(true));
  started = clock.now();
  Status kept = send({item});
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_GE(clock.now() - started, std::chrono::seconds(14 * 11));
  EXPECT_EQ(receiver.types.back(), "Finish");
  const auto checking = events->messages("Checking");
  EXPECT_NE(std::find(checking.begin(), checking.end(), "Checking free space"), checking.end());

  // Silence after the data: the confirmation wait ends the same way.
  receiver = peer::ScriptedReceiver(clock);
  receiver.on_file_end("f", {peer::fall_silent()});
  Status unconfirmed = send({item});
  ASSERT_FALSE(unconfirmed.ok());
  EXPECT_EQ(unconfirmed.error(), kRetry + "Transfer connection timed out while waiting for the other device");
}

TEST_F(IntegrationFileStreaming, DataThatCannotLeaveForTwelveSecondsEndsTheSend) {
  // More than the connection's send queue holds: pieces still wait for room when the stall begins.
  const ManifestItem item = file("f", sessions::kSendQueueLimit + 4 * kStreamReadSize);
  // A stall past the limit, and a peer that never reads again: both end the send at the limit,
  // without waiting for the data already queued to leave.
  for (const runtime::Duration held : {runtime::Duration(std::chrono::seconds(30)),
                                       runtime::Duration(std::chrono::hours(24))}) {
    receiver = peer::ScriptedReceiver(clock);
    stall = peer::WriteStall{200'000, held, &clock};
    const auto started = clock.now();
    Status sent = send({item});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), kRetry + "Transfer connection timed out while sending file data");
    EXPECT_GE(clock.now() - started, std::chrono::seconds(12));
    EXPECT_LT(clock.now() - started, std::chrono::seconds(20));  // far from the end of either stall
    EXPECT_TRUE(receiver.of_type("FileEnd").empty());
  }

  // A connection that only slows down (each stall shorter than the limit) delivers the file.
  receiver = peer::ScriptedReceiver(clock);
  stall = peer::WriteStall{200'000, std::chrono::seconds(11), &clock};
  Status slow = send({item});
  ASSERT_TRUE(slow.ok()) << slow.error();
  expect_received_from("f", 0);
}

// A control message the connection does not take within the limit ends the send with its own text.
TEST_F(IntegrationFileStreaming, AControlMessageThatCannotLeaveForTwelveSecondsEndsTheSend) {
  stall = peer::WriteStall{0, std::chrono::hours(24), &clock};
  const auto started = clock.now();
  Status sent = send({ManifestItem{folder / "docs", "docs", 0, true}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), kRetry + "Transfer connection timed out while sending control data");
  EXPECT_GE(clock.now() - started, std::chrono::seconds(12));
  EXPECT_LT(clock.now() - started, std::chrono::seconds(20));
}

TEST_F(IntegrationFileStreaming, ASourceChangedAfterHashingIsCaught) {
  constexpr std::size_t kSize = 200'000;
  struct Case {
    const char *name;
    std::uint64_t offset;
    std::function<void(const std::filesystem::path &)> change;
    std::string failure;
  };
  const Case cases[] = {
      {"cut below the saved prefix", 150'000, [](const std::filesystem::path &p) { std::filesystem::resize_file(p, 100'000); },
       "f changed after the receiver checkpoint was saved"},
      {"rewritten in place", 0,
       [](const std::filesystem::path &p) { write_bytes(p, content_of(kSize, 99)); },
       kAttention + "Source changed during transfer: f. Retry with a stable source."},
      {"rewritten inside the saved prefix", 50'000,
       [](const std::filesystem::path &p) { write_bytes(p, content_of(kSize, 98)); },
       kAttention + "Source changed during transfer: f. Retry with a stable source."},
      {"grown", 0,
       [](const std::filesystem::path &p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << "more";
       },
       kAttention + "Source changed during transfer: f. Retry with a stable source."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    receiver = peer::ScriptedReceiver(clock);
    const ManifestItem item = file("f", kSize);
    receiver.on_inspect("f", peer::Answer{peer::act([&] { c.change(item.source_path); })} +
                                 peer::entry_ready(c.offset, false));
    Status sent = send({item});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), c.failure);
    EXPECT_TRUE(receiver.of_type("FileEnd").empty());
    EXPECT_TRUE(ledger_entries().empty());
  }
}

// A file of several reads, changed before its data goes: the reads made ahead in the old size's
// places never stand in for the file's real bytes.
TEST_F(IntegrationFileStreaming, ASourceCutOrGrownUnderTheReadsAheadIsCaught) {
  constexpr std::uint64_t kSize = 3 * kStreamReadSize + 5;
  const std::pair<const char *, std::function<void(const std::filesystem::path &)>> cases[] = {
      {"cut inside the second read",
       [](const std::filesystem::path &p) { std::filesystem::resize_file(p, kStreamReadSize + kStreamReadSize / 2); }},
      {"grown", [](const std::filesystem::path &p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
  };
  for (const auto &[name, change] : cases) {
    SCOPED_TRACE(name);
    receiver = peer::ScriptedReceiver(clock);
    const ManifestItem item = file("f", kSize);
    receiver.on_inspect("f", peer::Answer{peer::act([&] { change(item.source_path); })} + peer::entry_ready(0, false));
    Status sent = send({item});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), kAttention + "Source changed during transfer: f. Retry with a stable source.");
    EXPECT_TRUE(receiver.of_type("FileEnd").empty());
  }
}

TEST_F(IntegrationFileStreaming, AlreadySavedFilesAreToldAtMostOncePerSecond) {
  std::vector<ManifestItem> items;
  for (int i = 0; i < 10; ++i) {
    items.push_back(file("f" + std::to_string(i), 100));
    // The sixth answer comes a second after the call began; the others at once.
    peer::Answer answer = peer::entry_ready(100, true);
    if (i == 5) answer = peer::Answer{peer::pause_for(std::chrono::seconds(1))} + answer;
    receiver.on_inspect("f" + std::to_string(i), answer);
  }
  Status sent = send(items);
  ASSERT_TRUE(sent.ok()) << sent.error();
  const auto checking = events->messages("Checking");
  std::vector<std::string> already;
  for (const auto &m : checking) {
    if (m.starts_with("Checked ")) already.push_back(m);
  }
  EXPECT_EQ(already, std::vector<std::string>{"Checked 6 already-saved files \u2014 no retransmission"});
  EXPECT_EQ(counters.files_done, 10u);
  EXPECT_EQ(counters.bytes_done, 1000u);
  EXPECT_EQ(ledger_entries().size(), 10u);
  for (const auto &[name, received] : receiver.files) EXPECT_TRUE(received.pieces.empty()) << name;
}

TEST_F(IntegrationFileStreaming, CancelAndADisabledConnectionStopBeforeTheNextRead) {
  struct Case {
    const char *name;
    state::SharedFlag state::JobControl::*flag;
    std::string failure;
  };
  const Case cases[] = {
      {"cancelled", &state::JobControl::cancelled, "Transfer cancelled"},
      {"connection disabled", &state::JobControl::connection_disabled, kRetry + std::string(state::kConnectionDisabled)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    receiver = peer::ScriptedReceiver(clock);
    control = state::new_job_control();
    const ManifestItem first = file("a", 3 * kStreamReadSize);
    const ManifestItem second = file("b", 10);
    // Raised once the file is announced: no data, no FileEnd, no Cancel and nothing of the next file.
    receiver.on_inspect("a", peer::Answer{peer::act([&] { (control.*c.flag)->store(true); })} +
                                 peer::entry_ready(0, false));
    Status sent = send({first, second});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), c.failure);
    EXPECT_TRUE(receiver.files["a"].pieces.empty());
    EXPECT_EQ(receiver.files.count("b"), 0u);
    EXPECT_TRUE(receiver.of_type("FileEnd").empty());
    EXPECT_TRUE(receiver.of_type("Cancel").empty());
  }
}

TEST_F(IntegrationFileStreaming, APauseHoldsTheLoopAndTellsTheReceiver) {
  const ManifestItem first = file("a", 10);
  const ManifestItem second = file("b", 10);
  // Paused while the first file is confirmed; resumed by the receiver's own doing 7 s later.
  receiver.on_file_end("a", peer::Answer{peer::act([&] { control.paused->store(true); })} + peer::file_ack(true));
  receiver.on("SenderPaused", {});
  receiver.on("SenderPaused", {});
  receiver.on("SenderPaused", peer::Answer{peer::pause_for(std::chrono::seconds(1)),
                                           peer::act([&] { control.paused->store(false); })});
  Status sent = send({first, second});
  ASSERT_TRUE(sent.ok()) << sent.error();
  const std::vector<TransferControl> expected = {
      {records::ControlSenderPaused{true}}, {records::ControlSenderPaused{true}},
      {records::ControlSenderPaused{true}}, {records::ControlSenderPaused{false}}};
  EXPECT_EQ(receiver.of_type("SenderPaused"), expected);
  EXPECT_EQ(counters.files_done, 2u);
}

// After a small file's FileEnd the next small file is announced before the FileAck is read; the
// answers are still taken in order, so whatever ends the first file ends the send before any data
// of the second leaves, and only confirmed files reach the ledger.
TEST_F(IntegrationFileStreaming, SmallFilesLeaveTheirFiguresToTheTickerAndABigFileFlushesEverything) {
  // No ticker runs here: an event with moved bytes comes only from a flush at a file's end.
  auto moved_events = [&] {
    std::vector<std::uint64_t> deltas;
    for (const auto &event : events->all()) {
      if (event["payloadDelta"].get<std::uint64_t>() != 0) deltas.push_back(event["payloadDelta"].get<std::uint64_t>());
    }
    return deltas;
  };
  Status sent = send({file("a", 100), file("b", kDataPieceSize + 5), file("c", 7)});
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_TRUE(moved_events().empty());

  const std::uint64_t big = kPipelinedFileSize;
  sent = send({file("d", 100), file("e", big)});
  ASSERT_TRUE(sent.ok()) << sent.error();
  // The big file's flush carries the small file's bytes too: none is lost or told twice.
  EXPECT_EQ(moved_events(), (std::vector<std::uint64_t>{100 + big}));
}

TEST_F(IntegrationFileStreaming, TheNextSmallFileIsAnnouncedBeforeTheConfirmationIsRead) {
  struct Case {
    const char *name;
    std::size_t first_size;
    peer::Answer first_end;
    std::vector<std::string> types;  // every control message the receiver got; empty: not compared
    std::string failure;
    std::size_t ledger_lines;
  };
  // The control messages the receiver got, without the hashing's KeepAlive.
  auto announced = [this] {
    std::vector<std::string> types = receiver.types;
    std::erase(types, "KeepAlive");
    return types;
  };
  const Case cases[] = {
      {"first refused", 10, peer::file_ack(false, "Disk error"), {"InspectEntry", "FileEnd", "InspectEntry"},
       "Remote device rejected the transfer: Disk error", 0},
      {"no confirmation", 10, {peer::fall_silent()}, {"InspectEntry", "FileEnd", "InspectEntry"},
       kRetry + "Transfer connection timed out while waiting for the other device", 0},
      // Whether the second file is announced depends on when the flag is seen; its data never leaves.
      {"cancelled while confirmed", 10,
       peer::Answer{peer::act([this] { control.cancelled->store(true); })} + peer::file_ack(true),
       {}, "Transfer cancelled", 1},
      // A first file of 1 MiB waits for its confirmation before the next is announced.
      {"first of 1 MiB refused", kPipelinedFileSize, peer::file_ack(false, "Disk error"), {"InspectEntry", "FileEnd"},
       "Remote device rejected the transfer: Disk error", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    receiver = peer::ScriptedReceiver(clock);
    control = state::new_job_control();
    counters = SentCounters{};
    const ManifestItem first = file("a", c.first_size);
    const ManifestItem second = file("b", 20);
    receiver.on_file_end("a", c.first_end);
    Status sent = send({first, second});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), c.failure);
    if (!c.types.empty()) {
      EXPECT_EQ(announced(), c.types);
    }
    EXPECT_EQ(receiver.of_type("FileEnd").size(), 1u);
    EXPECT_TRUE(receiver.files["b"].pieces.empty());
    const auto lines = ledger_entries();
    ASSERT_EQ(lines.size(), c.ledger_lines);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].path, "a");
    }
    EXPECT_EQ(counters.files_done, c.ledger_lines);
  }

  // Three small files: each is confirmed once and in order.
  receiver = peer::ScriptedReceiver(clock);
  control = state::new_job_control();
  counters = SentCounters{};
  Status sent = send({file("a", 10), file("b", 0), file("c", 5000)});
  ASSERT_TRUE(sent.ok()) << sent.error();
  const std::vector<std::string> expected = {"InspectEntry", "FileEnd", "InspectEntry", "FileEnd",
                                             "InspectEntry", "FileEnd", "Finish"};
  EXPECT_EQ(announced(), expected);
  for (const char *name : {"a", "b", "c"}) expect_received_from(name, 0);
  const auto lines = ledger_entries();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].path, "a");
  EXPECT_EQ(lines[2].path, "c");
  EXPECT_EQ(lines[2].sha256, sha256_of(contents["c"]));
  EXPECT_EQ(counters.files_done, 3u);
}

// The digest heartbeat: while a file's hashing waits on the pool, one KeepAlive and one "Checking"
// event per second, the first at once; none once the digest is at hand.
TEST_F(IntegrationFileStreaming, HashingKeepsTheReceiverWaitingOncePerSecond) {
  clock.set_auto_advance(false);
  const ManifestItem item = file("f", 1000);
  // Both pool threads busy until released, so the hashing waits its turn.
  std::atomic<bool> release{false};
  std::atomic<int> occupying{0};
  auto occupy = [&] {
    ++occupying;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto busy1 = runtime.spawn(runtime.blocking(occupy));
  auto busy2 = runtime.spawn(runtime.blocking(occupy));
  // Spawned tasks start on their own time: the hashing must not reach the pool before they do.
  const bool both_busy = roro_test::wait_until([&] { return occupying.load() == 2; });
  if (!both_busy) release = true;
  ASSERT_TRUE(both_busy);
  std::thread driver([&] {
    for (std::size_t told = 1; told <= 3; ++told) {
      EXPECT_TRUE(roro_test::wait_until([&] { return events->messages("Checking").size() == told; }));
      clock.advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(roro_test::wait_until([&] { return events->messages("Checking").size() == 4u; }));
    release = true;
  });
  Status sent = send({item});
  driver.join();
  ASSERT_TRUE(sent.ok()) << sent.error();
  const std::vector<std::string> expected = {
      "Comparing SHA-256 on disk \u00b7 0s elapsed \u00b7 no payload sent",
      "Comparing SHA-256 on disk \u00b7 1s elapsed \u00b7 no payload sent",
      "Comparing SHA-256 on disk \u00b7 2s elapsed \u00b7 no payload sent",
      "Comparing SHA-256 on disk \u00b7 3s elapsed \u00b7 no payload sent"};
  EXPECT_EQ(events->messages("Checking"), expected);
  std::vector<std::string> before_announcement;
  for (const auto &type : receiver.types) {
    if (type == "InspectEntry") break;
    before_announcement.push_back(type);
  }
  EXPECT_EQ(before_announcement, std::vector<std::string>(4, "KeepAlive"));
  (void)busy1;
  (void)busy2;
}


TEST_F(IntegrationFileStreaming, HashingAheadGivesTheDigestAndTheIdentityItBeganWith) {
  const ManifestItem item = file("f", 3 * kStreamReadSize + 7);
  struct Case {
    const char *name;
    std::uint64_t size;
    state::SharedFlag state::JobControl::*raised;  // nullptr: none
    std::string failure;                            // empty: the digest
  };
  const Case cases[] = {
      {"whole file", item.size, nullptr, ""},
      {"another size", item.size - 1, nullptr, "File changed before verification: " + item.source_path.string()},
      {"job cancelled", item.size, &state::JobControl::cancelled, "Transfer cancelled"},
      {"connection disabled", item.size, &state::JobControl::connection_disabled,
       kRetry + std::string(state::kConnectionDisabled)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    control = state::new_job_control();
    if (c.raised != nullptr) (control.*c.raised)->store(true);
    HashAhead ahead = HashAhead::start(runtime, item.source_path, c.size, control);
    auto result = runtime::testing::run(runtime, ahead.result());
    EXPECT_TRUE(ahead.ready());
    if (!c.failure.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->sha256, sha256_of(contents["f"]));
    EXPECT_EQ(result->identity, read_file_identity(item.source_path));
    EXPECT_TRUE(digest_still_valid(item.source_path, *result));
  }
}

// A digest computed ahead stands for the file only while the file keeps the identity it had when
// the hashing began; otherwise the file is hashed again before it is announced.
TEST_F(IntegrationFileStreaming, ADigestComputedAheadIsUsedOnlyForAnUnchangedFile) {
  struct Case {
    const char *name;
    std::size_t size;
    bool rewrite;
    bool keep_modified_time;  // the rewrite hides behind the old identity
    std::uint8_t announced_seed;
    std::string failure;
  };
  const Case cases[] = {
      {"unchanged", 100'000, false, false, 1, ""},
      {"rewritten since", 100'000, true, false, 2, ""},
      // Proof that an unchanged identity is trusted: the old digest is announced, and the
      // streamed digest catches the difference.
      {"rewritten behind the same identity", 100'000, true, true, 1,
       kAttention + "Source changed during transfer: f. Retry with a stable source."},
      // A file of one data piece is sent from the bytes its hashing read: the new ones once the
      // identity has changed, the old ones, matching the announced digest, while it stands.
      {"one piece, unchanged", kKeptFileSize, false, false, 1, ""},
      {"one piece, rewritten since", kKeptFileSize, true, false, 2, ""},
      {"one piece, rewritten behind the same identity", 4096, true, true, 1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    receiver = peer::ScriptedReceiver(clock);
    const std::size_t kSize = c.size;
    const ManifestItem item = file("f", content_of(kSize, 1));
    Status sent = exchange([&](FileSending &job) -> asio::awaitable<Status> {
      TransferChannel channel(job.channel, runtime.clock());
      FileSender sender(job, channel);
      HashAhead ahead = HashAhead::start(runtime, item.source_path, item.size, job.control);
      (void)co_await ahead.result();
      if (c.rewrite) {
        const auto modified = std::filesystem::last_write_time(item.source_path);
        write_bytes(item.source_path, content_of(kSize, 2));
        std::filesystem::last_write_time(item.source_path,
                                         c.keep_modified_time ? modified : modified + std::chrono::seconds(1));
      }
      std::optional<HashAhead> given(std::move(ahead));
      const std::function<void()> nothing_next;
      Status file_sent = co_await sender.send_file(item, std::move(given), nothing_next);
      if (!file_sent) co_return file_sent;
      co_return co_await sender.send_finish();
    });
    const auto announced = receiver.of_type("InspectEntry");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(std::get<records::ControlInspectEntry>(announced[0].value).sha256,
              sha256_of(content_of(kSize, c.announced_seed)));
    if (c.failure.empty()) {
      EXPECT_TRUE(sent.ok()) << sent.error();
      EXPECT_EQ(receiver.files["f"].bytes, content_of(kSize, c.announced_seed));
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error(), c.failure);
    }
  }
}

// While one file streams, the next is hashed: the digests still belong to their own files.
TEST_F(IntegrationFileStreaming, EachFileKeepsItsOwnDigestWhenTheNextIsHashedAhead) {
  std::vector<ManifestItem> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back(file("f" + std::to_string(i), content_of(kStreamReadSize / 2 + static_cast<std::size_t>(i) * 1000,
                                                             static_cast<std::uint8_t>(i))));
    if (i == 2) items.push_back(ManifestItem{folder / "sub", "sub", 0, true});
  }
  // The file after the folder changes while the one before it streams: hashed again, not refused.
  receiver.on_inspect("f2", peer::Answer{peer::act([&] {
                                           write_bytes(folder / "f3", content_of(items[4].size, 77));
                                           contents["f3"] = content_of(items[4].size, 77);
                                           std::filesystem::last_write_time(
                                               folder / "f3", std::filesystem::file_time_type::clock::now() +
                                                                  std::chrono::seconds(5));
                                         })} +
                                peer::entry_ready(0, false));
  Status sent = send(items);
  ASSERT_TRUE(sent.ok()) << sent.error();
  const auto announced = receiver.of_type("InspectEntry");
  ASSERT_EQ(announced.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(std::get<records::ControlInspectEntry>(announced[i].value).sha256, sha256_of(contents[name])) << name;
    expect_received_from(name, 0);
  }
}

TEST_F(IntegrationFileStreaming, TheJobsOwnStatusCarriesItsCountersAndOneText) {
  counters = SentCounters{1500, 2};
  set_send_status(SendStatusContext{events, "job-1", "Photos", "Desk", &counters, 9000, 5}, "Waiting",
                  "Waiting for the recipient's incoming-transfer policy");
  const auto emitted = events->all();
  ASSERT_EQ(emitted.size(), 1u);
  const nlohmann::json expected = {
      {"payloadDelta", 0},       {"jobId", "job-1"},     {"direction", "Sent"},
      {"status", "Waiting"},     {"sourceName", "Photos"}, {"peerName", "Desk"},
      {"currentFile", "Waiting for the recipient's incoming-transfer policy"},
      {"bytesDone", 1500},       {"totalBytes", 9000},   {"filesDone", 2},
      {"totalFiles", 5},         {"message", "Waiting for the recipient's incoming-transfer policy"}};
  EXPECT_EQ(emitted[0], expected);
}

}  // namespace file_streaming_test
}  // namespace roro::transfer
