#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_probes.hpp"
#include "platform/fs.hpp"
#include "support/temp_folder.hpp"

namespace roro::platform {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Both ways give what a plain open and fstat would, name by name in order, over more names than
// one batch holds, and leave no descriptor open.
TEST(IntegrationFileProbes, EachNameGetsWhatItsOwnOpenFound) {
  roro_test::TempFolder temp;
  const fs::path folder = temp.path();
  std::ofstream(folder / "file", std::ios::binary) << "12345";
  std::ofstream(folder / "empty", std::ios::binary);
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  fs::create_directory(folder / "folder");
  fs::create_symlink("file", folder / "link");
  const std::string absolute = (folder / "file").string();

  struct Case {
    std::string name;
    FileProbe expected;
  };
  const std::vector<Case> cases = {
      {"file", {.regular = true, .size = 5}},
      {"empty", {.regular = true, .size = 0}},
      {"pipe", {.regular = false}},  // opened without blocking, and not a file
      {"folder", {.regular = false}},
      {"link", {.open_error = ELOOP}},  // a final link is never followed
      {"missing", {.open_error = ENOENT}},
      {absolute, {.regular = true, .size = 5}},
  };
  std::vector<const char *> names;
  std::vector<const Case *> expected;
  for (std::size_t i = 0; i < 3 * kProbeBatch + 1; ++i) {
    const Case &c = cases[(i * 5) % cases.size()];
    names.push_back(c.name.c_str());
    expected.push_back(&c);
  }
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.is_open());

  for (ProbeWay way : {ProbeWay::batched, ProbeWay::one_by_one}) {
    const std::size_t descriptors = open_descriptors();
    std::vector<FileProbe> probes(names.size(), FileProbe{.open_error = -1});
    probe_files_at(dir.get(), names, probes, way);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const FileProbe &want = expected[i]->expected;
      SCOPED_TRACE(std::string(names[i]) + (way == ProbeWay::batched ? " batched" : " one by one"));
      EXPECT_EQ(probes[i].open_error, want.open_error);
      EXPECT_EQ(probes[i].stat_error, 0);
      EXPECT_EQ(probes[i].regular, want.regular);
      EXPECT_EQ(probes[i].size, want.size);
    }
    // The batched way keeps its thread's ring, one descriptor, for later calls.
    EXPECT_LE(open_descriptors(), descriptors + (way == ProbeWay::batched ? 1 : 0));
  }
}

}  // namespace
}  // namespace roro::platform
