#include "runtime/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace roro::runtime {
namespace {

void throw_while_holding(Guarded<std::vector<int>> &guarded) {
  auto guard = guarded.lock();
  ASSERT_TRUE(guard.ok());
  (*guard)->push_back(1);
  throw std::runtime_error("half-way");
}

TEST(Guarded, ExceptionThroughHeldGuardPoisonsWithThePartSentence) {
  Guarded<std::vector<int>> state("State");
  EXPECT_THROW(throw_while_holding(state), std::runtime_error);

  EXPECT_TRUE(state.poisoned());
  auto write = state.lock();
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "State lock poisoned");
  auto read = state.read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "State lock poisoned");
  // The lock itself was released: a second failing lock() does not deadlock either.
  EXPECT_EQ(state.lock().error(), "State lock poisoned");
}

TEST(Guarded, NormalReleaseAndCaughtExceptionsDoNotPoison) {
  Guarded<int> jobs("Job", 1);
  {
    auto guard = jobs.lock();
    ASSERT_TRUE(guard.ok());
    **guard = 2;
    // An exception thrown and caught while the guard is held does not unwind through it.
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error &) {
    }
  }
  auto read = jobs.read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(**read, 2);
  EXPECT_FALSE(jobs.poisoned());
}

TEST(Guarded, GuardTakenDuringUnwindingPoisonsOnlyByItsOwnUnwinding) {
  Guarded<int> part("Device list");
  struct LocksInDestructor {
    Guarded<int> &part;
    ~LocksInDestructor() {
      // Already unwinding when this guard is taken; it ends normally, so no poison.
      auto guard = part.lock();
      if (guard.ok()) **guard = 5;
    }
  };
  try {
    LocksInDestructor locker{part};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error &) {
  }
  EXPECT_FALSE(part.poisoned());
  EXPECT_EQ(**part.read(), 5);
}

TEST(Locked, PlainLockIsNotPoisonedByUnwinding) {
  Locked<std::string> session(std::string("off"));
  try {
    auto guard = session.lock();
    *guard = "changing";
    throw std::runtime_error("unwinds through the guard");
  } catch (const std::runtime_error &) {
  }
  EXPECT_EQ(*session.read(), "changing");
  *session.lock() = "on";
  EXPECT_EQ(*session.read(), "on");
}

TEST(Guarded, WritersExcludeEachOther) {
  Guarded<long> counter("Counter", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(**counter.read(), 40000);
}

}  // namespace
}  // namespace roro::runtime
