/*
 * Checks when a named lock becomes poisoned and what it answers afterwards, next to a plain lock
 * that unwinding leaves usable. An exception that unwinds through a held guard poisons; one caught
 * inside the guard's scope, one already in flight when the guard was taken, or a failed Result
 * does not. Once poisoned, direct locking and the function-passing calls both answer with an error
 * that starts with the part's name, and the passed function is not run. The last test has threads
 * compete for writing.
 */
#include "runtime/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace roro::runtime {
namespace {

void throw_while_holding(Guarded<std::vector<int>> &guarded) {
  auto guard = guarded.lock();
  // On failure ASSERT returns from this void function without throwing, so the caller's
  // EXPECT_THROW fails too.
  ASSERT_TRUE(guard.ok());
  (*guard)->push_back(1);
  // Unwinding from here destroys the local guard, and that is what poisons.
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
    // The inner block ends the guard's life, so the read below is not requested while this thread
    // still holds the write lock.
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
  // The first star opens the Result, the second goes through the guard to the value.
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
    // Destroyed by the throw below, so its destructor takes the lock while an exception is already
    // in flight.
    LocksInDestructor locker{part};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error &) {
  }
  EXPECT_FALSE(part.poisoned());
  EXPECT_EQ(**part.read(), 5);
}

TEST(Guarded, WithWriteAndWithReadPassTheValueAndReturnWhatTheFunctionReturns) {
  Guarded<std::vector<int>> list("Device list", {1, 2});
  // A function that returns nothing yields a Status, which tells only whether the lock could be
  // taken.
  Status added = list.with_write([](auto &values) { values.push_back(3); });
  EXPECT_TRUE(added.ok());
  auto size = list.with_read([](const auto &values) { return values.size(); });
  static_assert(std::is_same_v<decltype(size), Result<std::size_t>>);
  EXPECT_EQ(*size, 3u);
  // A function returning a Result gives that Result, not one nested in another.
  auto last = list.with_read([](const auto &values) -> Result<int> { return values.back(); });
  auto refused = list.with_write([](auto &) -> Result<int> { return fail("Too many devices"); });
  static_assert(std::is_same_v<decltype(last), Result<int>>);
  static_assert(std::is_same_v<decltype(refused), Result<int>>);
  EXPECT_EQ(*last, 3);
  EXPECT_EQ(refused.error(), "Too many devices");
  EXPECT_FALSE(list.poisoned()) << "a failed Result is an answer, not an unwinding";
}

TEST(Guarded, WithWriteUnwoundByAnExceptionPoisonsAndNothingIsCalledAfter) {
  Guarded<std::vector<int>> list("Device list", {1, 2});
  auto half_way = [](auto &values) {
    values.clear();
    throw std::runtime_error("half-way");
  };
  EXPECT_THROW(list.with_write(half_way), std::runtime_error);
  // Shared by the three calls below, whose functions return nothing, a value and a Result; it must
  // stay 0.
  int calls = 0;
  Status written = list.with_write([&](auto &) { ++calls; });
  Result<std::size_t> read = list.with_read([&](const auto &values) {
    ++calls;
    return values.size();
  });
  Result<int> flattened = list.with_read([&](const auto &) -> Result<int> {
    ++calls;
    return 0;
  });
  for (const std::string &error : {written.error(), read.error(), flattened.error()})
    EXPECT_EQ(error, "Device list lock poisoned");
  EXPECT_EQ(calls, 0);
}

TEST(Locked, PlainLockIsNotPoisonedByUnwinding) {
  Locked<std::string> session(std::string("off"));
  try {
    // This lock() gives the guard directly, with no Result to check, and the value written before
    // the throw stays readable.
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
      // The temporary guard lives until the end of the full expression, so the whole increment
      // happens under one lock. Four threads of 10000 rounds then give exactly 40000; a lost
      // update would leave less.
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(**counter.read(), 40000);
}

}  // namespace
}  // namespace roro::runtime
