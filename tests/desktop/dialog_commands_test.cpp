/*
 * Tests the commands that ask the user for a file or folder, with scripted dialogs in place of
 * real ones. A test queues the next dialog's answer, calls the command, and later reads the
 * recorded titles to see which dialogs were opened and in what order. A cancelled dialog is
 * answered with "ok null", not with an error. Whether arguments are checked before or after the
 * dialog differs between commands, and the tests pin that order.
 */
#include <gtest/gtest.h>

#include "ledger/ledger_writer.hpp"
#include "state/operations.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using nlohmann::json;
using roro::desktop::DialogAnswer;

// A dialog answer has three outcomes: a path, an empty optional for a cancelled dialog, or a
// failure with its own sentence.
const DialogAnswer kCancelled = std::optional<fs::path>();
DialogAnswer chosen(const fs::path &path) { return std::optional<fs::path>(path); }

class DialogCommands : public StartedShell {
 protected:
  void SetUp() override {
    StartedShell::SetUp();
    change_state([](auto &s) { s.peers = {paired("peer-1", "Desk")}; });
  }
  // Leaves a finished log with one entry, a.txt, on disk through the real ledger writer. The
  // export command later finds it by direction and job id, and takes the offered file name from
  // the source.
  void write_ledger(const std::string &direction, const std::string &job_id, const std::string &source) {
    roro::records::LedgerHeader header;
    header.job_id = job_id;
    header.direction = direction;
    header.source_name = source;
    header.app_version = "0.15.4";
    auto writer = roro::ledger::open_ledger(app_data_ / "state.json", header, true);
    roro::records::LedgerEntry entry;
    entry.path = "a.txt";
    entry.outcome = "Transferred";
    roro::ledger::append_ledger_entry(writer, entry);
    roro::ledger::close_ledger(std::move(writer), "Completed", true);
  }
};

TEST_F(DialogCommands, ExportOffersANameFromTheSourceAndSavesTheLog) {
  struct Case {
    std::string direction, source, format, offered;
  };
  // Characters such as spaces and slashes turn into hyphens, hyphens at the ends are trimmed, and
  // underscores stay. If nothing is left, the name becomes "transfer". The limit is 60 characters,
  // not bytes: the accented word has 7, the hyphen makes 8, and 52 of the 70 letters fill the
  // rest.
  const Case cases[] = {
      {"Sent", "Photos 2024/raw", "csv", "Photos-2024-raw-sent-files.csv"},
      {"Received", " ./-- !", "json", "transfer-received-files.json"},
      {"Local", "-x-", "csv", "x-local-files.csv"},
      {"Sent", "_under_score_", "json", "_under_score_-sent-files.json"},
      {"Sent", std::string(80, 'a'), "csv", std::string(60, 'a') + "-sent-files.csv"},
      {"Sent", "Ünïcödé " + std::string(70, 'z'), "csv", "Ünïcödé-" + std::string(52, 'z') + "-sent-files.csv"},
  };
  int n = 0;
  for (const auto &c : cases) {
    // Several cases share the direction "Sent", so each needs its own job id to get its own log.
    std::string job = "job-" + std::to_string(n++);
    write_ledger(c.direction, job, c.source);
    // Deliberately not the offered name, to show that the file goes where the dialog's answer
    // points.
    fs::path target = folder_.path() / (job + "." + c.format);
    dialogs_->answer_next(chosen(target));
    EXPECT_EQ(call("export_transfer_ledger", {{"direction", c.direction}, {"jobId", job}, {"format", c.format}}),
              "ok " + json(target.string()).dump());
    EXPECT_EQ(dialogs_->asked().back(), "Save the file-by-file transfer log | " + c.offered);
    EXPECT_NE(read_file(target).find("a.txt"), std::string::npos);
  }
}

