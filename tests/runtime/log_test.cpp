/*
 * Checks that a failed step ends a chain of fallible calls and hands its sentence to the outer
 * caller, and that error logging is off while RORO_LOG is unset.
 */
#include <gtest/gtest.h>

#include "runtime/log.hpp"
#include "runtime/result.hpp"

namespace {

roro::Result<int> half(int value) {
  if (value % 2 != 0) return roro::fail("The value must be even.");
  return value / 2;
}

roro::Status quarter(int value, int &out) {
  auto first = half(value);
  RORO_TRY(first);
  auto second = half(*first);
  RORO_TRY(second);
  out = *second;
  return {};
}

TEST(Result, CarriesValueOrSentence) {
  int out = 0;
  EXPECT_TRUE(quarter(8, out).ok());
  EXPECT_EQ(out, 2);
  // The first halving gives 3, so the second one fails and out is not assigned.
  auto failed = quarter(6, out);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The value must be even.");
}

TEST(Log, SilentWithoutLevel) {
  // The test environment does not set RORO_LOG, so nothing is enabled.
  if (std::getenv("RORO_LOG") == nullptr) {
    EXPECT_FALSE(roro::log::enabled(roro::log::Level::error));
  }
}

}  // namespace
