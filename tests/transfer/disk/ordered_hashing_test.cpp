#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/result.hpp"
#include "transfer/disk/ordered_hashing.hpp"

namespace ordered_jobs_test {
namespace {

using namespace roro;

// Jobs queued faster than they run, on a pool with threads to spare: each still runs alone and
// after the one queued before it, and each answer is its own job's result.
TEST(OrderedJobs, RunsOneJobAtATimeInTheOrderQueued) {
  runtime::Runtime runtime{runtime::real_clock(), 2, 4};
  constexpr int kJobs = 200;
  std::vector<int> order;  // touched only by the jobs, which never overlap when the queue is kept
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};

  auto answers = runtime.block_on([&]() -> asio::awaitable<std::vector<Status>> {
    transfer::OrderedJobs<Status> jobs(runtime);
    std::vector<runtime::OneShotReceiver<Status>> pending;
    for (int i = 0; i < kJobs; ++i) {
      pending.push_back(jobs.queue([&, i]() -> Status {
        const int now = running.fetch_add(1) + 1;
        int most = most_at_once.load();
        while (now > most && !most_at_once.compare_exchange_weak(most, now)) {
        }
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        order.push_back(i);
        running.fetch_sub(1);
        if (i % 3 == 0) return fail("job " + std::to_string(i) + " failed");
        return {};
      }));
    }
    std::vector<Status> results;
    for (auto &answer : pending) {
      auto result = co_await answer.receive();
      results.push_back(result ? std::move(*result) : fail(std::string("no answer")));
    }
    co_return results;
  }());

  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(most_at_once.load(), 1);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(order[i], i);
    const Status &answer = (*answers)[i];
    if (i % 3 == 0) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), "job " + std::to_string(i) + " failed");
    } else {
      EXPECT_TRUE(answer.ok()) << answer.error();
    }
  }
}

}  // namespace
}  // namespace ordered_jobs_test
