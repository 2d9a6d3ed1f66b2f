/*
 * Checks how relative names are joined beneath a destination root, and how a blocked scheduled
 * transfer is traced back to the source item behind the block. Joining is covered by a table of
 * names with the exact result or refusal. The lookup is run first on bare rows and then through a
 * state object by row id, each time with a walk that answers from memory. Counting the walks shows
 * when the row alone is enough for an answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"
#include "transfer/disk/relative_paths.hpp"
#include "transfer/selection/schedule_source.hpp"

namespace roro::transfer {
namespace {

// Accepted names keep their spelling: "a/./b" becomes "/srv/in/a/./b", not a shortened form. A "."
// is refused only at the front, while ".." is refused as a whole component anywhere, so "..hidden"
// passes. The empty name gives the root itself, which is why refusal is marked by an empty result
// and not by an empty input.
TEST(DestinationPathSafe, JoinsOnlyPlainNames) {
  const std::filesystem::path root = "/srv/in";
  const struct {
    std::string relative;
    std::string joined;  // empty: refused
  } cases[] = {
      {"sub/file.txt", "/srv/in/sub/file.txt"},
      {"a/./b", "/srv/in/a/./b"},
      {"a//b", "/srv/in/a//b"},
      {"", "/srv/in"},
      {"notes .txt", "/srv/in/notes .txt"},
      {"..hidden", "/srv/in/..hidden"},
      {"/etc/passwd", ""},
      {"\\windows", ""},
      {"C:/x", ""},
      {"C:x", ""},
      {"c:\\x", ""},
      {"\\\\server\\share\\x", ""},
      {"//server/share/x", ""},
      {"./a", ""},
      {".", ""},
      {"..", ""},
      {"a/../b", ""},
      {"a\\..\\b", ""},
      {"a/..", ""},
  };
  for (const auto &c : cases) {
    auto joined = check_destination_path_safe(root, c.relative);
    if (c.joined.empty()) {
      ASSERT_FALSE(joined) << c.relative;
      EXPECT_EQ(joined.error(), "Unsafe destination path rejected: " + c.relative);
    } else {
      ASSERT_TRUE(joined) << c.relative << ": " << joined.error();
      EXPECT_EQ(joined->string(), c.joined);
    }
  }
}

// The file name stands between "filename: " and the closing sentence. It contains a dot itself, so
// the first dot doesn't end it.
const std::string kBlocked =
    "Pre-transfer checks need attention: Windows-incompatible filename: docs/a?.txt. Rename it before sending.";

records::ScheduledTransfer row(std::string id, std::string detail, std::vector<std::string> paths) {
  records::ScheduledTransfer r;
  r.id = std::move(id);
  r.detail = std::move(detail);
  r.paths = std::move(paths);
  return r;
}

// A walk that answers fixed items and counts its calls.
struct FixedWalk {
  Result<std::vector<ManifestItem>> items;
  // The call operator is const, so the count lives in the test's own variable, where copies of the
  // walk share it.
  int *calls;
  Result<std::vector<ManifestItem>> operator()(const std::vector<std::string> &) const {
    ++*calls;
    return items;
  }
};

TEST(ScheduleSourceItem, FindsTheBlockedFileOrFallsBackToTheFirstPath) {
  const std::vector<ManifestItem> walked = {
      {"/home/ana/docs", "docs", 0, true},
      {"/home/ana/docs/a?.txt", "docs/a?.txt", 3, false},
      {"/home/ana/docs/a?.txt.bak", "docs/a?.txt.bak", 3, false},
  };
  const std::vector<std::string> paths = {"/home/ana/docs", "/home/ana/other"};
  // Only a detail with both the opening and the closing words costs a walk. "Disk full" answers
  // the first path with 0 walks, while the blocked row without paths walks once and still has no
  // answer.
  const struct {
    std::string label;
    records::ScheduledTransfer row;
    Result<std::vector<ManifestItem>> walk;
    std::optional<std::string> answer;
    int walks;
  } cases[] = {
      {"named file found", row("s", kBlocked, paths), walked, "/home/ana/docs/a?.txt", 1},
      {"file gone", row("s", kBlocked, paths), std::vector<ManifestItem>{walked[0]}, "/home/ana/docs", 1},
      {"walk failed", row("s", kBlocked, paths), fail("gone"), "/home/ana/docs", 1},
      {"no closing words", row("s", "Windows-incompatible filename: docs/a?.txt", paths), walked, "/home/ana/docs", 0},
      {"other detail", row("s", "Disk full", paths), walked, "/home/ana/docs", 0},
      {"no paths", row("s", kBlocked, {}), std::vector<ManifestItem>{}, std::nullopt, 1},
  };
  for (const auto &c : cases) {
    int calls = 0;
    auto answer = locate_row_source_item(c.row, FixedWalk{c.walk, &calls});
    EXPECT_EQ(answer ? std::optional<std::string>(answer->string()) : std::nullopt, c.answer) << c.label;
    EXPECT_EQ(calls, c.walks) << c.label;
  }
}

TEST(ScheduleSourceItem, ReadsTheRowFromTheState) {
  roro_test::TempFolder folder;
  state::PersistedState document;
  document.schedules = {row("s-1", kBlocked, {"/home/ana/docs"})};
  state::KestrelState state(folder / "state.json", state::StateServices{}, state::LoadedIdentity{}, std::move(document));
  int calls = 0;
  FixedWalk walk{std::vector<ManifestItem>{{"/home/ana/docs/a?.txt", "docs/a?.txt", 3, false}}, &calls};

  auto found = locate_schedule_source_item(state, "s-1", walk);
  ASSERT_TRUE(found) << found.error();
  // Two layers: the outer result fails for an unknown id, the inner optional is empty when the row
  // yields no path.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(found->value(), "/home/ana/docs/a?.txt");

  auto missing = locate_schedule_source_item(state, "s-2", walk);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "That transfer no longer exists");
}

}  // namespace
}  // namespace roro::transfer
