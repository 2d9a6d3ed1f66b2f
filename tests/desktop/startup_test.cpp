/*
 * Runs the application setup over a temporary data folder and checks what it registers, writes,
 * keeps and deletes. The fixture does not start anything by itself: each test calls start() when
 * it is ready, so it can place files first or call commands while no state is registered. The
 * shell and the setup share one registry, which is how commands come to see the state. A relaunch
 * is imitated by a second setup with a new registry over the same data folder and credential
 * store.
 */
#include <gtest/gtest.h>

#include "ledger/ledger_files.hpp"
#include "ledger/ledger_writer.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using roro::app::StateRegistry;

// A finished transfer's ledger beside the state file, closed by its trailer.
fs::path closed_ledger(const fs::path &app_data, const std::string &job_id) {
  roro::records::LedgerHeader header;
  header.job_id = job_id;
  header.direction = "Sent";
  header.source_name = "Photos";
  header.app_version = "0.15.4";
  auto writer = roro::ledger::open_ledger(app_data / "state.json", header, true);
  // The path is copied out before the writer is moved into close_ledger, as the writer must not be
  // used after that.
  fs::path path = *writer.path();
  roro::ledger::close_ledger(std::move(writer), "Completed", true);
  return path;
}

class StartUp : public ::testing::Test {
 protected:
  roro::Result<roro::app::AppFolders> start(std::optional<fs::path> downloads = std::nullopt) {
    return roro::app::setup_app(memory_steps(registry_, store_), {folder_.path() / "data", downloads},
                                    "app.rorozavari.desktop", shell_.events());
  }
  std::string call(std::string_view name) { return answer_text(shell_.call(name)); }

  // The order of these members matters: app_data_ is derived from folder_, and shell_ takes a copy
  // of registry_, so each must be declared after what it uses.
  TempFolder folder_;
  fs::path app_data_ = folder_.path() / "data" / "app.rorozavari.desktop";
  std::shared_ptr<roro::platform::MemoryCredentialStore> store_ =
      std::make_shared<roro::platform::MemoryCredentialStore>();
  std::shared_ptr<StateRegistry> registry_ = std::make_shared<StateRegistry>();
  roro::desktop::HeadlessShell shell_{roro::desktop::CommandServices{"0.15.4", registry_, nullptr}};
};

TEST_F(StartUp, CommandsBeforeSetupAnswerTheStateError) {
  EXPECT_EQ(call("get_device_info"), "error state not registered for command `get_device_info`");
  EXPECT_EQ(call("get_app_version"), R"(ok "0.15.4")") << "the version needs no state";
}

TEST_F(StartUp, FirstStartRegistersAStateWhoseReceiveFolderFallsBackToApplicationData) {
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(fs::exists(app_data_ / "state.json"));
  // The answer is JSON, so the path stands in quotes.
  EXPECT_EQ(call("get_receive_folder"), "ok \"" + (app_data_ / "Rorozavari Received").string() + "\"");
  EXPECT_FALSE(fs::exists(app_data_ / "Rorozavari Received")) << "the receive folder is not created";
  EXPECT_EQ(call("get_network_status"),
            R"(ok {"enabled":false,"expiresAt":null,"reason":"Sharing starts off. Local copies work without network access."})");
}

TEST_F(StartUp, DownloadsFolderIsTheReceiveFolderBase) {
  ASSERT_TRUE(start(folder_.path() / "Downloads").ok());
  EXPECT_EQ(call("get_receive_folder"),
            "ok \"" + (folder_.path() / "Downloads" / "Rorozavari Received").string() + "\"");
}

TEST_F(StartUp, StoredKeepAwakeSettingHoldsNoPowerRequestAtStart) {
  ASSERT_TRUE(start().ok());
  // Without its "enabled" argument the command must fail and leave the setting alone; only the
  // first five characters are compared, so the sentence may change.
  ASSERT_EQ(call("set_keep_awake").substr(0, 5), "error");
  ASSERT_EQ(answer_text(shell_.call("set_keep_awake", {{"enabled", true}})),
            R"(ok {"enabled":true,"active":false,"error":null})");

  // A second start over the same folder reads the setting back from the state file.
  auto registry = std::make_shared<StateRegistry>();
  roro::desktop::HeadlessShell again{roro::desktop::CommandServices{"0.15.4", registry, nullptr}};
  ASSERT_TRUE(roro::app::setup_app(memory_steps(registry, store_), {folder_.path() / "data", std::nullopt},
                                       "app.rorozavari.desktop", nullptr)
                  .ok());
  EXPECT_EQ(answer_text(again.call("get_power_status")), R"(ok {"enabled":true,"active":false,"error":null})");
}

TEST_F(StartUp, DamagedStateEndsSetupAndStaysByteForByte) {
  // The JSON breaks off inside the peers array, so it cannot be parsed as a whole.
  const std::string damaged = "{\"device_id\": \"abc\", \"peers\": [";
  write_file(app_data_ / "state.json", damaged);
  // A start that succeeds deletes a closed ledger nothing refers to, so finding this one
  // afterwards shows that setup stopped before that cleanup.
  fs::path orphan = closed_ledger(app_data_, "job-orphan");

  auto folders = start();
  ASSERT_FALSE(folders.ok());
  // rfind with position 0 tests for a prefix; the rest of the sentence holds a path and a cause
  // that vary.
  EXPECT_EQ(folders.error().rfind("Rorozavari state is damaged and was not overwritten: ", 0), 0u)
      << folders.error();
  EXPECT_EQ(read_file(app_data_ / "state.json"), damaged);
  EXPECT_FALSE(fs::exists(app_data_ / "state.json.bak"));
  EXPECT_TRUE(fs::exists(orphan)) << "no ledger is deleted when setup fails";
  EXPECT_EQ(call("get_paired_devices"), "error state not registered for command `get_paired_devices`");
}

TEST_F(StartUp, ClosedLedgersThatNothingRefersToAreDeletedAtEveryStart) {
  fs::path early_orphan = closed_ledger(app_data_, "job-early");
  ASSERT_TRUE(start().ok());
  EXPECT_FALSE(fs::exists(early_orphan));

  // The history refers to one ledger; the other is closed and unreferenced.
  auto shared = registry_->services_for("test");
  ASSERT_TRUE(shared.ok());
  {
    // The inner scope gives up the lock on the persisted state before save_persisted_state is
    // handed the same state.
    auto persisted = shared->state->persisted.lock();
    ASSERT_TRUE(persisted.ok());
    roro::records::TransferRecord record;
    record.record_id = "r1";
    // This job id ties the history record to the ledger of the same job. The two ledgers below
    // differ only in their job id and are written after the first start, so the second start can
    // only tell them apart by this record.
    record.job_id = "job-kept";
    record.direction = "Sent";
    (*persisted)->history.push_back(record);
  }
  ASSERT_TRUE(roro::state::save_persisted_state(*shared->state).ok());
  fs::path kept = closed_ledger(app_data_, "job-kept");
  fs::path orphan = closed_ledger(app_data_, "job-orphan");

  auto registry = std::make_shared<StateRegistry>();
  ASSERT_TRUE(roro::app::setup_app(memory_steps(registry, store_), {folder_.path() / "data", std::nullopt},
                                       "app.rorozavari.desktop", nullptr)
                  .ok());
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(orphan));
}

}  // namespace
}  // namespace shell_test
