// A copy killed at any moment leaves no partial file under a final name, and running it again
// completes the copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"
#include "transfer/copy/copy_engine.hpp"
#include "transfer/copy/copy_process.hpp"
#include "transfer/disk/pretransfer_checks.hpp"

namespace copy_kill_test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `folder` but the copy's temporaries, with its content.
std::map<std::string, std::string> final_files(const fs::path &folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // A kill leaves what no code runs to remove: copy temporaries, and a write probe when it
    // lands between the probe's creation and its removal. Neither is a copied file's name.
    const std::string name = entry.path().filename().string();
    if (roro::transfer::is_copy_temporary_name(name)) continue;
    if (name.starts_with(roro::transfer::kWriteProbePrefix)) continue;
    files[entry.path().lexically_relative(folder).generic_string()] = read_file(entry.path());
  }
  return files;
}

using roro::transfer::testing::exit_status;
using roro::transfer::testing::start_copy;

TEST(IntegrationCopyKill, KilledCopiesLeaveOnlyWholeFilesAndARerunCompletes) {
  roro_test::TempFolder folder;
  const fs::path source = folder / "Album";
  std::map<std::string, std::string> expected;
  std::mt19937 random(20261217);
  for (int i = 0; i < 24; ++i) {
    std::string name = "Album/" + std::string(i % 3 == 0 ? "deep/" : "") + "photo-" + std::to_string(i) + ".raw";
    std::string bytes((i % 4 + 1) * 700'000 + i, '\0');
    for (auto &byte : bytes) byte = static_cast<char>(random());
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << bytes;
    expected[name] = bytes;
  }
  const fs::path destination = folder / "backup";
  const fs::path state_file = folder / "data" / "state.json";

  std::uniform_int_distribution<int> moment_ms(0, 400);
  for (int kill = 0; kill < 24; ++kill) {
    pid_t child = start_copy(state_file, destination, source);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    ::kill(child, SIGKILL);
    exit_status(child);
    for (const auto &[name, bytes] : final_files(destination)) {
      ASSERT_TRUE(expected.contains(name)) << "kill " << kill << ": unexpected final name " << name;
      ASSERT_TRUE(expected[name] == bytes) << "kill " << kill << ": partial or wrong file under " << name;
    }
  }
  int status = exit_status(start_copy(state_file, destination, source));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rerun completes";
  EXPECT_TRUE(final_files(destination) == expected);
}

}  // namespace
}  // namespace copy_kill_test
