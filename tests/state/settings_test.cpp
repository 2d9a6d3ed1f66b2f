/*
 * Covers the stored keep-awake switch and receive folder: each store call changes the shared state
 * and saves it. The tests check that the values survive a second load, what stays in memory when
 * the save fails, and which answer a poisoned lock gives. The two settings differ on a failed
 * save, so each is checked separately.
 */
#include <gtest/gtest.h>

#include "state/settings.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace {

TEST(Settings, StoredValuesAreSavedAndReadBackByTheNextStart) {
  TempFolder folder;
  auto loaded = load_in(folder.path());
  ASSERT_TRUE(loaded.state);
  EXPECT_FALSE(stored_keep_awake(*loaded.state));
  ASSERT_TRUE(store_keep_awake(*loaded.state, true).ok());
  ASSERT_TRUE(store_receive_folder(*loaded.state, "/srv/inbox").ok());

  // Loading the same folder with the same credential store stands in for a restart; the values can
  // only have come from the saved file.
  auto again = load_in(folder.path(), loaded.store);
  ASSERT_TRUE(again.state);
  EXPECT_TRUE(stored_keep_awake(*again.state));
  EXPECT_EQ(snapshot(*again.state).receive_folder, "/srv/inbox");
}

// A state file that cannot be replaced (a folder stands in its place) makes every save fail.
TEST(Settings, AFailedSaveTakesBackTheKeepAwakeSwitchButKeepsTheReceiveFolder) {
  TempFolder folder;
  auto loaded = load_in(folder.path());
  ASSERT_TRUE(loaded.state);
  fs::path file = loaded.state->state_path;
  fs::remove(file);
  fs::create_directories(file / "blocker");

  // The switch was off before the call, so reading false afterwards shows that the change was
  // undone, while the receive folder below keeps its new value in spite of the error.
  auto keep_awake = store_keep_awake(*loaded.state, true);
  EXPECT_FALSE(keep_awake.ok());
  EXPECT_FALSE(stored_keep_awake(*loaded.state)) << "the old value is back";

  auto receive = store_receive_folder(*loaded.state, "/srv/inbox");
  EXPECT_FALSE(receive.ok());
  EXPECT_EQ(receive.error(), keep_awake.error()) << "both answer the save's sentence";
  EXPECT_EQ(snapshot(*loaded.state).receive_folder, "/srv/inbox");
}

TEST(Settings, APoisonedLockAnswersItsSentence) {
  TempFolder folder;
  auto loaded = load_in(folder.path());
  ASSERT_TRUE(loaded.state);
  poison(loaded.state->persisted);
  EXPECT_EQ(store_keep_awake(*loaded.state, true).error(), "State lock poisoned");
  EXPECT_EQ(store_receive_folder(*loaded.state, "/x").error(), "State lock poisoned");
  // Reading has no error to give: with the lock poisoned it answers false.
  EXPECT_FALSE(stored_keep_awake(*loaded.state));
}

}  // namespace
}  // namespace state_test
