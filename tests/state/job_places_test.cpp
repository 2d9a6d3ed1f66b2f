/*
 * Checks the small files that note where a running job writes. Recording a job creates a file and
 * returns an object that owns it; when the owner goes, the file goes, so a file without an owner
 * points to a job that was cut short. The same owners also decide whether a folder counts as in
 * use.
 */
#include "state/job_places.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"

namespace job_places_test {
namespace {

namespace fs = std::filesystem;
using roro::state::JobPlace;

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state is built from the folder's path, so the folder has to be declared before it.
struct Places : ::testing::Test {
  roro_test::TempFolder folder;
  roro::state::KestrelState state{folder / "data" / "state.json", roro::state::StateServices{},
                                  roro::state::LoadedIdentity{}, roro::state::PersistedState{}};
  fs::path places = folder / "data" / "job-places";
};

TEST_F(Places, ARecordLivesExactlyAsLongAsItsJobAndOnlyLeftRecordsAreListed) {
  const fs::path target = folder / "Backup";
  fs::path record;
  {
    auto place = roro::state::record_job_place(state, target);
    ASSERT_TRUE(place.ok()) << place.error();
    record = place->record();
    EXPECT_EQ(record.parent_path(), places);
    EXPECT_EQ(read_file(record), target.string() + "\n");
    EXPECT_TRUE(roro::state::left_job_places(state).empty()) << "a running job's record is not left over";

    // Ownership passes to this object, and its end at the closing brace deletes the file.
    JobPlace moved = std::move(*place);
    EXPECT_TRUE(fs::exists(record)) << "moving the record keeps it";
  }
  EXPECT_FALSE(fs::exists(record));

  // What a killed job leaves: a whole record, one cut off before its line feed, and look-alikes.
  std::ofstream(places / "0b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place") << "/srv/Backup\n";
  std::ofstream(places / "1b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place") << "/srv/Bac";
  // Each look-alike misses one condition: this one has no id for a name, and the next two are a
  // directory and a symbolic link instead of a regular file.
  std::ofstream(places / "notes.place") << "/etc\n";
  fs::create_directory(places / "2b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place");
  fs::create_symlink(places / "0b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place",
                     places / "3b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place");
  auto left = roro::state::left_job_places(state);
  // The torn record is still listed, with an empty path, because its missing line feed shows that
  // the folder name may be incomplete.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].folder, fs::path("/srv/Backup"));
  EXPECT_EQ(left[1].folder, fs::path()) << "a torn record names no folder";
}

TEST_F(Places, AFolderIsInUseWhenARunningJobWritesAtOrAroundIt) {
  auto place = roro::state::record_job_place(state, folder / "Backup" / "Photos");
  ASSERT_TRUE(place.ok()) << place.error();
  struct Case {
    fs::path folder;
    bool in_use;
  };
  // Folders above and below the target count as in use. "Photos 2" starts with the same letters
  // but is a sibling, so comparing plain text prefixes would give the wrong answer.
  const Case cases[] = {{folder / "Backup" / "Photos", true},
                        {folder / "Backup", true},
                        {folder / "Backup" / "Photos" / "2024", true},
                        {folder / "Backup" / "Photos 2", false},
                        {folder / "Other", false}};
  for (const auto &c : cases) EXPECT_EQ(roro::state::folder_in_use(c.folder), c.in_use) << c.folder;
  *place = JobPlace();
  // Assigning an empty place drops the earlier record, which frees the parent folder too.
  EXPECT_FALSE(roro::state::folder_in_use(folder / "Backup"));
}

}  // namespace
}  // namespace job_places_test
