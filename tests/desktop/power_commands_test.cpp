/*
 * Turns keep-awake on by command and checks both outcomes: the value reaches state.json, or a save
 * that fails leaves the setting off.
 */
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace shell_test {
namespace {

class PowerCommands : public StartedShell {};

TEST_F(PowerCommands, KeepAwakeSettingIsSavedInTheStateFile) {
  EXPECT_EQ(call("set_keep_awake", {{"enabled", true}}), R"(ok {"enabled":true,"active":false,"error":null})");
  auto reloaded = roro::state::read_state_document(read_file(app_data_ / "state.json"));
  ASSERT_TRUE(reloaded.ok());
  EXPECT_TRUE(reloaded->keep_awake);
}

TEST_F(PowerCommands, FailedSaveRestoresTheSettingAndLeavesTheManagerAlone) {
  // A directory standing where state.json belongs makes the save fail with error 21, "Is a
  // directory", whatever the file permissions are.
  fs::remove(app_data_ / "state.json");
  fs::create_directory(app_data_ / "state.json");
  EXPECT_EQ(call("set_keep_awake", {{"enabled", true}}),
            "error Could not preserve the current state: Is a directory (os error 21)");
  EXPECT_FALSE(persisted().keep_awake);
  EXPECT_EQ(call("get_power_status"), R"(ok {"enabled":false,"active":false,"error":null})");
}

}  // namespace
}  // namespace shell_test
