/*
 * Checks that one profile folder can be locked by one holder at a time, while other profiles stay
 * free. Taking a lock gives an error when the folder cannot be made, and an empty value when
 * somebody else holds it.
 */
#include "state/instance_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace roro::state {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  void TearDown() override { fs::remove_all(root_); }
  // The process id in the name keeps test runs that go on at the same time out of each other's
  // folders.
  fs::path root_ = fs::temp_directory_path() / ("roro-instance-lock-" + std::to_string(::getpid()));
};

TEST_F(InstanceLockTest, OneHolderPerProfileAndProfilesSideBySide) {
  auto first = take_instance_lock(root_ / "one" / "app.rorozavari.desktop");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::exists(root_ / "one" / "app.rorozavari.desktop" / "instance.lock"));

  // Being second is an expected outcome, so the call succeeds and just returns no lock.
  auto second = take_instance_lock(root_ / "one" / "app.rorozavari.desktop");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->has_value()) << "a second holder on the same profile";

  auto other_profile = take_instance_lock(root_ / "two" / "app.rorozavari.desktop");
  ASSERT_TRUE(other_profile.ok()) << other_profile.error();
  EXPECT_TRUE(other_profile->has_value());

  // Moving the lock keeps it held; dropping it frees the profile.
  std::optional<InstanceLock> moved = std::move(*first);
  EXPECT_FALSE(take_instance_lock(root_ / "one" / "app.rorozavari.desktop")->has_value());
  moved.reset();
  // An optional that was moved from still has a value, so it is emptied separately.
  first->reset();
  EXPECT_TRUE(take_instance_lock(root_ / "one" / "app.rorozavari.desktop")->has_value());
}

TEST_F(InstanceLockTest, AFolderThatCannotBeMadeIsTheSystemsText) {
  // A plain file where a parent folder is needed makes creating the profile folder fail.
  std::ofstream(root_ / "file") << "not a folder";
  auto taken = take_instance_lock(root_ / "file" / "app.rorozavari.desktop");
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().find("Not a directory"), std::string::npos) << taken.error();
}

}  // namespace
}  // namespace roro::state
