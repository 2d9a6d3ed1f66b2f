// A copy killed at random moments leaves hidden files of ours behind; the next start of the
// program, or the next copy into the same folder, removes every one of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"
#include "transfer/copy/copy_process.hpp"
#include "transfer/disk/leftovers.hpp"
#include "transfer/receive/receive_leftovers.hpp"

namespace copy_leftovers_test {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 20;

using roro::transfer::testing::exit_status;
using roro::transfer::testing::start_copy;

// Every hidden file of ours below `folder`.
std::vector<fs::path> ours(const fs::path &folder) {
  std::vector<fs::path> found;
  std::error_code error;  // a running copy renames and creates names while this looks
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (roro::transfer::hidden_form_of(it->path().filename().string())) found.push_back(it->path());
  }
  return found;
}

// As if the leftovers had waited long enough that no other instance can still be writing them.
void age_all(const std::vector<fs::path> &paths) {
  for (const auto &path : paths) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// The copied files below `folder`, so that the next copy has everything to write again.
void remove_copied_files(const fs::path &folder) {
  std::vector<fs::path> copied;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && !roro::transfer::hidden_form_of(entry.path().filename().string()))
      copied.push_back(entry.path());
  }
  for (const auto &path : copied) fs::remove(path);
}

struct KilledCopies : ::testing::Test {
  roro_test::TempFolder folder;
  fs::path source = folder / "Album";
  fs::path destination = folder / "backup";
  fs::path state_file = folder / "data" / "state.json";
  std::chrono::milliseconds copy_time{40};

  void SetUp() override {
    std::mt19937 random(20261227);
    for (int i = 0; i < 40; ++i) {
      const fs::path path = source / (i % 4 == 0 ? "deep" : "") / ("photo-" + std::to_string(i) + ".raw");
      fs::create_directories(path.parent_path());
      std::string bytes((i % 5 + 1) * 300'000 + i, '\0');
      for (auto &byte : bytes) byte = static_cast<char>(random());
      std::ofstream(path, std::ios::binary) << bytes;
    }
    copy_time = whole_copy_time();
  }

  // How long one whole copy takes on this machine, so that the kills land while a copy writes
  // whether the machine is fast or slow.
  std::chrono::milliseconds whole_copy_time() {
    const auto started = std::chrono::steady_clock::now();
    const int status = exit_status(start_copy(state_file, destination, source));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy completes";
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    remove_copied_files(destination);
    return std::max(taken, std::chrono::milliseconds(2));
  }

  // Starts a copy and kills it a random moment after it began writing (a hidden file of ours is
  // there), within the first half of a whole copy's time; answers whether the kill left any. A
  // copy that ends first is simply waited for.
  bool kill_a_copy(std::mt19937 &random) {
    pid_t child = start_copy(state_file, destination, source);
    if (child <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (ours(destination).empty() && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(child, &status, WNOHANG) == child) return !ours(destination).empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto latest = static_cast<int>(copy_time.count() / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, latest)(random)));
    ::kill(child, SIGKILL);
    exit_status(child);
    return !ours(destination).empty();
  }
};

TEST_F(KilledCopies, TheNextStartRemovesWhatKilledCopiesLeft) {
  std::mt19937 random(7);
  int leaving = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill_a_copy(random)) ++leaving;
    age_all(ours(destination));

    roro::state::KestrelState restarted{state_file, roro::state::StateServices{}, roro::state::LoadedIdentity{},
                                        roro::state::PersistedState{}};
    roro::transfer::sweep_leftovers_at_start(restarted);
    ASSERT_TRUE(ours(destination).empty()) << "kill " << kill << " left " << ours(destination).front();
    remove_copied_files(destination);
  }
  EXPECT_GT(leaving, kKills / 2) << "the kills landed while the copy wrote";
}

TEST_F(KilledCopies, TheNextCopyIntoTheSameFolderRemovesWhatKilledCopiesLeft) {
  std::mt19937 random(11);
  int leaving = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill_a_copy(random)) ++leaving;
    age_all(ours(destination));
    remove_copied_files(destination);
  }
  EXPECT_GT(leaving, kKills / 2) << "the kills landed while the copy wrote";
  const int status = exit_status(start_copy(state_file, destination, source));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy completes";
  const auto left = ours(destination);
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
}

}  // namespace
}  // namespace copy_leftovers_test
