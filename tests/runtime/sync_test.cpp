#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/wait_until.hpp"
#include "runtime/time.hpp"

namespace roro::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

class SyncOnRuntime : public ::testing::Test {
 protected:
  SyncOnRuntime() { clock.set_auto_advance(true); }
  TestClock clock;
  Runtime runtime{clock, 4, 1};

  // Whether `wait` ends within a test-clock minute.
  bool ends_within_a_minute(asio::awaitable<void> wait) {
    return run(runtime, with_timeout(clock, std::move(wait), 1min)).has_value();
  }
};

TEST_F(SyncOnRuntime, NotifyKeepsAtMostOnePermit) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(ends_within_a_minute(notify.notified()));
  EXPECT_FALSE(ends_within_a_minute(notify.notified()));
  // The cancelled wait took nothing away: the next permit still ends the next wait.
  notify.notify_one();
  EXPECT_TRUE(ends_within_a_minute(notify.notified()));
}

TEST(Notify, WakesWaitersOneByOneInArrivalOrder) {
  // One worker runs the waiters in the order they were spawned, each until it parks, so when the
  // last has announced itself the earlier ones are parked.
  TestClock clock;
  Runtime runtime(clock, 1, 1);
  Notify notify;
  Channel<int> parked;
  Channel<int> order;
  auto waiter = [](Notify &notify, Channel<int> parked, Channel<int> order, int id) -> asio::awaitable<void> {
    parked.send(id);
    co_await notify.notified();
    order.send(id);
  };
  for (int id = 0; id < 3; ++id) runtime.spawn(waiter(notify, parked, order, id));
  for (int id = 0; id < 3; ++id) ASSERT_EQ(parked.receive_for(testing::hang_limit), id);

  for (int expected = 0; expected < 3; ++expected) {
    notify.notify_one();
    EXPECT_EQ(order.receive_for(testing::hang_limit), expected);
  }
  EXPECT_EQ(order.receive_for(std::chrono::milliseconds(20)), std::nullopt);  // one wake per call
}

TEST(Notify, PlainThreadsNotifyAndWait) {
  Notify notify;
  EXPECT_FALSE(notify.wait_for(10ms));
  std::thread notifier([&] { notify.notify_one(); });
  EXPECT_TRUE(notify.wait_for(testing::hang_limit));
  notifier.join();
}

TEST_F(SyncOnRuntime, WatchSubscriptionsKeepTheirOwnRevision) {
  Watch<std::string> session("off");
  auto early = session.subscribe();
  session.send("on");
  auto late = session.subscribe();

  EXPECT_EQ(early.seen_revision(), 0u);
  EXPECT_EQ(late.seen_revision(), 1u);
  EXPECT_EQ(late.get(), "on");

  // The early subscription has a revision it has not seen; the late one waits for the next.
  EXPECT_TRUE(run(runtime, early.changed()));
  EXPECT_EQ(early.seen_revision(), 1u);
  EXPECT_FALSE(run(runtime, with_timeout(clock, late.changed(), 1min)).has_value());

  session.modify([](std::string &value) { value += " again"; });
  session.send("off");  // two sends before anyone looks: one change seen, at the latest revision
  EXPECT_TRUE(run(runtime, early.changed()));
  EXPECT_EQ(early.seen_revision(), 3u);
  EXPECT_EQ(*early.borrow(), "off");
  EXPECT_FALSE(run(runtime, with_timeout(clock, early.changed(), 1min)).has_value());
}

TEST_F(SyncOnRuntime, WatchWakesAWaitingSubscriberSentFromAPlainThread) {
  Watch<int> value(0);
  auto subscription = value.subscribe();
  auto handle = runtime.spawn(subscription.changed());
  std::this_thread::sleep_for(5ms);
  std::thread sender([&] { value.send(7); });
  sender.join();
  EXPECT_EQ(run(runtime, handle.join()), std::optional<bool>(true));
  EXPECT_EQ(subscription.get(), 7);
}

TEST_F(SyncOnRuntime, DroppedWatchEndsWaitsWithFalse) {
  auto value = std::make_unique<Watch<int>>(0);
  auto subscription = value->subscribe();
  auto handle = runtime.spawn(subscription.changed());
  value.reset();
  EXPECT_EQ(run(runtime, handle.join()), std::optional<bool>(false));
}

