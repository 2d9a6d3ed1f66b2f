/*
 * Checks which downloads and application data folders the code under test finds for a given
 * environment. Each check passes a list of variables and a question to ask_in_child, which forks,
 * applies the variables, asks, and pipes the text back. Failures come back as bracketed words, so
 * they fail the comparison like any wrong path.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using roro::platform::application_data_folder;
using roro::platform::downloads_folder;

namespace {

using TempFolder = roro_test::TempFolder;

using Environment = std::vector<std::pair<const char *, std::string>>;

// glib reads the environment once per process and keeps the answer, so each question is asked
// in a fresh child with its own environment; the answer comes back through a pipe.
std::string ask_in_child(const Environment &environment, const std::function<std::string()> &ask) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "<no pipe>";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    for (const auto &[name, value] : environment) {
      // An empty value removes the variable, so the child does not inherit the one set for the
      // test run.
      if (value.empty()) ::unsetenv(name); else ::setenv(name, value.c_str(), 1);
    }
    std::string answer = ask();
    bool sent = ::write(pipe_ends[1], answer.data(), answer.size()) == ssize_t(answer.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  // The parent's write end is closed by now, so the read loop ends when the child exits. Reading
  // before waitpid also keeps a long answer from blocking the child on a full pipe.
  std::string answer;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) answer.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return answer;
}

std::string downloads_answer() {
  auto folder = downloads_folder();
  return folder ? folder->string() : "<none>";
}

std::string application_data_answer() { return application_data_folder().string(); }

}  // namespace

TEST(Folders, DownloadsFolderFollowsTheUserDirectoriesFile) {
  TempFolder home;
  const fs::path config = home.path() / "config";
  fs::create_directories(config);
  const Environment environment = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}};

  EXPECT_EQ(ask_in_child(environment, downloads_answer), "<none>");

  // A file that names only another folder still gives no downloads folder.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n";
  EXPECT_EQ(ask_in_child(environment, downloads_answer), "<none>");

  // $HOME in the entry is expanded from the child's HOME, and the named folder need not exist.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(ask_in_child(environment, downloads_answer), (home.path() / "Fetched").string());
}

TEST(Folders, ApplicationDataFolderIsTheUserDataFolderWithTheIdentifier) {
  TempFolder home;
  const fs::path data = home.path() / "data";
  EXPECT_EQ(ask_in_child({{"HOME", home.path()}, {"XDG_DATA_HOME", data}}, application_data_answer),
            (data / "app.rorozavari.desktop").string());
  EXPECT_EQ(ask_in_child({{"HOME", home.path()}, {"XDG_DATA_HOME", ""}}, application_data_answer),
            (home.path() / ".local" / "share" / "app.rorozavari.desktop").string());
}
