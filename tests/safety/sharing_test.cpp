/*
 * Checks a timed sharing session and the guard that lets a job run only while that session lasts.
 * The session, the guard and the runtime read one test clock, so expiry is reached by moving the
 * clock, not by waiting. The guard tests spawn a job, wait until its body runs, then release it,
 * change the session or move the clock, and read the outcome from the join handle. The job reports
 * through shared atomic flags which parts of it ran.
 */
#include "safety/sharing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "runtime/harness.hpp"
#include "safety/guard.hpp"

namespace roro::safety {
namespace {

using namespace std::chrono_literals;
using runtime::testing::run;

class SharingSessionTest : public ::testing::Test {
 protected:
  // The order of these members matters: sharing is built from clock and start is read from it, and
  // members are initialised as declared.
  runtime::TestClock clock;
  NetworkSharingState sharing{clock};
  std::int64_t start = clock.unix_seconds();
};

TEST_F(SharingSessionTest, StartsOff) {
  EXPECT_EQ(sharing.current(), (SharingSession{false, std::nullopt, std::string(kSharingStartsOff), 0}));
  EXPECT_FALSE(sharing.is_active());
  EXPECT_EQ(sharing.require().error(), kSharingOff);
}

TEST_F(SharingSessionTest, OnlyOneFourOrEightHoursStartASession) {
  struct Case {
    std::uint16_t minutes;
    bool accepted;
  };
  // One state serves all the cases, so accepted lengths add up: 60, 240 and 480 leave revisions 1,
  // 2 and 3. The neighbours 59 and 61 show that the length must match exactly rather than fall in
  // a range.
  for (auto [minutes, accepted] : {Case{60, true}, Case{240, true}, Case{480, true}, Case{0, false},
                                   Case{59, false}, Case{61, false}, Case{1440, false}}) {
    SCOPED_TRACE(minutes);
    auto before = sharing.current();
    auto result = sharing.set_session(minutes);
    if (!accepted) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kChooseSessionLength);
      EXPECT_EQ(sharing.current(), before);
      continue;
    }
    ASSERT_TRUE(result.ok());
    // The clock stands still here, so each session counts from start: 240 minutes end at start +
    // 14400 seconds.
    SharingSession expected{true, start + minutes * 60, std::string(kSessionActive), before.revision + 1};
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(sharing.current(), expected);
  }
}

TEST_F(SharingSessionTest, ActiveUntilTheLastSecondBeforeExpiry) {
  auto session = sharing.enable(240);
  // 240 minutes are 14400 seconds, so this moves 14399 and leaves one. The next second lands on
  // expires_at itself, which already counts as off.
  clock.advance(std::chrono::seconds(*session.expires_at - start - 1));
  EXPECT_TRUE(sharing.is_active());
  EXPECT_TRUE(sharing.require().ok());
  clock.advance(1s);
  EXPECT_FALSE(sharing.is_active());
  EXPECT_EQ(sharing.require().error(), kSharingOff);
  EXPECT_TRUE(sharing.current().enabled);  // only the network service writes the end
}

TEST_F(SharingSessionTest, EndingKeepsTheReasonAndRaisesTheRevision) {
  sharing.enable(60);
  sharing.end(kAddressesChanged);
  EXPECT_EQ(sharing.current(), (SharingSession{false, std::nullopt, std::string(kAddressesChanged), 2}));
  EXPECT_EQ(sharing.current().status(), (records::NetworkStatus{false, std::nullopt, std::string(kAddressesChanged)}));
}

TEST_F(SharingSessionTest, AClockBefore1970ReadsAsZero) {
  // Taken as it is, this clock would give an expiry of -5000 + 3600 = -1400. The expected 3600
  // shows that the time is raised to 0 before the hour is added.
  clock.set_wall(runtime::WallTime{} - 5000s);
  auto session = sharing.enable(60);
  EXPECT_EQ(session.expires_at, 3600);
  EXPECT_TRUE(sharing.is_active());
}

// A network job that waits until released and notes whether its body ran and was torn down.
struct JobProbe {
  runtime::Notify release;
  std::atomic<bool> started{false};
  std::atomic<bool> torn_down{false};
  std::atomic<bool> finished{false};
};

struct TearDownMark {
  std::atomic<bool> *flag;
  // This runs both when the job returns and when its frame is destroyed while suspended, so
  // torn_down alone does not mean that the job completed.
  ~TearDownMark() { flag->store(true); }
};

// The coroutine keeps only a reference to probe, which must outlive it. Its body does not run
// until it is awaited, so started stays false for a job that was created but never entered.
asio::awaitable<Result<int>> waiting_job(JobProbe &probe, Result<int> answer) {
  TearDownMark mark{&probe.torn_down};
  probe.started = true;
  co_await probe.release.notified();
  probe.finished = true;
  co_return answer;
}

