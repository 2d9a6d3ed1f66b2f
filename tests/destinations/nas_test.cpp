/*
 * Saves, stores, checks and uses NAS folders on ordinary temporary directories, so no mount and no
 * root rights are needed. The fixture keeps two trees apart: one holds the folders that play
 * shares, the other the state file and the probe records, so an empty share proves that a probe
 * left nothing in it. Several tests save a folder first, then change the disk behind the saved
 * record and compare the exact sentence that comes back. The list tests work on records in memory,
 * with paths that need not exist.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "destinations/nas.hpp"
#include "temp_tree.hpp"

namespace roro::destinations {
namespace {

namespace fs = std::filesystem;
using records::MountedNas;
using records::NasStatus;
using testing::TempTree;
using ::testing::MatchesRegex;

const std::string kNameRule = "Use a NAS name between 1 and 64 characters without control characters";

// The identity check, the status row, the write probe and the subfolder resolver are all expected
// to give this same sentence, so the tests build it in one place.
std::string unavailable(const std::string &name, const std::string &detail) {
  return "Pre-transfer checks need attention: " + name + " is unavailable: " + detail +
         ". No replacement folder was created.";
}

// Counts pieces, not bytes: 64 times "é" is 64 characters but 128 bytes in UTF-8.
std::string repeat(const std::string &piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

class NasFolders : public ::testing::Test {
 protected:
  // Creates the folder and saves it. A fatal assertion cannot be used in a function that returns a
  // value, so a failure is recorded and an empty record returned, and the calling test carries on
  // with that.
  MountedNas saved(const std::string &relative, const std::string &name = "Office") {
    auto nas = prepare_mounted_nas_folder(tree.folder(relative), name, std::nullopt, state_file());
    EXPECT_TRUE(nas) << nas.error();
    return nas ? *nas : MountedNas{};
  }
  // The state file beside which the write probe keeps the record of its folder.
  fs::path state_file() const { return data / "state.json"; }
  TempTree tree;
  TempTree data;
};

TEST_F(NasFolders, NamesAreTrimmedAndLimitedToSixtyFourCharacters) {
  struct Case {
    std::string name;
    std::string saved_as;  // empty: refused with the naming rule
  };
  // The 128 bytes of 64 "é" pass, so the limit counts characters. The padded name of 66 characters
  // passes because trimming comes before counting. A tab at the edge is trimmed away while one
  // inside the name is refused, and a name of nothing but blanks ends up empty and is refused as
  // well.
  const Case cases[] = {
      {"  Office NAS \t", "Office NAS"},
      {"\u00a0\u3000Archiv\u2003", "Archiv"},
      {repeat("é", 64), repeat("é", 64)},
      {" " + repeat("a", 64) + " ", repeat("a", 64)},
      {repeat("a", 65), ""},
      {"", ""},
      {" \t\u3000 ", ""},
      {"Off\tice", ""},
      {"Off\u0085ice", ""},
      {"Office\x7f", ""},
  };
  const fs::path folder = tree.folder("share");
  for (const auto &c : cases) {
    auto nas = prepare_mounted_nas_folder(folder, c.name, std::nullopt, state_file());
    if (c.saved_as.empty()) {
      ASSERT_FALSE(nas) << c.name;
      EXPECT_EQ(nas.error(), kNameRule);
    } else {
      ASSERT_TRUE(nas) << c.name << ": " << nas.error();
      EXPECT_EQ(nas->name, c.saved_as);
    }
  }
}

TEST_F(NasFolders, PreparingRecordsTheCanonicalFolderAndItsIdentityAndLeavesNothingBehind) {
  const fs::path share = tree.folder("share");
  tree.link("shortcut", share);
  // Goes in through a symlink, yet the record must hold the real folder: a link found at the saved
  // path later counts as a redirection.
  auto nas = prepare_mounted_nas_folder(tree / "shortcut", "Office", std::nullopt, state_file());
  ASSERT_TRUE(nas) << nas.error();
  EXPECT_EQ(nas->path, fs::canonical(share).string());
  // The shape of a random UUID: the third group starts with the version digit 4, the fourth with
  // one of the variant digits 8, 9, a or b.
  EXPECT_THAT(nas->id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  struct stat info {};
  ASSERT_EQ(::stat(share.c_str(), &info), 0);
  // The inode is compared in decimal with what stat reports for the folder; the other fields
  // depend on the machine, so only their form is checked.
  EXPECT_THAT(nas->identity,
              MatchesRegex("linux:[a-z0-9]+:[0-9a-f]{16}:" + std::to_string(info.st_ino) + ":.+"));
  EXPECT_TRUE(fs::is_empty(share));

  // An id handed in is kept instead of a new one being made, so a folder that is saved again stays
  // the same entry.
  auto replacing = prepare_mounted_nas_folder(share, "Office", std::string("kept-id"), state_file());
  ASSERT_TRUE(replacing) << replacing.error();
  EXPECT_EQ(replacing->id, "kept-id");
}

TEST_F(NasFolders, PreparingRefusesWhatIsNotAnExistingFolder) {
  tree.file("report.pdf");
  auto file = prepare_mounted_nas_folder(tree / "report.pdf", "Office", std::nullopt, state_file());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "The saved location is no longer a regular folder");
  auto missing = prepare_mounted_nas_folder(tree / "not-mounted", "Office", std::nullopt, state_file());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Mount the share in your file manager first: No such file or directory (os error 2)");
}

TEST_F(NasFolders, StoringUpdatesTheSamePathInPlaceAndKeepsTheLimit) {
  std::vector<MountedNas> list;
  // Fills the list exactly to its limit, with ids and paths numbered 0 to 31, so that the calls
  // below show which kinds of store still work when it is full.
  for (int i = 0; i < 32; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(store_mounted_nas_folder(list, {"id" + n, "Share " + n, "/mnt/" + n, "ident"}, std::nullopt));
  }
  // The path /mnt/3 is already listed, so entry 3 takes the new name and identity but keeps "id3",
  // and "fresh" is dropped. Nothing is added, so the full list does not refuse it.
  auto same_path = store_mounted_nas_folder(list, {"fresh", "Renamed", "/mnt/3", "new-ident"}, std::nullopt);
  ASSERT_TRUE(same_path) << same_path.error();
  EXPECT_EQ(*same_path, (MountedNas{"id3", "Renamed", "/mnt/3", "new-ident"}));
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(list[3], *same_path);

  // This path is not in the list, so it would become entry 33.
  auto over_limit = store_mounted_nas_folder(list, {"fresh", "One more", "/mnt/32", "x"}, std::nullopt);
  ASSERT_FALSE(over_limit);
  EXPECT_EQ(over_limit.error(), "Remove an unused NAS folder before adding another (limit 32)");

  // With an id to replace, the entry is found by that id and not by its path, so the path itself
  // may change. Index 5 is overwritten and the size stays 32.
  auto replaced = store_mounted_nas_folder(list, {"id5", "Moved", "/mnt/elsewhere", "y"}, std::string("id5"));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(list[5], (MountedNas{"id5", "Moved", "/mnt/elsewhere", "y"}));
  EXPECT_EQ(list.size(), 32u);

  // An id to replace that is no longer listed is refused and never turned into an addition; this
  // reason is given even though the list is also full.
  auto gone = store_mounted_nas_folder(list, {"idX", "X", "/mnt/x", "z"}, std::string("idX"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "That NAS folder was already removed");
}

TEST_F(NasFolders, FindAndRemoveById) {
  std::vector<MountedNas> list = {{"a", "A", "/a", "i"}, {"b", "B", "/b", "i"}};
  auto found = find_mounted_nas(list, "b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "/b");
  remove_mounted_nas(list, "a");
  // Removing an unknown id changes nothing, as the comparison of the remaining list shows.
  remove_mounted_nas(list, "not-saved");
  EXPECT_EQ(list, (std::vector<MountedNas>{{"b", "B", "/b", "i"}}));
  auto removed = find_mounted_nas(list, "a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "This saved NAS folder was removed. Add it again from Connections.");
}

TEST_F(NasFolders, TheSavedFolderMustStillBeTheSameFolder) {
  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas capture nothing and get the tree of their own case
    // as an argument.
    void (*change)(const TempTree &);
    std::string detail;
  };
  const Case cases[] = {
      {"unchanged", [](const TempTree &) {}, ""},
      {"replaced by a link",
       [](const TempTree &t) {
         // The link leads to the very same directory, so its inode still matches; only the link at
         // the saved path gives the change away.
         fs::rename(t / "share", t / "moved");
         t.link("share", t / "moved");
       },
       "The saved folder was redirected"},
      {"replaced by a file",
       [](const TempTree &t) {
         fs::remove_all(t / "share");
         t.file("share");
       },
       "The saved location is no longer a regular folder"},
      {"replaced by another folder",
       [](const TempTree &t) {
         // The new folder is made while the old one still exists, so their inode numbers differ.
         // Removing the old one first could let the filesystem hand its number out again, and the
         // folder would look unchanged.
         t.folder("other");
         fs::remove_all(t / "share");
         fs::rename(t / "other", t / "share");
       },
       "The folder or mounted volume changed. Reconnect it explicitly in Connections"},
      {"gone", [](const TempTree &t) { fs::remove_all(t / "share"); },
       "No such file or directory (os error 2)"},
  };
  for (const auto &c : cases) {
    // Each case gets its own tree because the changes destroy the saved folder.
    TempTree scratch;
    auto nas = prepare_mounted_nas_folder(scratch.folder("share"), "Office", std::nullopt, state_file());
    ASSERT_TRUE(nas) << nas.error();
    c.change(scratch);
    Status verified = verify_saved_folder_identity(*nas);
    NasStatus row = describe_folder_ready(*nas);
    EXPECT_EQ(row.id, nas->id);
    EXPECT_EQ(row.path, nas->path);
    if (c.detail.empty()) {
      EXPECT_TRUE(verified) << verified.error();
      EXPECT_EQ(row, (NasStatus{nas->id, "Office", nas->path, true,
                                "Folder found. Write access is checked before copying."}));
      auto checked = check_mounted_nas_folder(*nas, state_file());
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(checked->detail, "Write access verified. Ready for a verified copy.");
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error(), unavailable("Office", c.detail)) << c.what;
      EXPECT_FALSE(row.available);
      // The row must repeat the refusal of the identity check word for word.
      EXPECT_EQ(row.detail, verified.error());
      // The probe answers with the identity refusal instead of "Cannot write to Office", so it
      // checks the folder before it reports on writing.
      auto probed = probe_folder_write_access(*nas, state_file());
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error(), verified.error());
    }
  }
}

// A killed program leaves a probe that only a record of its folder lets the next start find: no
// probe is made without one, and none of either stays after a probe.
TEST_F(NasFolders, TheWriteProbeIsMadeOnlyWhileARecordNamesItsFolder) {
  MountedNas nas = saved("share");
  const fs::path places = data / "job-places";
  ASSERT_TRUE(probe_folder_write_access(nas, state_file()));
  EXPECT_TRUE(fs::is_empty(tree / "share"));
  // is_empty throws for a path that does not exist, so this also needs the records' folder itself
  // to remain after the probe.
  EXPECT_TRUE(fs::is_empty(places)) << "the record goes with the probe";

  fs::remove_all(places);
  // A plain file under that name blocks the folder even for root, which would ignore missing write
  // permission.
  data.file("job-places");  // the records' folder cannot be made
  auto refused = probe_folder_write_access(nas, state_file());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("Cannot write to Office: "));
  EXPECT_TRUE(fs::is_empty(tree / "share")) << "no probe without its record";
}

TEST_F(NasFolders, AFolderThatChangesRightAfterItsWriteProbeKeepsTheVerifiedDetail) {
  MountedNas nas = saved("share");
  ASSERT_TRUE(probe_folder_write_access(nas, state_file()));
  // Made before the old folder is removed, so the two cannot share an inode number.
  tree.folder("other");
  fs::remove_all(tree / "share");
  fs::rename(tree / "other", tree / "share");
  // The row describes the folder as it is now, so it stays unavailable, while its detail tells the
  // result of the probe that had already succeeded.
  NasStatus row = after_write_probe(describe_folder_ready(nas));
  EXPECT_EQ(row, (NasStatus{nas.id, "Office", nas.path, false, "Write access verified. Ready for a verified copy."}));
}

TEST_F(NasFolders, SubfoldersAreCreatedOneLevelAtATimeBelowTheRootOnly) {
  MountedNas nas = saved("share");
  const fs::path root = nas.path;
  tree.file("share/blocking-file");
  tree.folder("outside");
  tree.link("share/link", tree / "outside");
  struct Case {
    fs::path folder;
    std::string error;
  };
  // The order matters for "2024/May": the first case creates both levels and the one with the
  // trailing slash finds them there. A path with ".." is called invalid even though it starts with
  // the root, while "escaped" is kept for paths that do not lie below it. A file or a link on the
  // way stops the walk.
  const Case cases[] = {
      {root, ""},
      {root / "2024/May", ""},
      {root / "2024/May/", ""},
      {tree / "outside/x", "NAS destination escaped its saved root"},
      {root.parent_path(), "NAS destination escaped its saved root"},
      {root / "../outside", "Invalid NAS subfolder"},
      {root / "a/./b", "Invalid NAS subfolder"},
      {root / "blocking-file/x", "The saved location is no longer a regular folder"},
      {root / "link/x", "The saved location is no longer a regular folder"},
  };
  for (const auto &c : cases) {
    Status resolved = resolve_nas_subfolder(nas, c.folder);
    EXPECT_EQ(resolved ? "" : resolved.error(), c.error) << c.folder;
  }
  EXPECT_TRUE(fs::is_directory(root / "2024/May"));
  // Had "link/x" been followed, the new folder would have appeared here.
  EXPECT_TRUE(fs::is_empty(tree / "outside"));
}

TEST_F(NasFolders, SubfoldersAreRefusedOnceTheRootChanged) {
  MountedNas nas = saved("share");
  fs::rename(tree / "share", tree / "moved");
  // The link leads to the moved folder, so creating "new" through it would work; the last check
  // shows that the root is verified before anything is created.
  tree.link("share", tree / "moved");
  Status resolved = resolve_nas_subfolder(nas, fs::path(nas.path) / "new");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), unavailable("Office", "The saved folder was redirected"));
  EXPECT_FALSE(fs::exists(tree / "moved/new"));
}

TEST_F(NasFolders, StatusRowsFollowTheSavedOrder) {
  std::vector<MountedNas> list = {saved("one", "One"), saved("two", "Two")};
  // The missing folder must keep its place as an unavailable row, so rows still line up with the
  // saved list.
  fs::remove_all(tree / "one");
  std::vector<NasStatus> rows = describe_saved_folders(list);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "One");
  EXPECT_FALSE(rows[0].available);
  EXPECT_EQ(rows[1].name, "Two");
  EXPECT_TRUE(rows[1].available);
}

}  // namespace
}  // namespace roro::destinations