TEST_F(SyncOnRuntime, AsyncMutexHeldAcrossAWaitExcludesASecondTask) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  auto worker = [](AsyncMutex &mutex, Clock &clock, std::atomic<int> &inside, std::atomic<int> &most) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    int now_inside = ++inside;
    most = std::max(most.load(), now_inside);
    co_await sleep_for(clock, 1s);  // the lock stays held across this wait
    --inside;
  };
  auto started = clock.now();
  auto first = runtime.spawn(worker(mutex, clock, inside, most_inside));
  auto second = runtime.spawn(worker(mutex, clock, inside, most_inside));
  EXPECT_TRUE(run(runtime, first.join()).has_value());
  EXPECT_TRUE(run(runtime, second.join()).has_value());
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(clock.now() - started, 2s);  // one after the other, not side by side
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(SyncOnRuntime, CancelledLockWaiterDoesNotKeepTheMutex) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  auto lock_only = [](AsyncMutex &mutex) -> asio::awaitable<void> { auto guard = co_await mutex.lock(); };
  EXPECT_FALSE(ends_within_a_minute(lock_only(mutex)));
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(SyncOnRuntime, OneShotDeliversFromAPlainThreadOrReportsTheDroppedSender) {
  auto [sender, receiver] = make_oneshot<std::string>();
  std::thread setter([sender = std::move(sender)]() mutable { sender.set("done"); });
  setter.join();
  EXPECT_EQ(run(runtime, receiver.receive()), std::optional<std::string>("done"));

  auto [dropped, orphan] = make_oneshot<int>();
  { auto gone = std::move(dropped); }
  EXPECT_EQ(run(runtime, orphan.receive()), std::nullopt);
}

// A wait that polls a one-shot value loses a race against a timer every round; each cancelled
// receive, and a receive whose task is aborted, must take its waiter slot with it.
TEST_F(SyncOnRuntime, CancelledOneShotReceivesLeaveNoWaiterBehind) {
  // Built by hand rather than through make_oneshot, so that the waiters can be looked at.
  auto state = std::make_shared<detail::OneShotState<int>>();
  OneShotSender<int> sender(state);
  OneShotReceiver<int> receiver(state);
  auto waiters_left = [&state] {
    std::lock_guard lock(state->mutex);
    return !state->waiters.empty();
  };

  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(run(runtime, with_timeout(clock, receiver.receive(), 1s)).has_value());
    EXPECT_FALSE(waiters_left()) << "round " << round;
  }

  auto aborted = runtime.spawn(receiver.receive());
  ASSERT_TRUE(roro_test::wait_until(waiters_left)) << "the receive never parked";
  aborted.abort();
  EXPECT_EQ(run(runtime, aborted.join()), std::nullopt);
  EXPECT_FALSE(waiters_left());

  // The value still reaches the next receive.
  auto waiting = runtime.spawn(receiver.receive());
  ASSERT_TRUE(roro_test::wait_until(waiters_left));
  EXPECT_TRUE(sender.set(5));
  EXPECT_EQ(run(runtime, waiting.join()), std::optional<std::optional<int>>(5));
}

TEST(Channel, BlockingReceiveTimesOutThenGetsValuesInOrder) {
  Channel<int> channel;
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.receive_for(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
  EXPECT_FALSE(channel.closed());

  std::thread sender([channel]() mutable {
    channel.send(1);
    channel.send(2);
  });
  EXPECT_EQ(channel.receive_for(testing::hang_limit), 1);
  EXPECT_EQ(channel.receive_for(testing::hang_limit), 2);
  sender.join();

  channel.send(3);
  channel.close();
  EXPECT_FALSE(channel.send(4));
  EXPECT_EQ(channel.receive_for(1s), 3);  // what was sent before close() is still delivered
  EXPECT_EQ(channel.receive_for(testing::hang_limit), std::nullopt);
  EXPECT_TRUE(channel.closed());
}

TEST_F(SyncOnRuntime, ChannelReceiveInATask) {
  Channel<int> channel;
  auto handle = runtime.spawn(channel.receive());
  std::this_thread::sleep_for(5ms);
  channel.send(11);
  EXPECT_EQ(run(runtime, handle.join()), std::optional<std::optional<int>>(11));
}

}  // namespace
}  // namespace roro::runtime
