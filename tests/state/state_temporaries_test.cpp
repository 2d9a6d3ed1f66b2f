// Start-up's housekeeping of the application-data folder: temporaries left by killed saves are
// cleared once they are old, and a newly made folder is flushed into its parent.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "state/state_file.hpp"
#include "state_fixture.hpp"
#include "support/faulty_file_system.hpp"

namespace state_test {
namespace {

using roro_test::FaultyFileSystem;
using roro_test::FileCall;

// Two identifiers in lowercase 8-4-4-4-12 form, so names built from them have the shape of a
// save's temporary. The first returns below in capitals, as a name that has to stay.
constexpr const char *kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char *kOtherUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Sets the entry's (not a link's target's) modification time to `minutes` ago.
void age(const fs::path &path, int minutes) {
  // Whole seconds are enough here: 11 minutes puts the time 660 seconds back, and 0 leaves it at
  // the present.
  const timespec when{std::time(nullptr) - minutes * 60, 0};
  const timespec times[2] = {when, when};
  // A failed assertion returns from this helper only; the calling test goes on but is marked
  // failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Directory iteration has no fixed order, so the names are sorted to make two listings comparable.
std::vector<std::string> names_in(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StateTemporaries, StartUpRemovesOnlyOldTemporariesOfTheStateFile) {
  TempFolder folder;
  const fs::path app = folder.path() / "app";
  fs::create_directories(app);
  const fs::path outside = folder.path() / "outside.txt";
  write_file(outside, "kept");
  const std::string tmp = std::string(".state.json.") + kUuid + ".tmp";
  const std::string bak = std::string(".state.json.bak.") + kOtherUuid + ".tmp";

  // `removed` is the expected fate of the entry, from which the expected listing is built further
  // down.
  struct Entry {
    std::string name;
    enum { file, folder, link } kind;
    int minutes_old;
    bool removed;
  };
  // The rows aged 11 and 9 minutes bracket the age limit. From the upper-case name on, each row is
  // 60 minutes old, so its name or its kind has to be what saves it, not its age.
  const Entry entries[] = {
      {tmp, Entry::file, 11, true},
      {bak, Entry::file, 60 * 24 * 30, true},
      {std::string(".state.json.") + kOtherUuid + ".tmp", Entry::file, 9, false},  // a save may be running
      {std::string(".state.json.bak.") + kUuid + ".tmp", Entry::file, 0, false},
      {std::string(".state.json.") + "0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", Entry::file, 60, false},
      {".state.json.0123456789abcdef.tmp", Entry::file, 60, false},
      {tmp + ".x", Entry::file, 60, false},
      {tmp.substr(1), Entry::file, 60, false},                              // not hidden
      {std::string(".identity.json.") + kUuid + ".tmp", Entry::file, 60, false},  // another file's
      {std::string(".dirirodevuvoro-log-") + kUuid + ".part", Entry::file, 60, false},
      {std::string(".state.json.") + "7c9e6679-7425-40de-944b-e07fc1f90ae8.tmp", Entry::folder, 60, false},
      {std::string(".state.json.bak.") + "7c9e6679-7425-40de-944b-e07fc1f90ae9.tmp", Entry::link, 60, false},
      {"notes.txt", Entry::file, 60, false},
  };
  for (const Entry &entry : entries) {
    const fs::path path = app / entry.name;
    switch (entry.kind) {
      case Entry::file: write_file(path, "{}"); break;
      case Entry::folder: fs::create_directory(path); break;
      case Entry::link: fs::create_symlink(outside, path); break;
    }
    // Ageing comes after creation, because writing the entry would set its time back to now.
    age(path, entry.minutes_old);
  }

  LoadedState loaded = load_in(app);
  ASSERT_TRUE(loaded.state);

  // A first start writes the state file itself, so it is expected beside the entries that stay.
  std::vector<std::string> expected = {"state.json"};
  for (const Entry &entry : entries) {
    if (!entry.removed) expected.push_back(entry.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(app), expected);
  // The link had a matching name and pointed here; neither the link nor its target may be touched.
  EXPECT_EQ(read_file(outside), "kept");
}

TEST(StateTemporaries, ANewApplicationDataFolderIsFlushedIntoItsParent) {
  TempFolder folder;
  const fs::path top = folder.path();
  const fs::path app = top / "data" / "app";
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  FaultyFileSystem files;
  auto loaded = load_kestrel_state(app, top / "Received", memory_services(store), files);
  ASSERT_TRUE(loaded.ok()) << loaded.error();

  const auto journal = files.journal();
  // Each new folder's parent is opened and flushed before the next level is made, so a crash
  // cannot keep the inner folder's flush while the outer one's name is lost.
  const std::vector<std::string> made = {
      "make_folder " + (top / "data").string(), "open " + top.string(), "fsync " + top.string(),
      "make_folder " + app.string(), "open " + (top / "data").string(),
      "fsync " + (top / "data").string()};
  // Only the start of the journal is compared; this length check keeps the iterator range below
  // within bounds.
  ASSERT_GE(journal.size(), made.size());
  EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + made.size()), made);

  FaultyFileSystem failing;
  // The parent exists already, so the first flush is the one that follows making "other". Its
  // failure has to stop the load instead of being ignored.
  failing.fail(FileCall::fsync, 1, EIO);
  auto refused = load_kestrel_state(top / "other", top / "Received", memory_services(store), failing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace state_test
