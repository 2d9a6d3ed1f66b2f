// A ledger on a disk that fills up while the job runs: the job goes on, the ledger keeps what it
// could write and, without room for its trailer, reads as not closed. The disk is a 64 KiB tmpfs
// mounted in a private mount namespace of a child process, so nothing else sees it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ledger/ledger_reading.hpp"
#include "ledger/ledger_writer.hpp"
#include "ledger_fixture.hpp"

namespace roro::ledger {
namespace {

using namespace testing;

using Report = std::map<std::string, std::string>;

bool fill_disk(const fs::path &filler) {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const std::string chunk(512, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  int error = errno;
  ::close(fd);
  return error == ENOSPC;
}

// A job that copies its files to `destination` and keeps its ledger on the full disk; its result
// is the ledger's error, which the job only passes on.
Result<std::string> run_job(const fs::path &state_file, const fs::path &disk, const fs::path &destination) {
  LedgerWriter ledger = open_ledger(state_file, header("job-full", "Local"), false);
  for (int i = 0; i < 3; ++i) append_ledger_entry(ledger, entry("before-" + std::to_string(i)));
  if (!fill_disk(disk / "filler")) return fail("could not fill the disk");
  std::ofstream out(destination, std::ios::binary);
  for (int i = 0; i < 200; ++i) {
    out << "file " << i << "\n";
    append_ledger_entry(ledger, entry("after-" + std::to_string(i) + std::string(60, 'x')));
  }
  out.close();
  std::string error = ledger.error().value_or("");
  close_ledger(std::move(ledger), "Completed", true);
  if (!out) return fail("the copy failed");
  return error;
}

// Runs in the child: everything it learns goes to the parent as "key=value" lines.
Report run_in_private_namespace(const fs::path &disk, const fs::path &destination) {
  if (::unshare(CLONE_NEWNS) != 0) return {{"skip", "no mount namespace: " + std::string(strerror(errno))}};
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return {{"skip", "no tmpfs: " + std::string(strerror(errno))}};
  }
  const fs::path state_file = disk / "state.json";
  auto job = run_job(state_file, disk, destination);
  Report report{{"job", job.ok() ? "succeeded" : job.error()}, {"ledger error", job.ok() ? *job : ""}};
  fs::path ledger = disk / "transfer-ledgers" / (ledger_id("Local", "job-full") + ".jsonl");
  report["closed"] = ledger_is_closed(ledger) ? "true" : "false";
  auto view = read_transfer_ledger(state_file, "Local", "job-full", 0, 1000);
  report["read"] = view.ok() ? "" : view.error();
  if (view.ok()) {
    report["truncated"] = view->truncated ? "true" : "false";
    report["entries"] = std::to_string(view->total_entries);
    report["trailer"] = view->trailer ? "yes" : "no";
    report["first"] = view->entries.empty() ? "" : view->entries.front().path;
  }
  return report;
}

Report run_child(const fs::path &disk, const fs::path &destination) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {{"skip", "no pipe"}};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    for (const auto &[key, value] : run_in_private_namespace(disk, destination)) {
      text += key + "=" + value + "\n";
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Report report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report["crash"] = "child did not exit cleanly";
  return report;
}

TEST(IntegrationLedgerFullDisk, JobGoesOnAndTheLedgerReadsAsNotClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempFolder temp;
  fs::path disk = temp.path() / "disk";
  fs::create_directory(disk);
  fs::path destination = temp.path() / "copied.txt";

  Report report = run_child(disk, destination);
  if (report.contains("skip")) GTEST_SKIP() << report["skip"];
  EXPECT_FALSE(report.contains("crash"));
  // The copy outside the full disk is complete.
  std::string copied = read_text(destination);
  EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 200);
  EXPECT_EQ(report["job"], "succeeded");
  EXPECT_EQ(report["ledger error"], "Could not flush the transfer log");
  EXPECT_EQ(report["closed"], "false");
  EXPECT_EQ(report["read"], "");
  EXPECT_EQ(report["truncated"], "true");
  EXPECT_EQ(report["trailer"], "no");
  EXPECT_EQ(report["first"], "before-0");
  EXPECT_GE(std::stoi(report["entries"]), 3);
  EXPECT_LT(std::stoi(report["entries"]), 203);
}

}  // namespace
}  // namespace roro::ledger
