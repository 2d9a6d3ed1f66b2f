/*
 * Exercises the cells of a JobControl at three levels: the cells alone, the watchdog that gives up
 * a send once connection_disabled is raised, and the registry that leads from a job id back to its
 * cells. Copies of a control share their cells, so a flag written by a clock alarm or through the
 * registry shows in the test's own copy. The watchdog tests run coroutines on a test clock, which
 * makes the expected times exact. The registry tests turn on lifetimes: a job is found until its
 * registration is released, dropped or replaced.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "runtime/tasks.hpp"
#include "runtime/time.hpp"
#include "state/jobs.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace {

using namespace std::chrono_literals;
using roro::runtime::sleep_for;

const std::string kDisabled =
    "__DIRIRODEVUVORO_RETRYABLE__:Connection disabled or permissions changed. Verified files and saved partial data "
    "are kept; enable the connection to resume safely.";

TEST(JobControlCells, FreshAndSharedByEveryCopy) {
  JobControl control = new_job_control();
  EXPECT_FALSE(control.connection_disabled->load() || control.paused->load() || control.cancelled->load());
  EXPECT_EQ(control.transferred_bytes->load() + control.transferred_files->load(), 0u);
  JobControl copy = control;
  copy.paused->store(true);
  copy.transferred_bytes->store(42);
  EXPECT_TRUE(control.paused->load());
  EXPECT_FALSE(control.cancelled->load()) << "cells are independent";
  EXPECT_EQ(control.transferred_bytes->load(), 42u);
  EXPECT_NE(new_job_control().paused.get(), control.paused.get());
  JobControl made{};
  ASSERT_TRUE(made.connection_disabled && made.paused && made.cancelled && made.transferred_bytes &&
              made.transferred_files)
      << "a default-made control has cells too";
  EXPECT_NE(made.cancelled.get(), control.cancelled.get());
}

class ConnectionWatchdogTest : public ::testing::Test {
 protected:
  // Nothing in these tests steps the clock by hand, so the sleeps of the send and the ticks of the
  // watchdog rely on it advancing itself.
  ConnectionWatchdogTest() { clock.set_auto_advance(true); }

  // A send that takes `duration` and counts its starts and clean-ups.
  asio::awaitable<Result<int>> send(roro::runtime::Duration duration) {
    // An asio awaitable does not run until it is awaited, so calling send() alone leaves starts at
    // 0.
    ++starts;
    // The destructor runs at the normal end and also when the coroutine is destroyed during its
    // sleep, which is how a dropped send gets counted.
    struct CleanUp {
      int &count;
      ~CleanUp() { ++count; }
    } clean_up{clean_ups};
    co_await sleep_for(clock, duration);
    co_return 7;
  }
  // The watched send, with the connection disabled `disable_in` after it starts. The alarm is set
  // by the task itself: set before it, the clock could reach it while no task runs yet.
  Result<int> watch(roro::runtime::Duration send_takes,
                    std::optional<roro::runtime::Duration> disable_in = std::nullopt) {
    // The coroutine reaches its captures through the lambda object, so the lambda is a named local
    // that lives until block_on has returned.
    auto watched = [&]() -> asio::awaitable<Result<int>> {
      if (disable_in) {
        clock.set_alarm(clock.now() + *disable_in, [flag = control.connection_disabled] { flag->store(true); });
      }
      co_return co_await watch_connection_permission(clock, control.connection_disabled, send(send_takes));
    };
    return *runtime.block_on(watched());
  }

  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
  JobControl control = new_job_control();
  int starts = 0;
  int clean_ups = 0;
};

TEST_F(ConnectionWatchdogTest, AnAlreadyDisabledConnectionNeverStartsTheSend) {
  control.connection_disabled->store(true);
  auto result = watch(1s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kDisabled);
  EXPECT_EQ(starts, 0);
}

// The flag goes up at 1000 ms. The tick at 6 x 150 = 900 ms comes too early to see it, so the one
// at 7 x 150 = 1050 ms stops the send, far short of its 60 s.
TEST_F(ConnectionWatchdogTest, DisablingMidSendStopsItAtTheNextTick) {
  const auto started = clock.now();
  auto result = watch(60s, 1000ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kDisabled);
  EXPECT_EQ(clock.now() - started, 1050ms) << "ticks come every 150 ms from the start";
  EXPECT_EQ(clean_ups, 1) << "the send was dropped where it stood";
}

// The tick at 150 ms finds the flag clear and the send ends at 155 ms. The flag would rise at 160
// ms and be noticed at 300 ms, too late to replace the result.
TEST_F(ConnectionWatchdogTest, ASendThatEndsBetweenTicksKeepsItsResult) {
  auto result = watch(155ms, 160ms);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, 7);
}

// ---- the registry ----

class JobRegistryTest : public ::testing::Test {
 protected:
  // The caller must hold on to the returned registration, since the job leaves the registry when
  // that object is destroyed.
  JobRegistration registered(const std::string &id, JobControl control) {
    auto registration = register_job(jobs, id, std::move(control));
    EXPECT_TRUE(registration.ok()) << registration.error();
    return std::move(*registration);
  }
  // The error of a lookup, or "" when the job is found with exactly these cells.
  std::string lookup(std::string_view id, const JobControl &expected) {
    auto found = find_running_job(jobs, id);
    if (!found) return found.error();
    // Compares the cell pointers, not the values: two fresh controls hold equal values, so only
    // identity tells which job was found.
    return found->cancelled == expected.cancelled && found->paused == expected.paused ? "" : "other cells";
  }

  JobRegistryLock jobs{"Job"};
};

TEST_F(JobRegistryTest, AJobIsFoundExactlyWhileItsRegistrationLives) {
  const JobControl control = new_job_control();
  {
    // Declared outside the inner block so that the registration can move here before the
    // moved-from object is destroyed.
    std::optional<JobRegistration> outer;
    {
      JobRegistration registration = registered("job-1", control);
      EXPECT_EQ(lookup("job-1", control), "");
      EXPECT_EQ(lookup("job-", control), std::string(kJobNotActive)) << "ids compare whole";
      EXPECT_EQ(lookup("JOB-1", control), std::string(kJobNotActive));
      outer.emplace(std::move(registration));
    }
    EXPECT_EQ(lookup("job-1", control), "") << "a moved-from registration removes nothing";
    ASSERT_TRUE(outer->release().ok());
    EXPECT_EQ(lookup("job-1", control), std::string(kJobNotActive));
    EXPECT_TRUE(outer->release().ok()) << "a second release is harmless";
  }
  {
    JobRegistration dropped = registered("job-2", control);
  }
  EXPECT_EQ(lookup("job-2", control), std::string(kJobNotActive)) << "dropping the registration removes the job";
}

TEST_F(JobRegistryTest, ALaterJobUnderTheSameIdReplacesTheEarlierAndOutlivesItsRegistration) {
  const JobControl first = new_job_control();
  const JobControl second = new_job_control();
  auto earlier = std::make_optional(registered("job", first));
  JobRegistration later = registered("job", second);
  EXPECT_EQ(lookup("job", second), "");
  // Both registrations carry the id "job", so removal has to check whose entry is listed; going by
  // the id alone would take out the later job here.
  earlier.reset();
  EXPECT_EQ(lookup("job", second), "") << "the earlier registration left the later job alone";
  ASSERT_TRUE(later.release().ok());
  EXPECT_EQ(lookup("job", second), std::string(kJobNotActive));
}

TEST_F(JobRegistryTest, PauseAndCancelWriteOneFlagOfARunningJob) {
  const JobControl control = new_job_control();
  JobRegistration registration = registered("job", control);
  using Change = std::function<roro::Status(std::string_view, const std::function<void()> &)>;
  struct Case {
    const char *name;
    Change change;
    std::string id;
    std::string error;  // empty: done
    bool paused;        // the flags afterwards
    bool cancelled;
  };
  // The value is captured by copy because the returned function is called after pause() has ended
  // and its parameter is gone.
  const auto pause = [&](bool value) -> Change {
    return [&, value](std::string_view id, const std::function<void()> &then) {
      return set_job_paused(jobs, id, value, then);
    };
  };
  const Change cancel = [&](std::string_view id, const std::function<void()> &then) {
    return cancel_job(jobs, id, then);
  };
  // The rows run in order on one control, so the expected flags build on the rows before. "pause
  // again" starts from a paused job, and cancelled stays true from "cancel" to the end. The id
  // "jo" shows that a prefix of a running id does not match.
  const Case cases[] = {
      {"pause", pause(true), "job", "", true, false},
      {"pause again", pause(true), "job", "", true, false},
      {"pause of an unknown job", pause(false), "other", std::string(kJobNotActive), true, false},
      {"resume", pause(false), "job", "", false, false},
      {"cancel of an unknown job", cancel, "jo", std::string(kJobNotActive), false, false},
      {"cancel", cancel, "job", "", false, true},
      {"pause after cancel", pause(true), "job", "", true, true},
      {"resume does not undo cancel", pause(false), "job", "", false, true},
  };
  for (const auto &item : cases) {
    // Stays empty if the follow-up is not called. An empty optional equals neither true nor false,
    // so the comparison below also fails when the call is missing.
    std::optional<bool> seen_cancelled;
    auto changed = item.change(item.id, [&] { seen_cancelled = control.cancelled->load(); });
    EXPECT_EQ(changed.ok() ? "" : changed.error(), item.error) << item.name;
    EXPECT_EQ(control.paused->load(), item.paused) << item.name;
    EXPECT_EQ(control.cancelled->load(), item.cancelled) << item.name;
    if (item.error.empty()) {
      EXPECT_EQ(seen_cancelled, item.cancelled) << item.name << ": the follow-up runs after the write";
    } else {
      EXPECT_FALSE(seen_cancelled.has_value()) << item.name << ": no follow-up without a job";
    }
  }
}

TEST_F(JobRegistryTest, APoisonedRegistryAnswersItsSentenceEverywhere) {
  const JobControl control = new_job_control();
  std::optional<JobRegistration> registration = registered("job", control);
  poison(jobs);
  const std::string poisoned = "Job lock poisoned";
  auto added = register_job(jobs, "other", new_job_control());
  EXPECT_EQ(added.ok() ? "" : added.error(), poisoned);
  EXPECT_EQ(lookup("job", control), poisoned);
  auto paused = set_job_paused(jobs, "job", true);
  EXPECT_EQ(paused.ok() ? "" : paused.error(), poisoned);
  auto cancelled = cancel_job(jobs, "job");
  EXPECT_EQ(cancelled.ok() ? "" : cancelled.error(), poisoned);
  // Read through the test's own copy of the control, because the poisoned registry no longer hands
  // one out.
  EXPECT_FALSE(control.paused->load() || control.cancelled->load());
  auto released = registration->release();
  EXPECT_EQ(released.ok() ? "" : released.error(), poisoned);
  registration.reset();  // dropping it after a failed release must not throw or hang
}

}  // namespace
}  // namespace state_test
