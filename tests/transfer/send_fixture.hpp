// What the send job's and the queued send's tests share: a selection on disk, a shared state that
// holds the paired device and the row of the send, a page and a keep-awake that record what they
// are told, and a scripted receiver at the other end of an in-memory connection.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/ledger_files.hpp"
#include "ledger/ledger_reading.hpp"
#include "records/json.hpp"
#include "records/reports.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"
#include "runtime/harness.hpp"
#include "runtime/tasks.hpp"
#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"
#include "transfer/file_fixtures.hpp"
#include "transfer/scripted_receiver.hpp"
#include "transfer/send/send_attempt.hpp"

namespace send_fixture {

namespace fs = std::filesystem;
using namespace roro;
using namespace roro::transfer;
using namespace roro::transfer::testing;
using records::TransferControl;

inline const std::string kRetry = "__DIRIRODEVUVORO_RETRYABLE__:";
inline const std::string kAttention = "Pre-transfer checks need attention: ";

// The keep-awake activities begun, with a hook the test may run as one begins.
class RecordingKeepAwake final : public runtime::KeepAwakeActivities {
 public:
  struct Begun {
    std::string job_id;
    std::string direction;
    bool with_flags = false;
  };
  std::unique_ptr<runtime::AwakeActivity> begin(std::string job_id, std::string direction,
                                                std::optional<runtime::ActivityFlags> flags) override {
    {
      std::lock_guard lock(mutex_);
      begun_.push_back({job_id, direction, flags.has_value()});
    }
    if (on_begin) on_begin();
    struct Live final : runtime::AwakeActivity {
      explicit Live(std::atomic<int> &count) : count_(count) { ++count_; }
      ~Live() override { --count_; }
      void set_status(std::string_view) override {}
      std::atomic<int> &count_;
    };
    return std::make_unique<Live>(live);
  }
  void update_activity(std::string_view, std::string_view, std::string_view) override {}
  std::vector<Begun> begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
  }

  std::function<void()> on_begin;
  std::atomic<int> live{0};

 private:
  mutable std::mutex mutex_;
  std::vector<Begun> begun_;
};

