// Polling a condition from a test thread with a deadline, so that a fault fails the test instead
// of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace roro_test {

// Generous bound on real time that only catches a hang.
inline constexpr auto kPollLimit = std::chrono::seconds(20);

// Whether `condition` held before `limit` passed; checked every millisecond.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = kPollLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace roro_test
