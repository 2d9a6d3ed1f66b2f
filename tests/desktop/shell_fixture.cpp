/*
 * Builds what the shell tests share: setup steps whose keyring, power requests and discovery stay
 * inside the process, dialogs that replay queued answers, and small file and text helpers.
 * StartedShell::SetUp runs the application setup with those steps over a temporary folder, then
 * takes the services that setup put in the registry. The shell's commands hold the same registry,
 * so a test that reads or changes the state works on what the commands see.
 */
#include "shell_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "state/state_file.hpp"

namespace shell_test {

// A file that cannot be opened reads as an empty string, so a test that expects empty content must
// also check that the file exists.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string answer_text(const roro::desktop::CommandAnswer &answer) {
  return answer ? "ok " + *answer : "error " + answer.error();
}

roro::power::AcquirePowerRequest granted_power() {
  struct Granted : roro::power::PowerRequest {};
  return []() -> roro::Result<std::unique_ptr<roro::power::PowerRequest>> {
    return std::unique_ptr<roro::power::PowerRequest>(std::make_unique<Granted>());
  };
}

namespace {

// Registration reports success without doing anything, and shutdown returns no receiver, so there
// is nothing to wait for when a session ends.
class SilentAnnouncer final : public roro::network::ServiceAnnouncer {
 public:
  roro::Status register_service(const roro::network::ServiceDescription &) override { return {}; }
  std::optional<roro::runtime::OneShotReceiver<bool>> shutdown() override { return std::nullopt; }
};

}  // namespace

roro::network::DiscoveryStarter quiet_discovery() {
  return [](roro::network::PresenceHost &, roro::safety::NetworkSharingState &,
            roro::network::DiscoveryParts &parts, std::uint16_t port,
            std::uint64_t) -> roro::Result<roro::network::DiscoverySession> {
    const std::string session_id = "3fa0c9d1e2f3405a8b9c0d1e2f3a4b5c";
    // The outer dereference opens the Result and the inner one the guard. The same id goes into
    // the shared parts and into the advert below, so the two agree.
    auto id = parts.session_id.write();
    if (!id) return roro::fail(id.error());
    **id = session_id;
    roro::network::DiscoverySession session;
    session.responder = std::make_unique<SilentAnnouncer>();
    session.advert = roro::network::make_advert(session_id, {{127, 0, 0, 1}}, {}, port);
    return session;
  };
}

roro::app::SetupSteps memory_steps(std::shared_ptr<roro::app::StateRegistry> registry,
                                       std::shared_ptr<roro::platform::MemoryCredentialStore> store) {
  roro::state::StateServices services;
  services.credentials = std::move(store);
  services.host_name = [] { return roro::Result<std::string>(std::string("test-host")); };
  return roro::app::shared_state_steps(std::move(registry), std::move(services), granted_power(),
                                           {quiet_discovery(), 2});
}

void ScriptedDialogs::answer_next(roro::desktop::DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

roro::desktop::DialogAnswer ScriptedDialogs::pick_folder(const std::string &title) { return next(title); }

roro::desktop::DialogAnswer ScriptedDialogs::save_file(const std::string &title,
                                                       const std::string &suggested_name) {
  return next(title + " | " + suggested_name);
}

roro::desktop::FilesAnswer ScriptedDialogs::pick_files(const std::string &title) {
  auto answer = next(title);
  // A dialog error passes through as an error, while a cancel is a success with an empty list;
  // callers can tell the two apart.
  if (!answer) return roro::fail(answer.error());
  std::vector<fs::path> files;
  if (*answer) files.push_back(**answer);
  return files;
}

std::vector<std::string> ScriptedDialogs::asked() {
  std::lock_guard lock(mutex_);
  return asked_;
}

// The question is recorded before an answer is looked up, so a dialog that ends up cancelled still
// shows in asked(). With one answer X queued, pick_folder("A") gives X, then save_file("B",
// "c.txt") is cancelled, and asked() holds "A" and "B | c.txt". One lock covers both steps, which
// keeps questions and answers in the same order across threads.
roro::desktop::DialogAnswer ScriptedDialogs::next(std::string question) {
  std::lock_guard lock(mutex_);
  asked_.push_back(std::move(question));
  if (answers_.empty()) return std::optional<fs::path>();
  roro::desktop::DialogAnswer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void StartedShell::SetUp() {
  auto store = std::make_shared<roro::platform::MemoryCredentialStore>();
  auto folders = roro::app::setup_app(memory_steps(registry_, store),
                                          {folder_.path() / "data", std::nullopt},
                                          "app.rorozavari.desktop", shell_.events());
  ASSERT_TRUE(folders.ok()) << folders.error();
  auto shared = registry_->services_for("test");
  ASSERT_TRUE(shared.ok());
  shared_ = *shared;
}

// Returns a copy, so the read lock ends with the call and a later change does not show in an
// earlier result.
roro::state::PersistedState StartedShell::persisted() {
  auto persisted = state().persisted.read();
  EXPECT_TRUE(persisted.ok());
  return **persisted;
}

std::vector<std::string> StartedShell::event_names() const {
  std::vector<std::string> names;
  for (const auto &event : shell_.events()->events()) names.push_back(event.name);
  return names;
}

roro::records::PairedDevice paired(const std::string &id, const std::string &name) {
  roro::records::PairedDevice device;
  device.id = id;
  device.display_name = name;
  device.os = "linux";
  return device;
}

}  // namespace shell_test