// Every event the page would have received, in order.
class RecordingPage final : public runtime::EventSink {
 public:
  RecordingPage(runtime::Runtime *runtime, std::shared_ptr<RecordingKeepAwake> keep_awake)
      : EventSink(runtime, std::move(keep_awake)) {}
  Status emit(std::string_view event, const nlohmann::json &payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  std::vector<records::TransferProgress> progress() const {
    std::vector<records::TransferProgress> list;
    std::lock_guard lock(mutex_);
    for (const auto &[name, payload] : events_) {
      if (name != "transfer-progress") continue;
      auto read = records::read_json_value<records::TransferProgress>(payload);
      EXPECT_TRUE(read.ok()) << payload.dump();
      if (read) list.push_back(*read);
    }
    return list;
  }
  std::vector<nlohmann::json> payloads_of(std::string_view name) const {
    std::vector<nlohmann::json> list;
    std::lock_guard lock(mutex_);
    for (const auto &[event, payload] : events_) {
      if (event == name) list.push_back(payload);
    }
    return list;
  }
  // Whether some progress event has this status and message.
  bool reported(std::string_view status, std::string_view message) const {
    for (const auto &event : progress()) {
      if (event.status == status && event.message == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// A selection "Photos" of two files in two folders, the paired device "peer-1" ("Study PC") and
// the schedule row "job-1" for sending it. Time is a test clock unless real time is asked for.
class SendFixture : public ::testing::Test {
 public:
  explicit SendFixture(bool real_time = false)
      : clock(real_time ? runtime::real_clock() : test_clock), runtime(clock, 4, 2) {
    test_clock.set_auto_advance(true);
    fs::create_directories(photos / "sub");
    write_file(photos / "a.txt", a_bytes);
    write_file(photos / "sub" / "b.bin", b_bytes);

    device.id = "peer-1";
    device.display_name = "Study PC";
    device.os = "linux";
    device.public_key = "S2V5IG9mIHRoZSBzdHVkeSBQQw==";
    row.id = "job-1";
    row.kind = "Queued";
    row.peer_id = device.id;
    row.peer_name = device.display_name;
    row.paths = {photos.string()};
    row.source_name = "Photos";
    row.remote_destination_id = "dest-1";
    row.remote_destination_path = "Holidays/2026";
    row.total_bytes = a_bytes.size() + b_bytes.size();
    row.file_count = 2;
    row.status = "Running";
  }

  // Builds the shared state from `device` and `row` as the test left them.
  void make_state() {
    state::PersistedState document;
    document.peers = {device};
    document.schedules = {row};
    state::StateServices services;
    services.clock = &clock;
    shared = std::make_shared<state::KestrelState>(folder.path() / "app" / "state.json", services,
                                                   state::LoadedIdentity{}, std::move(document));
  }

  SendServices services() {
    if (!shared) make_state();
    TransferConnector connect = [this](const records::PairedDevice &dialled)
        -> asio::awaitable<Result<TransferConnection>> {
      ++connects;
      EXPECT_EQ(dialled.id, device.id);
      if (connect_refusal) co_return fail(*connect_refusal);
      TransferConnection connection{std::move(*pair.sender), receiver_version};
      pair.sender.reset();
      co_return connection;
    };
    return SendServices{shared, page, &runtime, std::move(connect)};
  }

  // Runs `job` against the scripted receiver; returns once both ends have ended.
  template <class T>
  Result<T> exchange(std::function<asio::awaitable<Result<T>>()> job) {
    auto serving = runtime.spawn(receiver.serve(*pair.receiver));
    Result<T> result = runtime::testing::run(runtime, job());
    pair.sender.reset();  // never dialled: the receiver learns it is alone
    (void)runtime::testing::run(runtime, serving.join());
    return result;
  }

  SendRequest request() {
    if (!shared) make_state();
    return SendRequest{.device = device,
                       .job_id = row.id,
                       .paths = row.paths,
                       .source_name = row.source_name,
                       .scheduled = false,
                       .control = control};
  }

  Result<records::SendResult> run_job() {
    auto served = services();
    auto asked = request();
    return exchange<records::SendResult>([&] { return run_send_job(served, asked); });
  }

  records::ScheduledTransfer current_row() {
    auto persisted = shared->persisted.read();
    EXPECT_TRUE(persisted.ok());
    return (*persisted)->schedules.at(0);
  }

  std::vector<records::LedgerRecord> ledger() {
    std::vector<records::LedgerRecord> records;
    auto path = ledger::ledger_path_for_id(shared->state_path, ledger::ledger_id("Sent", row.id));
    if (!path) return records;
    (void)ledger::visit_ledger_records(*path, [&](const records::LedgerRecord &r) { records.push_back(r); });
    return records;
  }

  std::vector<std::string> sent_types() const { return receiver.types; }

  runtime::TestClock test_clock;
  runtime::Clock &clock;
  runtime::Runtime runtime;
  roro_test::TempFolder folder;
  fs::path photos = folder.path() / "Photos";
  std::string a_bytes = patterned(200'000);
  std::string b_bytes = patterned(70'001).substr(1);

  records::PairedDevice device;
  records::ScheduledTransfer row;
  std::shared_ptr<state::KestrelState> shared;
  std::shared_ptr<RecordingKeepAwake> keep_awake = std::make_shared<RecordingKeepAwake>();
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>(&runtime, keep_awake);
  state::JobControl control = state::new_job_control();

  ScriptedReceiver receiver{clock};
  ChannelPair pair = channel_pair();
  std::uint16_t receiver_version = 13;
  std::optional<std::string> connect_refusal;
  std::atomic<int> connects{0};
};

inline TransferControl message(auto value) { return TransferControl{std::move(value)}; }

}  // namespace send_fixture
