/*
 * Checks which hidden file names count as the program's own temporaries and what a sweep for old
 * ones removes. The names are sorted by hidden_form_of. The sweep tests plant files with such
 * names, an hour old or fresh, and look at the counts and at what is left on disk. The last two
 * tests add the records of job places kept by a KestrelState: a place in use holds the sweep off
 * its folder, and a new job into a folder first clears what an earlier job left there.
 */
#include "transfer/disk/leftovers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"

namespace leftovers_test {
namespace {

namespace fs = std::filesystem;
using roro::transfer::HiddenForm;

// A version 4 UUID in lower case; the name tests change single characters of it to get near
// misses.
const std::string kUuid = "0b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f";
const std::string kDigest(64, 'c');

std::string copy_temporary(const std::string &uuid = kUuid) { return ".dirirodevuvoro-" + uuid + ".part"; }

// Creates the missing parent folders, then the file. By default its time is set back one hour,
// which puts it before the cutoff of the sweep; with `old` false it keeps the present time and
// counts as too young.
void plant(const fs::path &path, bool old = true) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(HiddenNames, OnlyTheExactFormsWeMakeAreOurs) {
  struct Case {
    std::string name;
    std::optional<HiddenForm> form;
  };
  std::string upper = kUuid;
  // The first character, '0', becomes 'B'. The result is still valid hexadecimal, so it is refused
  // for its upper case alone.
  upper[0] = 'B';
  std::string version1 = kUuid;
  // Index 14 is the first character of the third group, where a UUID holds its version: 4f5e
  // becomes 1f5e.
  version1[14] = '1';
  // Each accepted form stands beside names that miss it by one detail: a lost leading dot, one
  // character too many or too few, an extra ending, or a digest where a UUID belongs.
  const Case cases[] = {
      {copy_temporary(), HiddenForm::copy_temporary},
      {".dirirodevuvoro-" + kDigest + ".part", HiddenForm::receive_temporary},
      {".dirirodevuvoro-write-check-" + kUuid, HiddenForm::write_probe},
      {".rorozavari-write-check-" + kUuid, HiddenForm::nas_probe},
      {copy_temporary(upper), std::nullopt},
      {copy_temporary(version1), std::nullopt},
      {copy_temporary(kUuid + "0"), std::nullopt},
      {".dirirodevuvoro-" + kDigest.substr(1) + ".part", std::nullopt},
      {".dirirodevuvoro-" + kDigest + ".part.bak", std::nullopt},
      {"dirirodevuvoro-" + kUuid + ".part", std::nullopt},
      {".dirirodevuvoro-write-check-" + kUuid + ".txt", std::nullopt},
      {".dirirodevuvoro-log-" + kUuid + ".part", HiddenForm::export_temporary},
      {".dirirodevuvoro-log-" + upper + ".part", std::nullopt},
      {".dirirodevuvoro-log-" + version1 + ".part", std::nullopt},
      {".dirirodevuvoro-log-" + kUuid + ".part.tmp", std::nullopt},
      {".dirirodevuvoro-log-" + kUuid, std::nullopt},
      {".dirirodevuvoro-log-" + kDigest + ".part", std::nullopt},
      {".dirirodevuvoro-log" + kUuid + ".part", std::nullopt},
      {"dirirodevuvoro-log-" + kUuid + ".part", std::nullopt},
      {".dirirodevuvoro-log-.part", std::nullopt},
      {".dirirodevuvoro-.part", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(roro::transfer::hidden_form_of(c.name), c.form) << c.name;
}

TEST(LeftoverSweep, RemovesOldFilesOfOursBelowTheFolderAndNothingElse) {
  roro_test::TempFolder folder;
  const fs::path root = folder / "Backup";
  const fs::path outside = folder / "outside";
  plant(outside / copy_temporary());
  plant(root / copy_temporary());
  plant(root / "deep" / "er" / (".dirirodevuvoro-write-check-" + kUuid));
  plant(root / (".rorozavari-write-check-" + kUuid));
  // This one is old and of a known form, yet the first sweep must leave it, because receive
  // temporaries have a switch of their own in the rules.
  const fs::path receive_temporary = root / "deep" / (".dirirodevuvoro-" + kDigest + ".part");
  plant(receive_temporary);
  const fs::path kept_by_caller = root / copy_temporary("1b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f");
  plant(kept_by_caller);
  const fs::path fresh = root / copy_temporary("2b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f");
  plant(fresh, false);
  const fs::path look_alike = root / (".dirirodevuvoro-" + kUuid + ".part.txt");
  plant(look_alike);
  const fs::path photo = root / "photo.jpg";
  plant(photo);
  const fs::path link = root / copy_temporary("3b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f");
  // The name has the right form, but it is a link; the sweep must neither remove it nor reach the
  // file it points to.
  fs::create_symlink(outside / copy_temporary(), link);
  // Following this link would lead the sweep to the old temporary in `outside`, which must
  // survive.
  fs::create_directory_symlink(outside, root / "linked");
  const fs::path named_folder = root / copy_temporary("4b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f");
  fs::create_directory(named_folder);

  roro::transfer::SweepRules rules{.cutoff = roro::transfer::leftover_cutoff(),
                                   .keep = [&](std::string_view name) {
                                     // The callback gets the bare file name without its folder, so
                                     // the comparison is made on the name.
                                     return name == kept_by_caller.filename().string();
                                   }};
  auto swept = roro::transfer::sweep_hidden_leftovers(root, rules);
  // The copy temporary directly in the root, the write check two folders down and the NAS write
  // check. The file kept by the caller is in neither count.
  EXPECT_EQ(swept.removed, 3u);
  EXPECT_EQ(swept.too_young, 1u);
  EXPECT_TRUE(fs::exists(receive_temporary)) << "receive temporaries only when asked for";
  for (const auto &stays : {kept_by_caller, fresh, look_alike, photo, named_folder, outside / copy_temporary()})
    EXPECT_TRUE(fs::exists(stays)) << stays;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(root / copy_temporary()));

  // With the switch on, the second sweep finds one more file to remove; the rest is still
  // protected by the same rules as before.
  rules.receive_temporaries = true;
  swept = roro::transfer::sweep_hidden_leftovers(root, rules);
  EXPECT_EQ(swept.removed, 1u);
  EXPECT_FALSE(fs::exists(receive_temporary));
}

TEST(LeftoverSweep, AFolderARunningJobWritesIsNotWalkedAndALinkedFolderIsNot) {
  roro_test::TempFolder folder;
  roro::state::KestrelState state{folder / "data" / "state.json", roro::state::StateServices{},
                                  roro::state::LoadedIdentity{}, roro::state::PersistedState{}};
  const fs::path root = folder / "Backup";
  plant(root / "sub" / copy_temporary());
  fs::create_directory_symlink(root, folder / "Linked");
  const roro::transfer::SweepRules rules{.cutoff = roro::transfer::leftover_cutoff()};

  // The folder handed in is itself a link, so nothing is removed, although an old temporary lies
  // behind it.
  EXPECT_EQ(roro::transfer::sweep_hidden_leftovers(folder / "Linked", rules).removed, 0u);
  {
    // `running` stands for the job and must live through the sweep. The file below its folder is
    // an hour old, yet it shows up as too young; once the block ends, the same sweep removes it.
    auto running = roro::state::record_job_place(state, root / "sub");
    ASSERT_TRUE(running.ok()) << running.error();
    auto swept = roro::transfer::sweep_hidden_leftovers(root, rules);
    EXPECT_EQ(swept.removed, 0u);
    EXPECT_EQ(swept.too_young, 1u);
  }
  EXPECT_EQ(roro::transfer::sweep_hidden_leftovers(root, rules).removed, 1u);
}

TEST(LeftoverSweep, AJobIntoAFolderFirstSweepsWhatAKilledJobLeftThere) {
  roro_test::TempFolder folder;
  roro::state::KestrelState state{folder / "data" / "state.json", roro::state::StateServices{},
                                  roro::state::LoadedIdentity{}, roro::state::PersistedState{}};
  const fs::path root = folder / "Backup";
  const fs::path other = folder / "Other";
  plant(root / copy_temporary());
  plant(other / copy_temporary());
  fs::path left_record;
  {
    auto killed = roro::state::record_job_place(state, root);
    auto elsewhere = roro::state::record_job_place(state, other);
    ASSERT_TRUE(killed.ok() && elsewhere.ok());
    // Kept for its parent folder, where the records lie; the record itself goes when the block
    // ends.
    left_record = killed->record();
    // A killed job removes nothing: keep copies of its records under other names.
    fs::copy_file(killed->record(), left_record.parent_path() / "0b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place");
    // Both copies must be made inside the block, while the original records still exist.
    fs::copy_file(elsewhere->record(), left_record.parent_path() / "1b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place");
  }
  // Recording the new place sweeps its folder first. Of the two copied records, the one for this
  // folder is used up, and the one for the other folder stays with its leftover.
  auto next = roro::transfer::record_writing_place(state, root);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_FALSE(fs::exists(root / copy_temporary()));
  EXPECT_TRUE(fs::exists(other / copy_temporary())) << "another folder waits for the next start";
  EXPECT_FALSE(fs::exists(left_record.parent_path() / "0b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place"));
  EXPECT_TRUE(fs::exists(left_record.parent_path() / "1b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place"));
}

}  // namespace
}  // namespace leftovers_test
