/*
 * Drives a KeepAwake through activities, statuses and setting changes, and counts the power
 * requests it takes from a fake source. The fixture starts it enabled with no request held; status
 * updates and setting changes make it decide again, and the outcome shows in the held and
 * acquisition counts. One request serves however many activities qualify, and it is released when
 * none does. The last test adds a setting store, whose save must succeed before the change reaches
 * KeepAwake.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "power/keep_awake.hpp"

namespace {

using roro::power::JobFlags;
using roro::power::KeepAwake;
using roro::power::PowerRequest;

// Counts acquisitions and how many requests are held at this moment.
struct FakePower {
  int acquisitions = 0;
  int held = 0;
  std::string failure;  // non-empty: acquisitions fail with this text

  // The callable captures this, so the fake must outlive the KeepAwake that calls it. An attempt
  // is counted before the failure check, so failed ones show in acquisitions too.
  roro::power::AcquirePowerRequest acquire() {
    return [this]() -> roro::Result<std::unique_ptr<PowerRequest>> {
      ++acquisitions;
      if (!failure.empty()) return roro::fail(failure);
      struct Held : PowerRequest {
        explicit Held(int &count) : count(count) { ++count; }
        // Overrides a virtual base destructor, so deleting through the PowerRequest pointer still
        // lowers the count.
        ~Held() override { --count; }
        int &count;
      };
      return std::unique_ptr<PowerRequest>(std::make_unique<Held>(held));
    };
  }
};

struct KeepAwakeTest : ::testing::Test {
  // Declared before keep_awake: members are destroyed in reverse order, so a request released at
  // teardown still finds the counter it lowers.
  FakePower power;
  std::shared_ptr<KeepAwake> keep_awake = KeepAwake::create(true, power.acquire());
};

TEST_F(KeepAwakeTest, OnlyDataMovingStatusesHoldARequest) {
  struct Case {
    const char *status;
    bool held;
  };
  // The last row differs from Transferring only in its first letter: matching is case-sensitive,
  // and a text that matches nothing counts as inactive.
  const Case cases[] = {
      {"Checking", true},  {"Preparing", true}, {"Transferring", true}, {"Waiting", false},
      {"Paused", false},   {"Connecting", false}, {"Completed", false}, {"transferring", false},
  };
  auto guard = keep_awake->begin_activity("job", "Local");
  EXPECT_EQ(power.held, 0) << "a new activity is inactive";
  for (const auto &c : cases) {
    keep_awake->update_activity("job", "Local", c.status);
    EXPECT_EQ(power.held, c.held ? 1 : 0) << c.status;
    EXPECT_EQ(keep_awake->status().active, c.held) << c.status;
  }
}

TEST_F(KeepAwakeTest, NetworkTransfersNeedSharingLocalCopiesDoNot) {
  auto sent = keep_awake->begin_activity("send", "Sent");
  keep_awake->update_activity("send", "Sent", "Transferring");
  EXPECT_EQ(power.held, 0) << "sharing is off at start";
  keep_awake->set_sharing_active(true);
  EXPECT_EQ(power.held, 1);
  keep_awake->set_sharing_active(false);
  EXPECT_EQ(power.held, 0);
  keep_awake->set_sharing_active(true);
  EXPECT_EQ(power.held, 1);
  EXPECT_EQ(power.acquisitions, 2) << "turning sharing back on takes a new request";

  // With sharing off the Sent job stops qualifying, so the one request held below can only come
  // from the local copy.
  keep_awake->set_sharing_active(false);
  auto local = keep_awake->begin_activity("copy", "Local");
  keep_awake->update_activity("copy", "Local", "Transferring");
  EXPECT_EQ(power.held, 1) << "a local copy qualifies with sharing off";
}

TEST_F(KeepAwakeTest, PausedOrCancelledJobsDoNotQualify) {
  // The test keeps its own handles on both flags and flips them after the activity has begun, so
  // their values must be read afresh at each decision, not copied once at the start.
  auto paused = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto guard = keep_awake->begin_activity("copy", "Local", JobFlags{paused, cancelled});
  keep_awake->update_activity("copy", "Local", "Transferring");
  EXPECT_EQ(power.held, 0);
  *paused = false;
  keep_awake->set_sharing_active(false);  // any operation re-applies the rule
  EXPECT_EQ(power.held, 1);
  *cancelled = true;
  keep_awake->set_sharing_active(false);
  EXPECT_EQ(power.held, 0);
}

TEST_F(KeepAwakeTest, OneRequestForManyActivitiesAndGuardsEndThem) {
  // Guards live on the heap so that reset() can end one activity at a chosen moment. The first two
  // share id and kind and still count as separate activities.
  auto first = std::make_unique<roro::power::KeepAwakeGuard>(keep_awake->begin_activity("job", "Local"));
  auto second = std::make_unique<roro::power::KeepAwakeGuard>(keep_awake->begin_activity("job", "Local"));
  auto other = std::make_unique<roro::power::KeepAwakeGuard>(keep_awake->begin_activity("job", "Sent"));
  keep_awake->update_activity("job", "Local", "Transferring");  // switches both "Local" ones
  EXPECT_EQ(power.held, 1);
  EXPECT_EQ(power.acquisitions, 1);
  first.reset();
  EXPECT_EQ(power.held, 1) << "the second activity of the job still qualifies";
  second.reset();
  EXPECT_EQ(power.held, 0) << "the Sent activity was never switched on";
}

TEST_F(KeepAwakeTest, SettingOffReleasesAndDisabledNeverAcquires) {
  auto guard = keep_awake->begin_activity("job", "Local");
  keep_awake->update_activity("job", "Local", "Transferring");
  keep_awake->set_enabled(false);
  EXPECT_EQ(power.held, 0);
  // Checking would qualify, so it is the setting, not the status, that keeps the count at 0 here.
  keep_awake->update_activity("job", "Local", "Checking");
  EXPECT_EQ(power.held, 0);
  EXPECT_FALSE(keep_awake->status().enabled);
}

TEST_F(KeepAwakeTest, FailedAcquisitionIsNotRetriedUntilTheNeedEnds) {
  power.failure = "logind is gone";
  auto guard = keep_awake->begin_activity("job", "Local");
  keep_awake->update_activity("job", "Local", "Transferring");
  // Checking qualifies as well, so the need never lapsed and the remembered failure blocks a
  // second attempt.
  keep_awake->update_activity("job", "Local", "Checking");
  auto status = keep_awake->status();
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.error, "logind is gone");
  EXPECT_EQ(power.acquisitions, 1);

  keep_awake->update_activity("job", "Local", "Waiting");
  EXPECT_EQ(keep_awake->status().error, std::nullopt) << "the need ended, so the error is gone";
  power.failure.clear();
  keep_awake->update_activity("job", "Local", "Transferring");
  EXPECT_EQ(power.acquisitions, 2);
  EXPECT_TRUE(keep_awake->status().active);
}

TEST_F(KeepAwakeTest, ChangingTheSettingRetriesAFailedAcquisition) {
  power.failure = "no bus";
  auto guard = keep_awake->begin_activity("job", "Local");
  keep_awake->update_activity("job", "Local", "Transferring");
  power.failure.clear();
  // The setting was already true, so the call itself, not a change of value, drops the remembered
  // failure and makes attempt 2.
  keep_awake->set_enabled(true);
  EXPECT_EQ(power.acquisitions, 2);
  EXPECT_EQ(power.held, 1);
}

// A setting store whose save can be made to fail.
struct FlakySetting final : roro::power::KeepAwakeSetting {
  bool value = false;
  bool broken = false;
  bool stored() const override { return value; }
  roro::Status store(bool enabled) override {
    // Returns before value is touched, so a refused save leaves the stored setting as it was.
    if (broken) return roro::fail("Could not save Rorozavari state: read-only file system");
    value = enabled;
    return {};
  }
};

TEST(ChangeKeepAwake, StoresThenAppliesAndLeavesEverythingOnFailure) {
  FakePower power;
  // Starts disabled while an activity already qualifies, so enabling has to take the request at
  // once, without another status update.
  auto keep_awake = KeepAwake::create(false, power.acquire());
  FlakySetting setting;
  auto guard = keep_awake->begin_activity("job", "Local");
  keep_awake->update_activity("job", "Local", "Transferring");

  auto changed = roro::power::change_keep_awake(*keep_awake, setting, true);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->enabled);
  EXPECT_TRUE(changed->active);
  EXPECT_TRUE(setting.value);

  // The save now fails before the new setting is applied, so KeepAwake stays enabled and keeps the
  // request it took above.
  setting.broken = true;
  auto refused = roro::power::change_keep_awake(*keep_awake, setting, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not save Rorozavari state: read-only file system");
  EXPECT_TRUE(keep_awake->status().enabled);
  EXPECT_EQ(power.held, 1);
}

}  // namespace
