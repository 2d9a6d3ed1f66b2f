/*
 * Sets up a whole program in a temporary folder and checks what quitting does to running commands,
 * coroutines, jobs and queued pieces, and how the events handle reaches keep-awake. The quitting
 * tests call shutdown themselves and TearDown calls it again, so a repeated shutdown has to be
 * harmless. Work runs on other threads, so the tests first wait on a promise or a polled
 * condition; otherwise quitting could come before the work it should meet. The last test uses a
 * bare EventSink without a program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "platform/credentials.hpp"
#include "records/schedule.hpp"
#include "runtime/time.hpp"
#include "state/jobs.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// Hands out a power request that does nothing and never fails, so keep-awake can be tested without
// touching the machine's power settings.
roro::power::AcquirePowerRequest granted_power() {
  struct Granted : roro::power::PowerRequest {};
  return []() -> roro::Result<std::unique_ptr<roro::power::PowerRequest>> {
    return std::unique_ptr<roro::power::PowerRequest>(std::make_unique<Granted>());
  };
}

// A program set up over a throw-away application-data folder and an in-memory keyring.
class ProgramRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    roro::state::StateServices services;
    services.credentials = std::make_shared<roro::platform::MemoryCredentialStore>();
    services.host_name = [] { return roro::Result<std::string>(std::string("test-host")); };
    auto steps = roro::app::shared_state_steps(registry_, std::move(services), granted_power(), {{}, 2});
    // The setup steps run here, so the registry is asked for the shared services only after this
    // call has succeeded.
    auto folders = roro::app::setup_app(steps, {folder_.path(), std::nullopt}, "app.rorozavari.desktop", nullptr);
    ASSERT_TRUE(folders.ok()) << folders.error();
    auto shared = registry_->services_for("test");
    ASSERT_TRUE(shared.ok());
    shared_ = *shared;
  }
  void TearDown() override { registry_->shutdown(); }

  roro::app::Program &program() { return *shared_.program; }

  // Declared first and so destroyed last: the folder outlives the registry and the services that
  // keep their files in it.
  roro_test::TempFolder folder_;
  std::shared_ptr<roro::app::StateRegistry> registry_ = std::make_shared<roro::app::StateRegistry>();
  roro::app::SharedServices shared_;
};

TEST_F(ProgramRoot, QuittingWaitsForARunningCommandBeforeItReturns) {
  std::promise<std::thread::id> started;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  registry_->spawn_command([&started, finished] {
    started.set_value(std::this_thread::get_id());
    // Keeps the command busy after it has signalled its start, so the shutdown below meets it
    // still running. A shutdown that did not wait would return about 300 ms too early and find
    // finished still false.
    std::this_thread::sleep_for(300ms);
    *finished = true;
  });
  auto running_on = started.get_future();
  ASSERT_EQ(running_on.wait_for(5s), std::future_status::ready) << "the command never started";
  EXPECT_NE(running_on.get(), std::this_thread::get_id()) << "a command runs off the caller's thread";

  registry_->shutdown();
  EXPECT_TRUE(*finished) << "quitting returned while a command was still running";
}

// The command's thread blocks in run_and_wait on a coroutine that sleeps for an hour. Shutdown has
// to abort that coroutine first and then wait for the command; waiting alone would last the whole
// hour.
TEST_F(ProgramRoot, QuittingAbortsTheCoroutineACommandWaitsForAndTheCommandStillAnswers) {
  std::promise<std::optional<int>> answered;
  std::promise<void> waiting;
  registry_->spawn_command([this, &answered, &waiting] {
    auto &runtime_clock = program().runtime().clock();
    auto an_hour = [](roro::runtime::Clock &clock) -> asio::awaitable<int> {
      co_await roro::runtime::sleep_for(clock, std::chrono::hours(1));
      co_return 7;
    };
    // Signalled before the blocking call, because nothing after that call runs until the coroutine
    // has ended.
    waiting.set_value();
    answered.set_value(program().run_and_wait(an_hour(runtime_clock)));
  });
  ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);  // let the coroutine reach its sleep

  // Quitting runs on a thread of its own so that the test can put a limit of 10 s on it.
  auto quit = std::async(std::launch::async, [this] { registry_->shutdown(); });
  ASSERT_EQ(quit.wait_for(10s), std::future_status::ready) << "quitting waited for the hour";
  auto answer = answered.get_future();
  // A wait of zero: the answer must already be there when shutdown returns, which shows that the
  // command ran to its end and was not dropped.
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt) << "an aborted coroutine gives no value";
}

TEST_F(ProgramRoot, AfterQuittingNoTaskStartsAndCommandsRunWhereTheyWereCalled) {
  auto never = []() -> asio::awaitable<int> { co_return 1; };
  EXPECT_EQ(program().run_and_wait(never()), 1) << "before quitting, the coroutine's value comes back";
  registry_->shutdown();
  // The lambda is a temporary that is gone after this statement. That is harmless for its
  // coroutine because it captures nothing.
  EXPECT_FALSE(program().spawn([]() -> asio::awaitable<void> { co_return; }()));
  EXPECT_EQ(program().run_and_wait(never()), std::nullopt);
  std::thread::id ran_on;
  // After quitting the command runs inside this call, so ran_on can be read on the next line
  // without waiting for another thread.
  registry_->spawn_command([&ran_on] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Quitting cancels each running job that ends as a cancel (a copy) and waits until it has ended;
// a network send (it holds a transfer session) and a schedule row are left to the end of sharing
// and to the next start.
TEST_F(ProgramRoot, QuittingCancelsARunningCopyAndWaitsForItsEnd) {
  auto &state = *shared_.state;
  auto copy = roro::state::new_job_control();
  auto send = roro::state::new_job_control();
  auto row = roro::state::new_job_control();
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> ended{false};
  registry_->spawn_command([&] {
    auto registration = roro::state::register_job(state.jobs, "copy-1", copy);
    ASSERT_TRUE(registration.ok());
    // Bounds the wait, so a missing cancel shows up as saw_cancel being false and not as a test
    // that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!copy.cancelled->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    saw_cancel = copy.cancelled->load();
    std::this_thread::sleep_for(200ms);  // the trailer and the history record
    ended = true;
  });
  // The job is registered on the command's thread. Quitting before it can be found might leave
  // nothing to cancel.
  ASSERT_TRUE(roro_test::wait_until([&] { return roro::state::find_running_job(state.jobs, "copy-1").ok(); }));
  // The session carries the same id as the send's job, and the schedule row below shares its id
  // with the third job. The copy has neither, which is how the three jobs differ here.
  auto session = state.transfer_sessions.register_session("peer-1", "send-1");
  ASSERT_TRUE(session.ok());
  auto send_registration = roro::state::register_job(state.jobs, "send-1", send);
  roro::records::ScheduledTransfer scheduled;
  scheduled.id = "row-1";
  (*state.persisted.lock())->schedules.push_back(scheduled);
  auto row_registration = roro::state::register_job(state.jobs, "row-1", row);
  ASSERT_TRUE(send_registration.ok() && row_registration.ok());

  registry_->shutdown();
  EXPECT_TRUE(saw_cancel) << "the copy was not cancelled";
  EXPECT_TRUE(ended) << "quitting did not wait for the copy's end";
  EXPECT_FALSE(send.cancelled->load()) << "a network send ends with the sharing session, not as a cancel";
  EXPECT_FALSE(row.cancelled->load()) << "a schedule row starts again with the program";
}

// The command queue runs one piece at a time, in the order handed over, off the caller's thread;
// once quitting has begun it takes nothing.
TEST_F(ProgramRoot, TheCommandQueueRunsOnePieceAtATimeInOrder) {
  std::mutex mutex;
  std::vector<int> order;
  int running = 0;
  int most_at_once = 0;
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  for (int piece = 0; piece < 12; ++piece) {
    // The piece number is captured by value because the loop moves on while pieces wait. The rest
    // is captured by reference, so the test waits for all 12 pieces before it goes on.
    ASSERT_TRUE(program().queue_blocking([&, piece] {
      {
        std::lock_guard lock(mutex);
        // Counts the pieces that are between their start and their end. Two overlapping pieces
        // would make this 2.
        most_at_once = std::max(most_at_once, ++running);
        if (std::this_thread::get_id() == caller) on_caller = true;
      }
      // Pieces 0, 3, 6 and 9 sleep 20 ms and the others 1 ms, so in a parallel run piece 1 would
      // finish before piece 0 and spoil the order. The sleep is outside the lock, or the mutex
      // itself would keep the pieces apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(piece % 3 == 0 ? 20 : 1));
      std::lock_guard lock(mutex);
      --running;
      order.push_back(piece);
    }));
  }
  ASSERT_TRUE(roro_test::wait_until([&] {
    std::lock_guard lock(mutex);
    return order.size() == 12;
  }));
  registry_->shutdown();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(most_at_once, 1);
  EXPECT_FALSE(on_caller);
  EXPECT_FALSE(program().queue_blocking([] { ADD_FAILURE() << "ran after quitting"; }));
}

TEST_F(ProgramRoot, EventsHandleCarriesTheRuntimeAndKeepsTheMachineAwakeThroughPower) {
  const auto &events = program().events();
  EXPECT_EQ(events->runtime(), &program().runtime());
  EXPECT_TRUE(events->emit("devices-changed", nullptr).ok()) << "no page: events go nowhere";

  // Switched on first, so that the status below depends on the activity alone: Transferring and
  // Checking make it active, Paused and a dropped handle make it inactive.
  shared_.keep_awake->set_enabled(true);
  auto activity = events->keep_awake().begin("job-1", "Local");
  EXPECT_FALSE(shared_.keep_awake->status().active) << "an activity counts once data moves";
  activity->set_status("Transferring");
  EXPECT_TRUE(shared_.keep_awake->status().active);
  activity->set_status("Paused");
  EXPECT_FALSE(shared_.keep_awake->status().active);
  activity->set_status("Checking");
  EXPECT_TRUE(shared_.keep_awake->status().active);
  activity.reset();
  EXPECT_FALSE(shared_.keep_awake->status().active) << "dropping the handle ends the activity";
}

TEST(EventSink, WithoutKeepAwakeActivitiesKeepNothingAwake) {
  // Overrides emit alone, so runtime() and keep_awake() are the base class's: no runtime, but
  // still a usable activity handle and not a null one.
  struct Silent final : roro::runtime::EventSink {
    roro::Status emit(std::string_view, const nlohmann::json &) override { return {}; }
  } sink;
  EXPECT_EQ(sink.runtime(), nullptr);
  auto activity = sink.keep_awake().begin("job", "Local");
  ASSERT_NE(activity, nullptr);
  activity->set_status("Transferring");  // nothing to reach, nothing to fail
}

}  // namespace