TEST_F(DialogCommands, ExportRefusalsAndCancel) {
  write_ledger("Sent", "job-1", "Docs");
  // The format must be lower case. No dialog answer is queued for these two calls, because both
  // must fail before one opens.
  EXPECT_EQ(call("export_transfer_ledger", {{"direction", "Sent"}, {"jobId", "job-1"}, {"format", "CSV"}}),
            "error Choose either CSV or JSON");
  EXPECT_EQ(call("export_transfer_ledger", {{"direction", "Sent"}, {"jobId", "none"}, {"format", "csv"}}),
            "error No file-by-file log was kept for this transfer");
  EXPECT_TRUE(dialogs_->asked().empty()) << "no dialog before the checks pass";

  fs::path out = folder_.path() / "out";
  fs::create_directories(out);
  dialogs_->answer_next(kCancelled);
  EXPECT_EQ(call("export_transfer_ledger", {{"direction", "Sent"}, {"jobId", "job-1"}, {"format", "csv"}}), "ok null");
  // The chosen file already exists, so the export must refuse and leave the content as it was,
  // even though the path came from the dialog.
  write_file(out / "taken.csv", "mine");
  dialogs_->answer_next(chosen(out / "taken.csv"));
  EXPECT_EQ(call("export_transfer_ledger", {{"direction", "Sent"}, {"jobId", "job-1"}, {"format", "csv"}}),
            "error A file with that name already exists. Choose another name.");
  EXPECT_EQ(read_file(out / "taken.csv"), "mine");
  // A failure of the dialog itself reaches the caller word for word.
  dialogs_->answer_next(roro::fail("The chosen location is not a local file path"));
  EXPECT_EQ(call("export_transfer_ledger", {{"direction", "Sent"}, {"jobId", "job-1"}, {"format", "json"}}),
            "error The chosen location is not a local file path");
  // Only taken.csv may be in the directory, so the refused export left no partial or temporary
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(DialogCommands, ApprovingFolders) {
  fs::path music = folder_.path() / "Music";
  dialogs_->answer_next(kCancelled);
  EXPECT_EQ(call("add_approved_destination"), "ok null");
  EXPECT_TRUE(persisted().approved_destinations.empty());

  dialogs_->answer_next(chosen(music));
  auto first = shell_.call("add_approved_destination", {{"browseEnabled", true}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(fs::is_directory(music)) << "a missing folder is created";
  json row = json::parse(*first);
  EXPECT_EQ(row["name"], "Music");
  EXPECT_EQ(row["browseEnabled"], true);
  // Approves the same folder again with browsing off. The answer must equal the first row in full,
  // so the id is kept as well as the browse setting.
  dialogs_->answer_next(chosen(music));
  EXPECT_EQ(call("add_approved_destination", {{"browseEnabled", false}}), "ok " + *first)
      << "approving again never turns browsing off";

  // The device is checked before a dialog opens: no answer is queued here, and the list of titles
  // below has no entry for this call.
  EXPECT_EQ(call("choose_connection_receive_folder", {{"id", "stranger"}}),
            "error That paired device no longer exists");
  // Choosing a folder that is already approved adds the device to the existing entry; the count
  // stays at one.
  dialogs_->answer_next(chosen(music));
  auto for_device = shell_.call("choose_connection_receive_folder", {{"id", "peer-1"}});
  ASSERT_TRUE(for_device.ok()) << for_device.error();
  EXPECT_EQ(json::parse(*for_device)["allowedPeerIds"], json::array({"peer-1"}));
  EXPECT_EQ(persisted().approved_destinations.size(), 1u);

  // Picking the receive folder itself answers with the built-in default row and stores nothing
  // new.
  dialogs_->answer_next(chosen(receive_));
  EXPECT_EQ(call("add_approved_destination"),
            R"(ok {"id":"default","name":"Default receive folder","enabled":true,"isDefault":true,"browseEnabled":false,"allowedPeerIds":["peer-1"]})");
  EXPECT_EQ(persisted().approved_destinations.size(), 1u);
  EXPECT_EQ(dialogs_->asked(), (std::vector<std::string>{
                                   "Choose a folder to approve for paired devices",
                                   "Choose a folder to approve for paired devices",
                                   "Choose a folder to approve for paired devices",
                                   "Choose this connection's receiving folder",
                                   "Choose a folder to approve for paired devices"}));
}

TEST_F(DialogCommands, ADestinationRequestIsAnsweredOnce) {
  // Expiry times are Unix seconds relative to now: two requests have ten minutes left and one ran
  // out five seconds ago.
  auto now = roro::state::unix_now_secs();
  {
    auto requests = state().destination_requests.lock();
    ASSERT_TRUE(requests.ok());
    (**requests)["cancelled"] = roro::state::DestinationApprovalRequest{"peer-1", "Desk", now + 600};
    (**requests)["approved"] = roro::state::DestinationApprovalRequest{"peer-1", "Desk", now + 600};
    (**requests)["old"] = roro::state::DestinationApprovalRequest{"peer-1", "Desk", now - 5};
  }
  // Cancelling the dialog still uses the request up. The second call finds no request and gets the
  // same sentence as an expired one.
  dialogs_->answer_next(kCancelled);
  EXPECT_EQ(call("approve_destination_request", {{"requestId", "cancelled"}}), "ok null");
  EXPECT_EQ(call("approve_destination_request", {{"requestId", "cancelled"}}), "error This destination request expired");
  EXPECT_EQ(call("approve_destination_request", {{"requestId", "old"}}), "error This destination request expired");
  EXPECT_TRUE((*state().destination_requests.read())->count("old") == 0) << "an expired request stays removed";

  dialogs_->answer_next(chosen(folder_.path() / "For desk"));
  auto row = shell_.call("approve_destination_request", {{"requestId", "approved"}, {"browseEnabled", true}});
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(json::parse(*row)["allowedPeerIds"], json::array({"peer-1"}));
  EXPECT_EQ(json::parse(*row)["browseEnabled"], true);
  // Two dialogs for four calls: neither the repeated nor the expired request opened one. The title
  // takes the device name from the request.
  EXPECT_EQ(dialogs_->asked(), (std::vector<std::string>(2, "Choose a folder to approve for Desk")));
}

TEST_F(DialogCommands, AddingANasFolder) {
  fs::path share = folder_.path() / "share";
  fs::create_directories(share);
  dialogs_->answer_next(kCancelled);
  EXPECT_EQ(call("add_mounted_nas", {{"name", ""}}), "ok null") << "a bad name goes unnoticed when cancelled";

  // The name is checked only once a folder has been chosen. Spaces and a tab trim to nothing,
  // which is below the minimum of one character.
  dialogs_->answer_next(chosen(share));
  EXPECT_EQ(call("add_mounted_nas", {{"name", " \t "}}),
            "error Use a NAS name between 1 and 64 characters without control characters");
  dialogs_->answer_next(chosen(share));
  auto added = shell_.call("add_mounted_nas", {{"name", "  Office share "}});
  ASSERT_TRUE(added.ok()) << added.error();
  json status = json::parse(*added);
  EXPECT_EQ(status["name"], "Office share");
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["detail"], "Folder found. Write access is checked before copying.");

  // The folder is already known, but a replaceId that matches no entry is refused instead of being
  // ignored.
  dialogs_->answer_next(chosen(share));
  EXPECT_EQ(call("add_mounted_nas", {{"name", "Renamed"}, {"replaceId", "removed-id"}}),
            "error That NAS folder was already removed");
  // Without a replaceId the entry is found by its folder, so this call renames it and adds no
  // second one.
  dialogs_->answer_next(chosen(share));
  auto again = shell_.call("add_mounted_nas", {{"name", "Renamed"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(json::parse(*again)["id"], status["id"]) << "the same folder keeps its entry";
  ASSERT_EQ(persisted().mounted_nas.size(), 1u);
  EXPECT_EQ(persisted().mounted_nas[0].name, "Renamed");
  // All five calls opened a dialog, including the two that were then refused.
  EXPECT_EQ(dialogs_->asked(), std::vector<std::string>(5, "Choose an already-mounted NAS folder"));
}

}  // namespace
}  // namespace shell_test