class SharingGuardTest : public SharingSessionTest {
 protected:
  runtime::Runtime runtime{clock, 2, 1};
  JobProbe probe;

  // Starts the guarded job and waits (in real time) until its body runs.
  runtime::JoinHandle<Result<int>> start_guarded(Result<int> answer = 7) {
    auto handle = runtime.spawn(run_while_sharing(sharing, waiting_job(probe, std::move(answer))));
    auto deadline = std::chrono::steady_clock::now() + runtime::testing::hang_limit;
    while (!probe.started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The loop also ends at the deadline, and this is what reports it. The handle is still
    // returned, so the caller goes on after the failure.
    EXPECT_TRUE(probe.started);
    return handle;
  }
  Result<int> outcome(const runtime::JoinHandle<Result<int>> &handle) {
    auto value = handle.wait();
    EXPECT_TRUE(value.has_value());
    // An empty value means that the job gave no result. The "aborted" error takes its place, so
    // callers can compare results without reading an empty one.
    return value ? std::move(*value) : Result<int>(fail("aborted"));
  }
};

TEST_F(SharingGuardTest, NeverStartsAJobWhileSharingIsOff) {
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired);
    if (expired) {
      sharing.enable(60);
      // This lands exactly on the expiry. The record still says enabled, so the guard has to
      // refuse on time.
      clock.advance(60min);
    }
    auto result = run(runtime, run_while_sharing(sharing, waiting_job(probe, 1)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kSharingOff);
    EXPECT_FALSE(probe.started);
  }
}

TEST_F(SharingGuardTest, PassesTheJobsOwnResultThrough) {
  sharing.enable(60);
  for (auto answer : {Result<int>(42), Result<int>(fail("Could not connect to 10.0.0.9:4000: refused"))}) {
    // Without this reset, the flag left by the first round would end the wait in start_guarded
    // before the new body runs.
    probe.started = false;
    auto handle = start_guarded(answer);
    probe.release.notify_one();
    auto result = outcome(handle);
    ASSERT_EQ(result.ok(), answer.ok());
    if (answer.ok()) EXPECT_EQ(*result, 42);
    else EXPECT_EQ(result.error(), answer.error());
  }
}

TEST_F(SharingGuardTest, AnyEndOrRestartOfTheSessionDropsTheJobAtOnce) {
  struct Case {
    const char *name;
    void (*change)(NetworkSharingState &);
  };
  // Two of these changes leave sharing on at the end. Checking only whether sharing is active
  // would miss them, so the guard must notice that the session is a different one.
  const Case cases[] = {
      {"turned off", [](NetworkSharingState &s) { s.end(kTurnedOff); }},
      {"off and on again", [](NetworkSharingState &s) { s.end(kTurnedOff); s.enable(60); }},
      {"restarted while on", [](NetworkSharingState &s) { s.enable(480); }},
      {"addresses changed", [](NetworkSharingState &s) { s.end(kAddressesChanged); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    probe.started = probe.torn_down = probe.finished = false;
    // The session must be renewed before the job starts; enabling it afterwards would itself drop
    // the job.
    sharing.enable(60);
    auto handle = start_guarded();
    auto clock_before = clock.now();
    c.change(sharing);
    auto result = outcome(handle);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kSharingOff);
    EXPECT_TRUE(probe.torn_down);
    EXPECT_FALSE(probe.finished);  // nothing after the job's wait ran
    EXPECT_EQ(clock.now(), clock_before);  // stopped on the change itself, not on a later tick
  }
}

TEST_F(SharingGuardTest, StopsAtTheExpiryWithoutAnyoneEndingTheSession) {
  sharing.enable(60);
  auto started = clock.now();
  auto handle = start_guarded();
  // Time may run only once the job's body is waiting. Nobody releases the probe, so the expiry is
  // the one thing that can end the job.
  clock.set_auto_advance(true);
  auto result = outcome(handle);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSharingOff);
  EXPECT_EQ(clock.now() - started, 60min);
  EXPECT_TRUE(sharing.current().enabled);  // the record is untouched; the guard acted on time alone
}

TEST_F(SharingGuardTest, TimePassingInsideTheSessionDoesNotStopTheJob) {
  sharing.enable(60);
  auto handle = start_guarded();
  clock.advance(30min);
  EXPECT_FALSE(handle.finished());
  probe.release.notify_one();
  auto result = outcome(handle);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 7);
}

}  // namespace
}  // namespace roro::safety
