// A started application without a window: setup run over a throw-away application-data folder
// with an in-memory keyring, and a headless shell whose commands receive the state it built.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <vector>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/setup.hpp"
#include "desktop/shell/dialogs.hpp"
#include "desktop/shell/headless_shell.hpp"
#include "platform/credentials.hpp"
#include "state/kestrel_state.hpp"
#include "state/state_file.hpp"
#include "support/temp_folder.hpp"

namespace shell_test {

namespace fs = std::filesystem;

using TempFolder = roro_test::TempFolder;

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, const std::string &bytes);

// "ok {json}" or "error {sentence}", so a table row shows both kinds of answer.
std::string answer_text(const roro::desktop::CommandAnswer &answer);

roro::power::AcquirePowerRequest granted_power();
// Discovery that announces nothing and sees nobody: the session id is set, as real discovery
// does, so that pairing codes can be issued; peers are dialled by address.
roro::network::DiscoveryStarter quiet_discovery();
// Setup over an in-memory keyring, with quiet discovery and a small task runtime.
roro::app::SetupSteps memory_steps(std::shared_ptr<roro::app::StateRegistry> registry,
                                       std::shared_ptr<roro::platform::MemoryCredentialStore> store);

// Answers each dialog with the next scripted answer (cancelled when none is left) and remembers
// what it was asked: the title, and for a save dialog " | " and the offered name.
class ScriptedDialogs final : public roro::desktop::FileDialogs {
 public:
  void answer_next(roro::desktop::DialogAnswer answer);
  roro::desktop::DialogAnswer pick_folder(const std::string &title) override;
  roro::desktop::DialogAnswer save_file(const std::string &title, const std::string &suggested_name) override;
  // One scripted answer: a cancel is no files, a path is one file.
  roro::desktop::FilesAnswer pick_files(const std::string &title) override;
  std::vector<std::string> asked();

 private:
  roro::desktop::DialogAnswer next(std::string question);
  std::mutex mutex_;
  std::deque<roro::desktop::DialogAnswer> answers_;
  std::vector<std::string> asked_;
};

class StartedShell : public ::testing::Test {
 protected:
  void SetUp() override;

  // Changes the persisted state as another part of the program would, and saves it.
  template <class Change>
  void change_state(Change &&change) {
    {
      auto persisted = state().persisted.lock();
      ASSERT_TRUE(persisted.ok());
      change(**persisted);
    }
    ASSERT_TRUE(roro::state::save_persisted_state(state()).ok());
  }
  roro::state::PersistedState persisted();
  roro::state::KestrelState &state() { return *shared_.state; }
  std::string call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return answer_text(shell_.call(name, std::move(args)));
  }
  std::vector<std::string> event_names() const;

  TempFolder folder_;
  fs::path app_data_ = folder_.path() / "data" / "app.rorozavari.desktop";
  fs::path receive_ = app_data_ / "Rorozavari Received";
  std::shared_ptr<roro::app::StateRegistry> registry_ = std::make_shared<roro::app::StateRegistry>();
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  roro::desktop::HeadlessShell shell_{roro::desktop::CommandServices{"0.15.4", registry_, nullptr, dialogs_}};
  roro::app::SharedServices shared_;
};

roro::records::PairedDevice paired(const std::string &id, const std::string &name);

}  // namespace shell_test
