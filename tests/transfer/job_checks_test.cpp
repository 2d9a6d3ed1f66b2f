/*
 * Checks how a running job notices cancel, pause and a disabled connection, timed to the
 * millisecond on a test clock. A flag is changed between two looks, and the test then asserts that
 * the effect comes at the next multiple of 150 ms. The fixture supplies the flag change, a job of
 * fixed length and a recorder for the notices sent to the receiver. Times are measured from
 * `started`, so a test that runs several timed cases resets it before the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/tasks.hpp"
#include "runtime/time.hpp"
#include "transfer/job_checks.hpp"
#include "transfer/send/cancel_notice.hpp"

namespace roro::transfer {
namespace {

using namespace std::chrono_literals;

const std::string kDisabledText = std::string(kRetryableMark) + std::string(kConnectionDisabledText);

class JobChecksTest : public ::testing::Test {
 protected:
  // The clock moves on by itself, so a job of 60 s costs no real waiting.
  JobChecksTest() { clock.set_auto_advance(true); }

  // Raises or lowers `flag` once the test clock has moved `delay` on from now.
  void set_after(runtime::Duration delay, const state::SharedFlag &flag, bool value) {
    // The lambda holds its own copy of the flag handle, because the caller's reference may be gone
    // when the alarm fires.
    clock.set_alarm(clock.now() + delay, [flag, value] { flag->store(value); });
  }
  // `work`, with `flag` changed once the test clock has moved `delay` on from the moment `work`
  // starts. The change is planned inside the task: planned on the test's own thread, the clock
  // could jump to it before the task had even started.
  template <class T>
  asio::awaitable<T> changing_after(runtime::Duration delay, state::SharedFlag flag, bool value,
                                    asio::awaitable<T> work) {
    set_after(delay, flag, value);
    co_return co_await std::move(work);
  }
  runtime::Duration since_start() const { return clock.now() - started; }

  // A job that takes `duration` and records whether it was dropped before its end.
  asio::awaitable<Result<int>> job(runtime::Duration duration) {
    // A coroutine body runs only once it is awaited, so building job(1s) leaves `starts` alone.
    // That is what lets a test prove that a job was never started.
    ++starts;
    co_await runtime::sleep_for(clock, duration);
    co_return 7;
  }

  // Records what a check sends to the receiver and when; fails every send when `refuse` is set.
  SendControl recorder() {
    // The coroutine reaches `this` through the lambda object, so the SendControl must stay alive
    // until the send has finished. std::get throws for a message other than ControlSenderPaused,
    // so an unexpected kind of notice cannot go unnoticed.
    return [this](records::TransferControl message) -> asio::awaitable<Status> {
      if (refuse) co_return fail("Broken pipe (os error 32)");
      std::lock_guard lock(sent_mutex);
      sent.emplace_back(std::get<records::ControlSenderPaused>(message.value).paused, since_start());
      co_return Status{};
    };
  }

  // Declared before the runtime and `started`, which both use it while they are being constructed;
  // the runtime is also destroyed before it.
  runtime::TestClock clock;
  runtime::Runtime runtime{clock, 2, 1};
  state::JobControl control = state::new_job_control();
  runtime::SteadyTime started = clock.now();
  int starts = 0;
  bool refuse = false;
  std::mutex sent_mutex;
  std::vector<std::pair<bool, runtime::Duration>> sent;
};

TEST_F(JobChecksTest, TheWatchdogSeesACancelWithinItsPeriod) {
  // The looks fall at 150, 300 and so on up to 900 and 1050 ms. The cancel raised at 1000 ms is
  // therefore seen at 1050.
  auto result = *runtime.block_on(changing_after(1000ms, control.cancelled, true,
      run_with_cancel_watchdog(clock, control, job(60s))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Transfer cancelled");
  EXPECT_EQ(since_start(), 1050ms) << "looked at every 150 ms from the start";

  auto finished = *runtime.block_on(run_with_cancel_watchdog(clock, state::new_job_control(), job(1s)));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(*finished, 7);

  // `control` is still cancelled from the first run, while the job in between had a control of its
  // own.
  starts = 0;
  auto never = *runtime.block_on(run_with_cancel_watchdog(clock, control, job(1s)));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "Transfer cancelled");
  EXPECT_EQ(starts, 0) << "a job cancelled before it starts is never polled";
}

TEST_F(JobChecksTest, APauseHoldsTheCopyAndAResumeLetsItGoOn) {
  control.paused->store(true);
  auto resumed = *runtime.block_on(changing_after(1000ms, control.paused, false,
      wait_while_paused(clock, control)));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(since_start(), 1050ms);

  auto unpaused = *runtime.block_on(wait_while_paused(clock, control));
  EXPECT_TRUE(unpaused) << "not paused: no wait";
  EXPECT_EQ(since_start(), 1050ms);
}

TEST_F(JobChecksTest, APausedCopyEndsAtTheNextLookWithTheRightText) {
  struct Case {
    std::string name;
    // A pointer to member lets a row name the flag to raise although `control` is replaced in each
    // round.
    state::SharedFlag state::JobControl::*raised;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cancelled", &state::JobControl::cancelled, "Transfer cancelled"},
      {"connection disabled", &state::JobControl::connection_disabled, kDisabledText},
  };
  for (const auto &c : cases) {
    control = state::new_job_control();
    control.paused->store(true);
    started = clock.now();
    // Raised at 400 ms, between the looks at 300 and 450.
    auto ended = *runtime.block_on(changing_after(400ms, control.*c.raised, true,
        wait_while_paused(clock, control)));
    ASSERT_FALSE(ended) << c.name;
    EXPECT_EQ(ended.error(), c.error) << c.name;
    EXPECT_EQ(since_start(), 450ms) << c.name;
  }
  // `control` is still paused from the last round, so the wait is entered with both reasons to
  // stop already set.
  control.cancelled->store(true);
  control.connection_disabled->store(true);
  auto both = *runtime.block_on(wait_while_paused(clock, control));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), kDisabledText) << "the connection is looked at first";
}

TEST_F(JobChecksTest, ASendTellsTheReceiverAboutAPauseUntilItEnds) {
  control.paused->store(true);
  // 3 s is 20 looks of 150 ms, so the notices fall exactly on a look. The resume at 7000 ms lies
  // after look 46 (6900 ms) and is seen at look 47, which is 7050 ms and sends the closing
  // `false`.
  auto resumed = *runtime.block_on(changing_after(7s, control.paused, false,
      check_transfer_cancelled(clock, control, recorder())));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(sent, (std::vector<std::pair<bool, runtime::Duration>>{{true, 0s}, {true, 3s}, {true, 6s}, {false, 7050ms}}))
      << "notices every 3 s; the end of the pause is seen within one 150 ms look";

  sent.clear();
  auto running = *runtime.block_on(check_transfer_cancelled(clock, control, recorder()));
  EXPECT_TRUE(running);
  EXPECT_TRUE(sent.empty()) << "no pause, nothing to tell";
}

TEST_F(JobChecksTest, APausedSendStopsOnCancelDisableOrAFailedNotice) {
  control.paused->store(true);
  // 4000 ms lies between looks 26 and 27, so the stop comes at 27 * 150 = 4050 ms, well before the
  // notice due at 6 s.
  auto disabled = *runtime.block_on(changing_after(4s, control.connection_disabled, true,
      check_transfer_cancelled(clock, control, recorder())));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), kDisabledText) << "disabled while paused is not a cancel";
  EXPECT_EQ(since_start(), 4050ms) << "seen at the next 150 ms look, not at the next notice";

  control = state::new_job_control();
  control.paused->store(true);
  control.cancelled->store(true);
  auto cancelled = *runtime.block_on(check_transfer_cancelled(clock, control, recorder()));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Transfer cancelled");

  // The pause stays raised, so the call sends a notice straight away, and the error of that send
  // becomes the result unchanged.
  control.cancelled->store(false);
  refuse = true;
  auto refused = *runtime.block_on(check_transfer_cancelled(clock, control, recorder()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Broken pipe (os error 32)");
}

// A streaming send that is cancelled gets the time to tell its receiver; any other is dropped at once.
TEST_F(JobChecksTest, ACancelledStreamingSendEndsOnItsOwnWithinTheGraceOrIsDropped) {
  // Shared with the wrapper, which lets a cancelled job run on for the grace only while this is
  // true.
  auto streaming = std::make_shared<std::atomic<bool>>(true);
  // Sees the cancel at its next look and takes 300 ms to send Cancel, as the data phase does.
  auto telling = [&]() -> asio::awaitable<Result<int>> {
    while (!control.cancelled->load()) co_await runtime::sleep_for(clock, 150ms);
    // The cancel at 1000 ms is seen at 1050, and the job then ends at 1350, inside the grace, with
    // an error text of its own that shows which side ended it.
    co_await runtime::sleep_for(clock, 300ms);
    co_return fail("Transfer cancelled, receiver told");
  };
  auto told = *runtime.block_on(changing_after(1000ms, control.cancelled, true,
      run_with_cancel_notice(clock, control, streaming, telling())));
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error(), "Transfer cancelled, receiver told") << "the job's own end passes through";

  control = state::new_job_control();
  started = clock.now();
  // This job never looks at the cancel flag, so only the end of the grace can stop it.
  auto stuck = *runtime.block_on(changing_after(1000ms, control.cancelled, true,
      run_with_cancel_notice(clock, control, streaming, job(60s))));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "Transfer cancelled");
  EXPECT_EQ(since_start(), 1050ms + kCancelNoticeGrace) << "dropped once the grace is over";

  control = state::new_job_control();
  streaming->store(false);
  started = clock.now();
  auto preparing = *runtime.block_on(changing_after(1000ms, control.cancelled, true,
      run_with_cancel_notice(clock, control, streaming, job(60s))));
  ASSERT_FALSE(preparing);
  EXPECT_EQ(preparing.error(), "Transfer cancelled");
  EXPECT_EQ(since_start(), 1050ms) << "before the data phase the job is dropped at the first look";
}

}  // namespace
}  // namespace roro::transfer
