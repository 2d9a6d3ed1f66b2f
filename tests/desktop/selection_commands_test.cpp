#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <string>
#include <vector>
#include <mutex>

#include "desktop/shell/dialogs.hpp"
#include "desktop/shell/headless_shell.hpp"
#include "platform/reveal.hpp"
#include "shell_fixture.hpp"
#include "support/poisoned.hpp"
#include "support/wait_until.hpp"

namespace shell_test {
namespace {

using nlohmann::json;
using roro::desktop::DialogAnswer;
using roro::desktop::FilesAnswer;

// The tests hand this text to a dialog as its failure, and the commands must pass it on unchanged.
constexpr const char *kNotLocal = "The chosen location is not a local file path";

// Every dialog takes the next scripted answer (cancelled when none is left); a folder dialog uses
// the first path of it. Remembers each title it was shown with.
class ScriptedPicks final : public roro::desktop::FileDialogs {
 public:
  // Answers are used in the order given. One that no dialog takes stays queued and would go to a
  // later dialog in the same test.
  void answer_next(FilesAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  FilesAnswer pick_files(const std::string &title) override { return next(title); }
  // Turns the shared list answer into a single optional path. A failure stays a failure, an empty
  // list becomes an empty optional, which means cancelled, and of several paths the first one
  // counts.
  DialogAnswer pick_folder(const std::string &title) override {
    auto files = next(title);
    if (!files) return roro::fail(files.error());
    if (files->empty()) return std::optional<fs::path>();
    return std::optional<fs::path>(files->front());
  }
  DialogAnswer save_file(const std::string &title, const std::string &) override { return pick_folder(title); }
  std::vector<std::string> titles() {
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  // The title is noted before the queue is looked at, so a cancelled dialog is remembered too.
  // With no answers left it returns an empty list, which callers read as cancelled and not as a
  // failure.
  FilesAnswer next(const std::string &title) {
    std::lock_guard lock(mutex_);
    titles_.push_back(title);
    if (answers_.empty()) return std::vector<fs::path>();
    FilesAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  // Guards both the answers and the titles, so that a dialog may open on another thread than the
  // one that scripts it.
  std::mutex mutex_;
  std::deque<FilesAnswer> answers_;
  std::vector<std::string> titles_;
};

// Records "item {path}" or "folder {path}" for each thing shown; answers `failure` when set.
class RecordingReveal final : public roro::platform::LocationReveal {
 public:
  roro::Status show_item(const fs::path &item) override { return record("item " + item.string()); }
  roro::Status show_folder(const fs::path &folder) override { return record("folder " + folder.string()); }
  std::vector<std::string> shown;
  std::optional<std::string> failure;

 private:
  // The request is noted before the failure is returned, so a reveal that fails still appears in
  // shown.
  roro::Status record(std::string what) {
    shown.push_back(std::move(what));
    if (failure) return roro::fail(*failure);
    return {};
  }
};

using roro_test::poison;

class SelectionCommands : public ::testing::Test {
 protected:
  // The shell was built with registry_ while it was still empty; setup_app fills that same
  // registry, so commands have services to work on from here. The state taken from it is shared
  // with them, which lets a test seed or poison what a command will see. Each result is asserted
  // before it is dereferenced.
  void SetUp() override {
    auto folders = roro::app::setup_app(memory_steps(registry_, std::make_shared<roro::platform::MemoryCredentialStore>()),
                                            {temp_.path() / "data", std::nullopt}, "app.rorozavari.desktop",
                                            shell_.events());
    ASSERT_TRUE(folders.ok()) << folders.error();
    receive_ = folders->default_receive;
    auto shared = registry_->services_for("test");
    ASSERT_TRUE(shared.ok());
    state_ = shared->state;
    state_file_ = folders->app_data / "state.json";
  }
  std::string call(std::string_view name, json args = json::object()) {
    return answer_text(shell_.call(name, std::move(args)));
  }
  // The first star unwraps the lock result and the second the guard. The store is copied before
  // the guard goes at the end of the statement, so the caller holds no lock. Use it only while the
  // lock is not poisoned, since the result is not checked.
  roro::state::SourceSelection source_selection() { return **state_->source_selection.read(); }
  roro::state::DestinationSelection destination_selection() { return **state_->destination_selection.read(); }
  // Replaces both stores, locking one after the other, so that a test starts from known contents
  // whatever the case before it left.
  void set_selections(roro::state::SourceSelection source, roro::state::DestinationSelection destination) {
    **state_->source_selection.lock() = std::move(source);
    **state_->destination_selection.lock() = std::move(destination);
  }
  std::string receive_folder() { return (*state_->persisted.read())->receive_folder; }
  // Reads the file where receive_folder() reads memory. Comparing the two tells a change that was
  // saved from one that was merely made.
  std::string saved_receive_folder() { return json::parse(read_file(state_file_)).at("receive_folder"); }
  fs::path folder(const std::string &name) {
    fs::create_directories(temp_ / name);
    return temp_ / name;
  }
  // The file holds exactly one byte, which the expected totalBytes of a preview relies on.
  fs::path file(const std::string &name) {
    write_file(temp_ / name, "x");
    return temp_ / name;
  }

  TempFolder temp_;
  std::shared_ptr<roro::app::StateRegistry> registry_ = std::make_shared<roro::app::StateRegistry>();
  std::shared_ptr<ScriptedPicks> dialogs_ = std::make_shared<ScriptedPicks>();
  std::shared_ptr<RecordingReveal> reveal_ = std::make_shared<RecordingReveal>();
  // Members are built in the order they are declared, so registry_, dialogs_ and reveal_ must stay
  // above shell_. Below it, they would be handed over before they exist.
  roro::desktop::HeadlessShell shell_{roro::desktop::CommandServices{"0.15.4", registry_, nullptr, dialogs_, reveal_}};
  std::shared_ptr<roro::state::KestrelState> state_;
  fs::path receive_, state_file_;
};

TEST_F(SelectionCommands, EachPickAnswersAndReplacesItsWholeStoreACancelledOneKeepsIt) {
  const fs::path a = file("a.txt"), b = file("b b.txt"), tree = folder("tree");
  const std::vector<fs::path> none;
  struct Case {
    std::string command;
    std::vector<fs::path> picked;
    std::string title, answer;
    roro::state::SourceSelection source;
    roro::state::DestinationSelection destination;
  };
  // Both stores are set to this marker before each case, so one that a pick should have replaced,
  // or should have left alone, can be told from the other.
  const std::vector<std::string> stale_source{"stale"};
  const std::optional<std::string> stale_destination{"stale"};
  // The pair is picked as b, a and must be answered and stored in that order, with the marker gone
  // and not extended. Source picks leave the destination store alone, and the destination pick
  // leaves the source store alone. A cancelled source pick answers an empty list, a cancelled
  // destination pick null.
  const Case cases[] = {
      {"pick_source_files", {b, a}, "Choose files to send", json({b, a}).dump(), {b, a}, stale_destination},
      {"pick_source_files", none, "Choose files to send", "[]", stale_source, stale_destination},
      {"pick_source_folder", {tree}, "Choose a folder tree to send", json({tree}).dump(), {tree}, stale_destination},
      {"pick_source_folder", none, "Choose a folder tree to send", "[]", stale_source, stale_destination},
      {"pick_local_destination", {tree}, "Choose a local destination", json(tree).dump(), stale_source, tree.string()},
      {"pick_local_destination", none, "Choose a local destination", "null", stale_source, stale_destination},
  };
  for (const auto &c : cases) {
    set_selections(stale_source, stale_destination);
    dialogs_->answer_next(c.picked);
    EXPECT_EQ(call(c.command), "ok " + c.answer) << c.command;
    EXPECT_EQ(dialogs_->titles().back(), c.title) << c.command;
    EXPECT_EQ(source_selection(), c.source) << c.command;
    EXPECT_EQ(destination_selection(), c.destination) << c.command;
  }
  EXPECT_TRUE(reveal_->shown.empty());
}

TEST_F(SelectionCommands, AFailedPickKeepsTheStores) {
  for (const char *command : {"pick_source_files", "pick_source_folder", "pick_local_destination"}) {
    set_selections({"kept"}, "kept");
    dialogs_->answer_next(roro::fail(kNotLocal));
    EXPECT_EQ(call(command), std::string("error ") + kNotLocal) << command;
    EXPECT_EQ(source_selection(), roro::state::SourceSelection{"kept"}) << command;
    EXPECT_EQ(destination_selection(), "kept") << command;
  }
  // The locks stay poisoned from here on, so the checks that read the stores have to come first.
  poison(state_->source_selection);
  poison(state_->destination_selection);
  for (const char *command : {"pick_source_files", "pick_source_folder", "pick_local_destination"}) {
    // The dialog itself succeeds, so the error can only come from storing the pick.
    dialogs_->answer_next(std::vector<fs::path>{temp_.path()});
    EXPECT_EQ(call(command), "error Selection lock poisoned") << command;
  }
  for (const char *kind : {"source-selection", "destination-selection"}) {
    EXPECT_EQ(call("open_known_location", {{"kind", kind}}), "error Selection lock poisoned") << kind;
  }
}

TEST_F(SelectionCommands, ChooseReceiveFolderCreatesStoresAndSavesIt) {
  // None of these three folders exists yet, so the command has to create the whole chain.
  const fs::path chosen = temp_ / "new" / "deeper" / "Inbox";
  dialogs_->answer_next(std::vector<fs::path>{chosen});
  EXPECT_EQ(call("choose_receive_folder"), "ok " + json(chosen).dump());
  EXPECT_EQ(dialogs_->titles().back(), "Choose where received files are saved");
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_EQ(receive_folder(), chosen.string());
  EXPECT_EQ(saved_receive_folder(), chosen.string());
  EXPECT_TRUE(shell_.events()->events().empty()) << "no event follows";

  // No answer is queued, so the dialog counts as cancelled and the folder chosen before stays.
  EXPECT_EQ(call("choose_receive_folder"), "ok null") << "cancelled";
  EXPECT_EQ(receive_folder(), chosen.string());

  // A folder can't be created beneath a plain file. The error comes before the setting changes, as
  // the last two checks show for memory and for the saved file.
  dialogs_->answer_next(std::vector<fs::path>{file("plain.txt") / "sub"});
  EXPECT_EQ(call("choose_receive_folder"), "error Not a directory (os error 20)");
  dialogs_->answer_next(roro::fail(kNotLocal));
  EXPECT_EQ(call("choose_receive_folder"), std::string("error ") + kNotLocal);
  EXPECT_EQ(receive_folder(), chosen.string());
  EXPECT_EQ(saved_receive_folder(), chosen.string());
}

TEST_F(SelectionCommands, ChooseReceiveFolderKeepsTheChangeWhenTheSaveFails) {
  // With a directory in its place, state.json can't be saved. The command answers with the error
  // but does not take back the new folder it has already put in memory.
  fs::remove(state_file_);
  fs::create_directory(state_file_);
  const fs::path chosen = folder("elsewhere");
  dialogs_->answer_next(std::vector<fs::path>{chosen});
  EXPECT_EQ(call("choose_receive_folder"), "error Could not preserve the current state: Is a directory (os error 21)");
  EXPECT_EQ(receive_folder(), chosen.string()) << "the next successful save writes it";

  poison(state_->persisted);
  dialogs_->answer_next(std::vector<fs::path>{chosen});
  EXPECT_EQ(call("choose_receive_folder"), "error State lock poisoned");
}

class KnownLocations : public SelectionCommands {
 protected:
  // Adds records whose paths exist, are absent or point to something deleted. The base SetUp has
  // to come first, as it sets receive_ and state_. The rows go into memory without a save, and the
  // lock is released when this method returns, before a command needs it.
  void SetUp() override {
    SelectionCommands::SetUp();
    fs::create_directories(receive_);
    auto persisted = state_->persisted.lock();
    ASSERT_TRUE(persisted.ok());
    (*persisted)->history = {history_record("r1", "j1", folder("received").string()),
                             history_record("r2", "j2", std::nullopt),
                             history_record("r3", "j3", (temp_ / "deleted").string())};
    (*persisted)->schedules = {
        // The first row has both a destination and a path, and the destination wins. The next two
        // have no destination, so the first path is used if there is one. The last three name a
        // file in their detail text: one that exists, one that is missing and one that is reached
        // through a link.
        schedule_row("s-dest", folder("dest").string(), {sent_file_.string()}, ""),
        schedule_row("s-paths", std::nullopt, {sent_file_.string(), tree_.string()}, ""),
        schedule_row("s-empty", std::nullopt, {}, ""),
        schedule_row("s-named", std::nullopt, {sent_file_.string(), tree_.string()},
                     "Pre-transfer checks need attention: Windows-incompatible filename: tree/in side/bad:name.txt. "
                     "Rename it and retry."),
        schedule_row("s-gone", std::nullopt, {sent_file_.string(), tree_.string()},
                     "Windows-incompatible filename: tree/missing.txt. Rename it"),
        schedule_row("s-link", std::nullopt, {sent_file_.string(), tree_.string()},
                     "Windows-incompatible filename: tree/link/bad:name.txt. Rename it"),
    };
  }
  // Sets the fields a lookup needs and leaves the others at their defaults. Both ids are given
  // because a history entry can be found by either.
  static roro::records::TransferRecord history_record(std::string record_id, std::string job_id,
                                                      std::optional<std::string> local_path) {
    roro::records::TransferRecord record;
    record.record_id = std::move(record_id);
    record.job_id = std::move(job_id);
    record.local_path = std::move(local_path);
    return record;
  }
  // An empty detail stands for a row that names no troublesome file, so a source-issue lookup
  // falls back to its paths.
  static roro::records::ScheduledTransfer schedule_row(std::string id, std::optional<std::string> destination,
                                                       std::vector<std::string> paths, std::string detail) {
    roro::records::ScheduledTransfer row;
    row.id = std::move(id);
    row.destination = std::move(destination);
    row.paths = std::move(paths);
    row.detail = std::move(detail);
    return row;
  }

  fs::path sent_file_ = file("sent.txt");
  fs::path tree_ = folder("tree");
  // Must stay below tree_, which it uses. It makes a folder with a space in its name and a link
  // beside it leading to the same folder, so tree/link/bad:name.txt reaches the same file by way
  // of a link. The colon is what Windows would refuse in the name.
  fs::path named_item_ = [this] {
    fs::create_directories(tree_ / "in side");
    fs::create_symlink(tree_ / "in side", tree_ / "link");
    return file("tree/in side/bad:name.txt");
  }();
};

TEST_F(KnownLocations, EachKindRevealsItsRecordedPath) {
  const std::string unavailable = "error That recorded location is unavailable";
  const fs::path picked = folder("picked");
  // The file comes first in the source selection, and the first entry is the one that gets
  // revealed.
  set_selections({sent_file_.string(), tree_.string()}, picked.string());
  struct Case {
    json args;
    std::string answer, shown;  // shown: what the file manager was asked, "" for nothing
  };
  // Files are revealed as items and folders are opened. Two failures are kept apart: "unavailable"
  // means that no path is recorded, "no longer exists" that the recorded one is missing, as for
  // j3. For a source issue the name in the detail is looked up under the selected tree, so s-named
  // shows bad:name.txt itself. If that file is missing or lies behind a link, as for s-gone and
  // s-link, the row's first path, sent.txt, is shown instead.
  const Case cases[] = {
      {{{"kind", "receive"}, {"id", "ignored"}}, "ok null", "folder " + receive_.string()},
      {{{"kind", "Receive"}}, "error That location type is not allowed", ""},
      {{{"kind", "downloads"}, {"id", "r1"}}, "error That location type is not allowed", ""},
      {{{"kind", "history"}, {"id", nullptr}}, "error A history ID is required", ""},
      {{{"kind", "history"}, {"id", "r1"}}, "ok null", "folder " + (temp_ / "received").string()},
      {{{"kind", "history"}, {"id", "j1"}}, "ok null", "folder " + (temp_ / "received").string()},
      {{{"kind", "history"}, {"id", "r2"}}, unavailable, ""},
      {{{"kind", "history"}, {"id", "nobody"}}, unavailable, ""},
      {{{"kind", "history"}, {"id", "j3"}}, "error That file or folder no longer exists", ""},
      {{{"kind", "schedule"}}, "error A schedule ID is required", ""},
      {{{"kind", "schedule"}, {"id", "s-dest"}}, "ok null", "folder " + (temp_ / "dest").string()},
      {{{"kind", "schedule"}, {"id", "s-paths"}}, "ok null", "item " + sent_file_.string()},
      {{{"kind", "schedule"}, {"id", "s-empty"}}, unavailable, ""},
      {{{"kind", "schedule"}, {"id", "nothing"}}, unavailable, ""},
      {{{"kind", "schedule-source-issue"}}, "error A transfer ID is required", ""},
      {{{"kind", "schedule-source-issue"}, {"id", "nothing"}}, "error That transfer no longer exists", ""},
      {{{"kind", "schedule-source-issue"}, {"id", "s-named"}}, "ok null", "item " + named_item_.string()},
      {{{"kind", "schedule-source-issue"}, {"id", "s-gone"}}, "ok null", "item " + sent_file_.string()},
      {{{"kind", "schedule-source-issue"}, {"id", "s-link"}}, "ok null", "item " + sent_file_.string()},
      {{{"kind", "schedule-source-issue"}, {"id", "s-paths"}}, "ok null", "item " + sent_file_.string()},
      {{{"kind", "schedule-source-issue"}, {"id", "s-empty"}}, unavailable, ""},
      {{{"kind", "source-selection"}}, "ok null", "item " + sent_file_.string()},
      {{{"kind", "destination-selection"}}, "ok null", "folder " + picked.string()},
  };
  for (const auto &c : cases) {
    // Cleared for each case, so that a refused request is seen to reveal nothing and an accepted
    // one exactly one thing.
    reveal_->shown.clear();
    EXPECT_EQ(call("open_known_location", c.args), c.answer) << c.args.dump();
    EXPECT_EQ(reveal_->shown, c.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shown})
        << c.args.dump();
  }
}

TEST_F(KnownLocations, EmptyStoresAndVanishedPathsAreUnavailable) {
  // With no scripted answers both dialogs are cancelled, which leaves the stores as empty as they
  // started.
  EXPECT_EQ(call("pick_source_files"), "ok []");
  EXPECT_EQ(call("pick_local_destination"), "ok null");
  EXPECT_EQ(call("open_known_location", {{"kind", "source-selection"}}), "error That recorded location is unavailable");
  EXPECT_EQ(call("open_known_location", {{"kind", "destination-selection"}}),
            "error That recorded location is unavailable");
  // These paths are recorded but were never created, so the answer changes from unavailable to no
  // longer existing.
  set_selections({(temp_ / "gone.txt").string()}, (temp_ / "gone").string());
  EXPECT_EQ(call("open_known_location", {{"kind", "source-selection"}}), "error That file or folder no longer exists");
  EXPECT_EQ(call("open_known_location", {{"kind", "destination-selection"}}),
            "error That file or folder no longer exists");
  // SetUp created this folder, so it has to be deleted before the receive kind can fail.
  fs::remove_all(receive_);
  EXPECT_EQ(call("open_known_location", {{"kind", "receive"}}), "error That file or folder no longer exists");
  EXPECT_TRUE(reveal_->shown.empty());
  EXPECT_EQ(call("open_known_location", {{"id", "r1"}}),
            "error invalid args `kind` for command `open_known_location`: command open_known_location missing "
            "required key kind");
}

TEST_F(KnownLocations, FileManagerFailuresAndAPoisonedStateAreAnswered) {
  // The receive folder exists, so the command gets as far as the file manager, and this text can
  // come from nowhere else.
  reveal_->failure = "No such file or directory (os error 2)";
  EXPECT_EQ(call("open_known_location", {{"kind", "receive"}}), "error No such file or directory (os error 2)");
  poison(state_->persisted);
  EXPECT_EQ(call("open_known_location", {{"kind", "history"}}), "error A history ID is required")
      << "the id is checked before the lock";
  // With an id supplied, all four kinds get past the argument checks and meet the poisoned lock.
  // The id r1 matches no schedule, but that is not found out.
  for (const char *kind : {"receive", "history", "schedule", "schedule-source-issue"}) {
    EXPECT_EQ(call("open_known_location", {{"kind", kind}, {"id", "r1"}}), "error State lock poisoned") << kind;
  }
}

TEST_F(SelectionCommands, OpenApprovedLocationRevealsTheResolvedFolder) {
  fs::create_directories(receive_ / "sub");
  const std::string forgotten =
      "error Pre-transfer checks need attention: The selected destination was forgotten on the receiving device. "
      "Choose another destination.";
  struct Case {
    std::string destination, relative, answer, shown;
  };
  // The destination's own folder is shown by the path it is configured with, a subfolder by its
  // canonical path. The two spellings differ when the temporary folder itself lies behind a link.
  // An unknown destination and a missing subfolder get separate sentences.
  const Case cases[] = {
      {"default", "", "ok null", "folder " + receive_.string()},
      {"default", "sub", "ok null", "folder " + fs::canonical(receive_ / "sub").string()},
      {"no-such-destination", "", forgotten, ""},
      {"default", "missing",
       "error Pre-transfer checks need attention: The selected destination subfolder no longer exists. Choose "
       "another destination.",
       ""},
  };
  for (const auto &c : cases) {
    reveal_->shown.clear();
    EXPECT_EQ(call("open_approved_location", {{"destinationId", c.destination}, {"relativePath", c.relative}}),
              c.answer)
        << c.destination << " " << c.relative;
    EXPECT_EQ(reveal_->shown, c.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shown});
  }
  reveal_->shown.clear();
  // Two steps up lead out of the receive folder. Only the error prefix is checked, together with
  // the fact that nothing was revealed.
  auto escaped = call("open_approved_location", {{"destinationId", "default"}, {"relativePath", "../.."}});
  EXPECT_EQ(escaped.rfind("error ", 0), 0u) << escaped;
  EXPECT_TRUE(reveal_->shown.empty()) << "nothing outside the approved folder is shown";
  // The destination is still known after this, so the answer speaks of a missing folder and not of
  // a forgotten destination.
  fs::remove_all(receive_);
  EXPECT_EQ(call("open_approved_location", {{"destinationId", "default"}, {"relativePath", ""}}),
            "error That file or folder no longer exists");
}

TEST_F(SelectionCommands, InspectPathsAnswersThePreviewOfTheGivenPaths) {
  const fs::path sel = folder("sel");
  write_file(sel / "a.txt", "hello");
  fs::create_directories(sel / "sub");
  write_file(sel / "sub" / ".env", "K=1");
  // The target is relative to sub, so it resolves to sel/a.txt inside the selection. The link is
  // followed and its five bytes are counted a second time.
  fs::create_symlink("../a.txt", sel / "sub" / "again.txt");
  // This target lies outside sel, so the link is listed as skipped and adds neither a file nor
  // bytes.
  fs::create_symlink(file("outside.txt"), sel / "out");
  const fs::path pem = temp_ / "other.pem";
  write_file(pem, "PEM!");
  const fs::path gone = temp_ / "gone";
  // Links judged by their own names as well as their targets'.
  write_file(temp_ / ".env.local.real", "K=2");
  // The link has a sensitive name and an ordinary target; with plain.txt below it is the other way
  // round. Both must be reported, under the name that was selected.
  fs::create_symlink(sel / "a.txt", temp_ / "id_rsa");
  fs::create_symlink(temp_ / ".env.local.real", temp_ / "plain.txt");

  struct Case {
    json args;
    std::string answer;
  };
  // In the first case a.txt has 5 bytes, .env 3, the link again.txt 5 and other.pem 4, which makes
  // four files and 17 bytes. In the case with two links the targets have 5 and 3 bytes, which
  // makes 8, and linkedFileCount stays 0 because links selected directly are not counted there.
  // One missing path fails the whole preview.
  const Case cases[] = {
      {{{"paths", {sel.string(), pem.string()}}},
       "ok {\"sourceName\":\"2 selected items\",\"fileCount\":4,\"totalBytes\":17,"
       "\"sensitiveFiles\":[\"sel/sub/.env\",\"other.pem\"],\"linkedFileCount\":1,"
       "\"skippedLinks\":[\"sel/out \u00b7 target is outside the selected folder\"]}"},
      {{{"paths", {pem.string()}}},
       "ok {\"sourceName\":\"other.pem\",\"fileCount\":1,\"totalBytes\":4,\"sensitiveFiles\":[\"other.pem\"],"
       "\"linkedFileCount\":0,\"skippedLinks\":[]}"},
      {{{"paths", {pem.string(), gone.string()}}},
       "error Pre-transfer checks need attention: " + gone.string() +
           " is not a readable file or folder. Restore it or select the source again."},
      {{{"paths", {(temp_ / "id_rsa").string(), (temp_ / "plain.txt").string()}}},
       "ok {\"sourceName\":\"2 selected items\",\"fileCount\":2,\"totalBytes\":8,"
       "\"sensitiveFiles\":[\"id_rsa\",\"plain.txt\"],\"linkedFileCount\":0,\"skippedLinks\":[]}"},
      {{{"paths", {"sel/a.txt"}}},
       "error Select the items again by their full paths: sel/a.txt is not an absolute path"},
      {{{"paths", {""}}}, "error Select the items again: a selected path is empty"},
      {json::object(),
       "error invalid args `paths` for command `inspect_paths`: command inspect_paths missing required key paths"},
  };
  for (const auto &c : cases) EXPECT_EQ(call("inspect_paths", c.args), c.answer) << c.args.dump();
  EXPECT_TRUE(source_selection().empty()) << "the page's paths are not a pick";
}

// The walk runs on the program's command queue: the window's thread hands the call over and
// returns, other commands answer meanwhile, and queued calls answer in the order they came even
// when the first walks far more than the second.
TEST_F(SelectionCommands, QueuedWalksLeaveTheCallerFreeAndAnswerInOrder) {
  const fs::path big = folder("big");
  // One byte in each file, so the expected file count and byte total are both 3000.
  for (int i = 0; i < 3000; ++i) write_file(big / ("f" + std::to_string(i)), "x");
  const fs::path small = file("small.txt");
  auto program = registry_->services_for("test")->program;

  // The first task on the queue waits at this gate, so both walks are certain to be pending when
  // the answers are checked. Without it a quick walk could finish before the check. A shared
  // future is used because it can be copied into the task.
  std::promise<void> open_gate;
  auto gate = open_gate.get_future().share();
  ASSERT_TRUE(program->queue_blocking([gate] { gate.wait(); }));

  // Answers may arrive on another thread, so the vector is touched under this lock while calls are
  // outstanding.
  std::mutex mutex;
  std::vector<std::string> answers;
  auto record = [&](roro::desktop::CommandAnswer answer) {
    std::lock_guard lock(mutex);
    answers.push_back(answer_text(answer));
  };
  // The large walk goes first, so if the two ran side by side the small one would be likely to
  // answer before it and fail the order check.
  shell_.dispatcher().invoke("inspect_paths", {{"paths", {big.string()}}}, record);
  shell_.dispatcher().invoke("inspect_paths", {{"paths", {small.string()}}}, record);
  // This call returns while the gate is still closed, so it can't have waited for the blocked
  // queue.
  EXPECT_EQ(call("get_receive_folder"), "ok " + json(receive_.string()).dump()) << "the window is not held up";
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answers.empty()) << "both calls wait their turn behind the queue's earlier work";
  }
  // The gate has to open before the wait below, since neither walk can start until then.
  open_gate.set_value();
  ASSERT_TRUE(roro_test::wait_until([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 2;
  }));
  // Both callbacks have run by now and no others are due, so the answers can be read without the
  // lock.
  EXPECT_EQ(answers[0], "ok {\"sourceName\":\"big\",\"fileCount\":3000,\"totalBytes\":3000,\"sensitiveFiles\":[],"
                        "\"linkedFileCount\":0,\"skippedLinks\":[]}");
  EXPECT_EQ(answers[1], "ok {\"sourceName\":\"small.txt\",\"fileCount\":1,\"totalBytes\":1,"
                        "\"sensitiveFiles\":[],\"linkedFileCount\":0,\"skippedLinks\":[]}");
}

}  // namespace
}  // namespace shell_test
